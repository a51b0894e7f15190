// The script analyzer run against real Python scripts: which result the delegate gets and with what text,
// both output streams read at once (a chatty standard error), cancel and destruction reaping the script, a
// run replacing another, and the output file beside the capture.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

#include "platform/Dispatch.h"
#include "sharing/PallexAnalyzer.h"

namespace pallex::test {
namespace {

// Empty optionals mean that a method was not called, which differs from a call with empty text: a
// script that prints nothing must give the output "" and leave the error unset. The call count
// shows repeated results, which the stored texts would hide by overwriting.
struct RecordingDelegate : PallexAnalyzerDelegate {
    void analyzerDidTerminateWithOutput(PallexAnalyzer&, const QString& text) override {
        ++calls;
        onMainThread = isMainThread();
        output = text;
    }
    void analyzerDidTerminateWithError(PallexAnalyzer&, const QString& text) override {
        ++calls;
        onMainThread = isMainThread();
        error = text;
    }
    int calls = 0;
    bool onMainThread = false;
    std::optional<QString> output;
    std::optional<QString> error;
};

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not waited for still exists as a zombie, so "no such process" shows that it was also reaped.
bool reaped(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// A file that can't be opened gives the same empty result as an empty one, so callers compare with
// content that isn't empty.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class AnalyzerTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // The file is closed when this returns, so Python finds the full text. Truncating matters
    // because the loops reuse one name, and a shorter script must not keep the tail of a longer
    // one. EXPECT is used because ASSERT needs a function that returns void.
    QString script(const QString& name, const QString& body) {
        const QString file = path(name + QStringLiteral(".py"));
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(body.toUtf8());
        return file;
    }

    QTemporaryDir dir_;
    // Declared after dir_ because its initializer calls path(), which reads dir_. The space in the
    // name shows whether the path reaches the script as a single argument.
    const QString capture_ = path(QStringLiteral("capture one.pcapng"));
};

TEST_F(AnalyzerTest, ReportsStandardOutputOnSuccessAndStandardErrorOtherwise) {
    // 200000 bytes exceed the usual 65536 of a Linux pipe, so the script blocks in its write until
    // someone reads. An analyzer that first read standard output to its end would wait for the
    // script while the script waited for it.
    const QString big = QString(200000, u'e');
    struct Case {
        const char* name;
        QString python;
        QString body;
        std::optional<QString> output;
        std::optional<QString> error;
    };
    // The way the script ends picks the stream: status 0 reports standard output even when there
    // was only a warning, while status 3 or a signal reports standard error and drops "partial".
    // The first case also prints its environment, which must have the fixed search path and
    // neither HOME nor PYTHONPATH.
    const Case cases[] = {
        {"output, and more standard error than a pipe holds",
         PallexAnalyzer::kDefaultPython,
         "import os, sys\n"
         "sys.stderr.write('e' * 200000)\n"
         "sys.stderr.flush()\n"
         "print('capture=' + sys.argv[1])\n"
         "print('PATH=' + os.environ['PATH'])\n"
         "print('HOME' in os.environ, 'PYTHONPATH' in os.environ)\n"
         "print('Grüße ✓')\n",
         "capture=" + capture_ + "\nPATH=" + PallexAnalyzer::kScriptSearchPath + "\nFalse False\nGrüße ✓\n",
         {}},
        {"nothing printed", PallexAnalyzer::kDefaultPython, "pass\n", "", {}},
        {"only standard error, status 0",
         PallexAnalyzer::kDefaultPython,
         "import sys\nsys.stderr.write('just a warning\\n')\n",
         "",
         {}},
        {"failing after lots of standard error",
         PallexAnalyzer::kDefaultPython,
         "import sys\nprint('partial')\nsys.stderr.write('e' * 200000 + 'boom\\n')\nsys.exit(3)\n",
         {},
         big + "boom\n"},
        {"killed by a signal",
         PallexAnalyzer::kDefaultPython,
         "import os, signal, sys\nsys.stderr.write('dying\\n')\nsys.stderr.flush()\n"
         "os.kill(os.getpid(), signal.SIGKILL)\n",
         {},
         "dying\n"},
        {"no such interpreter",
         "/nonexistent/python3",
         "pass\n",
         {},
         "Could not start /nonexistent/python3: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDelegate delegate;
        PallexAnalyzer analyzer(c.python);
        analyzer.setDelegate(&delegate);
        analyzer.analyzeCapture(capture_, script(QStringLiteral("case"), c.body));
        // Holds even for the interpreter that doesn't exist: a failed start is not reported inside
        // the call but later, through the event loop.
        EXPECT_TRUE(analyzer.isRunning());

        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 30000));
        EXPECT_EQ(delegate.calls, 1);
        EXPECT_TRUE(delegate.onMainThread);
        EXPECT_FALSE(analyzer.isRunning());
        EXPECT_EQ(analyzer.pid(), 0);
        // Comparing the optionals also checks that the other method was not called.
        EXPECT_EQ(delegate.output, c.output);
        EXPECT_EQ(delegate.error, c.error);
    }
}

TEST_F(AnalyzerTest, CancelAndDestructionTerminateAndReapTheScriptWithoutAResult) {
    // The marker file says the script is running with its signal handling in place.
    const QString sleeping =
        QStringLiteral("import sys, time\nopen(sys.argv[1] + '.started', 'w').close()\ntime.sleep(60)\n");
    // The signal is ignored before the marker is created, so once the marker exists SIGTERM can no
    // longer end this script.
    const QString ignoring = QStringLiteral(
        "import signal, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "open(sys.argv[1] + '.started', 'w').close()\ntime.sleep(60)\n");
    struct Case {
        const char* name;
        QString body;
        bool ignoresTerm;
        bool destroy;  // instead of cancel
    };
    const Case cases[] = {
        {"cancel", sleeping, false, false},
        {"cancel, SIGTERM ignored", ignoring, true, false},
        {"destruction", sleeping, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one capture path, so a marker left by the previous case would end the
        // wait below before the new script is ready.
        QFile::remove(capture_ + QStringLiteral(".started"));
        RecordingDelegate delegate;
        auto analyzer = std::make_unique<PallexAnalyzer>();
        analyzer->setDelegate(&delegate);
        analyzer->analyzeCapture(capture_, script(QStringLiteral("case"), c.body));
        // Kept now because the analyzer's own pid goes back to 0 once the run is over.
        const pid_t pid = analyzer->pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return QFile::exists(capture_ + QStringLiteral(".started")); }, 10000));

        QElapsedTimer timer;
        timer.start();
        if (c.destroy) {
            // No event loop runs between this and the check below, so the destructor itself has to
            // end and reap the script before it returns.
            analyzer.reset();
        } else {
            analyzer->cancel();
            EXPECT_TRUE(analyzer->canceled());
            // Cancelling, unlike destruction, may finish later, so the event loop has to turn
            // until the run is over.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !analyzer->isRunning(); }, 10000));
        }
        const auto elapsed = std::chrono::milliseconds(timer.elapsed());
        EXPECT_TRUE(reaped(pid));
        // A script that ignores SIGTERM must be given the full grace period before it is ended by
        // other means, while one that obeys must not cost that wait.
        if (c.ignoresTerm) {
            EXPECT_GE(elapsed, SpawnedProcess::kTerminationGracePeriod);
        } else {
            EXPECT_LT(elapsed, SpawnedProcess::kTerminationGracePeriod);
        }
        // Gives a result that was already queued the chance to arrive, so that the zero below
        // means something.
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.calls, 0);
    }
}

TEST_F(AnalyzerTest, ANewRunReplacesTheOneStillGoing) {
    RecordingDelegate delegate;
    PallexAnalyzer analyzer;
    analyzer.setDelegate(&delegate);
    analyzer.analyzeCapture(capture_,
                            script(QStringLiteral("slow"), QStringLiteral("import time\ntime.sleep(60)\n")));
    const pid_t first = analyzer.pid();
    // The scripts have different names, so writing this one can't change the file that the first
    // run was started with. The old script must be gone as soon as this call returns, since the
    // check follows without an event loop turn.
    analyzer.analyzeCapture(capture_, script(QStringLiteral("quick"), QStringLiteral("print('second')\n")));
    EXPECT_TRUE(reaped(first));

    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 30000));
    // One more turn, in case the replaced run still has a result queued; it would raise the count
    // to 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.output, QStringLiteral("second\n"));
}

TEST_F(AnalyzerTest, OutputIsSavedBesideTheCaptureAndReplacedByTheNext) {
    const QString capture = path(QStringLiteral("x.pcapng"));
    const Result<QString> first =
        PallexAnalyzer::saveOutput(capture, QStringLiteral("first run, longer\nÄ\n"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, path(QStringLiteral("x.pcapng.out")));
    EXPECT_EQ(readFile(*first), QStringLiteral("first run, longer\nÄ\n").toUtf8());

    // The second text is shorter, 6 bytes against 21, so an overwrite that didn't truncate would
    // leave the end of the first behind.
    ASSERT_TRUE(PallexAnalyzer::saveOutput(capture, QStringLiteral("second")));
    EXPECT_EQ(readFile(*first), QByteArray("second"));

    // The missing folder is not created; the failure comes back as a Result whose message names
    // the output file and not just the capture.
    const Result<QString> failed =
        PallexAnalyzer::saveOutput(path(QStringLiteral("no such folder/x.pcapng")), QStringLiteral("lost"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("no such folder/x.pcapng.out"), std::string::npos);
}

}  // namespace
}  // namespace pallex::test
