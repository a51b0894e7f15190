// The live-analyser runner and its lookup: a real capture writer streaming through the pipe into stand-in
// analysers (tshark reading standard input), the exit notice and its guards, cleanup and destruction of the
// pipe and the child, and desktop entries found through the XDG data folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>
#include <vector>

#include "capture/PallexCaptureFile.h"
#include "platform/Dispatch.h"
#include "platform/Workspace.h"
#include "sharing/LiveAnalyzer.h"
#include "sharing/PallexExternalApplication.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Runs the external-application runner against real child processes and checks the analyser lookup
// against generated desktop entries. In the runner tests a pipe is created first, its writing end
// usually goes to a capture writer, and the pipe then moves into the runner, which starts a script
// as the reader. The end of the child is reported to a recording delegate, so the tests run the Qt
// event loop until the call is counted and then inspect the pid, the pipe or the files left
// behind. Scripts, logs and entries live in temporary folders, and changed environment variables
// are put back at the end of their scope.
constexpr std::int64_t kEthernet = 1;

// Sets an environment variable for the scope and puts back what was there.
class EnvironmentOverride {
public:
    // The old value is read in the initialiser list, before the body overwrites it. An unset
    // variable gives nullopt, which differs from one set to an empty text, so the destructor knows
    // whether to restore or to remove. Only the pointer to the name is kept, so the name must
    // outlive the object; the callers pass string literals.
    EnvironmentOverride(const char* name, const QString& value)
        : name_(name), old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        qputenv(name, value.toUtf8());
    }
    ~EnvironmentOverride() {
        if (old_) {
            qputenv(name_, *old_);
        } else {
            qunsetenv(name_);
        }
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

// Missing parent folders are created first, so callers can name nested paths directly. The ASSERT
// macros return from this helper alone: a failure is recorded, but the calling test runs on.
void writeFile(const QString& path, const QString& text, bool executable = false) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.toUtf8());
    // Closed before use: Linux refuses to execute a file that is still open for writing.
    file.close();
    if (executable) {
        ASSERT_TRUE(file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup));
    }
}

// A missing file gives the same empty result as an empty one, so it shows up as a failed
// comparison in the caller.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writePackets(PallexCaptureFile& writer, int count) {
    std::vector<std::uint8_t> frame(64);
    for (int i = 0; i < count; ++i) {
        // Byte b of frame i is (i + b) modulo 256: frame 200 starts with 200, and its byte 60 is
        // 260 - 256 = 4. The two 64s in the header below match the buffer's size and have to
        // change with it.
        for (std::size_t b = 0; b < frame.size(); ++b) frame[b] = static_cast<std::uint8_t>(i + b);
        writer.dumpWithHeader({1700000000 + i, i, 64, 64}, frame.data(), "eth0", kEthernet);
    }
}

// capinfos' packet count of a capture file, -1 when it cannot read it.
int packetCount(const QString& path) {
    // The -M option keeps the count as plain digits, so what the pattern captures is the whole
    // number.
    const ToolResult result =
        runTool(QStringLiteral("capinfos"), {QStringLiteral("-c"), QStringLiteral("-M"), path});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Number of packets:\\s+(\\d+)")).match(result.output);
    // A count printed alongside a failing exit code is not accepted.
    return result.exitCode == 0 && match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Reaped, not merely ended: a zombie still answers kill(pid, 0).
bool reaped(pid_t pid) {
    // Signal 0 tests for existence without delivering anything. The errno check matters because
    // EPERM would mean that a process with this pid still exists.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The kernel updates comm on exec, so the text changes from the shell's name to the program's. It
// ends with a newline, hence the trimming, and a process that is gone gives an empty text.
QString processName(pid_t pid) {
    return QString::fromUtf8(readFile(QStringLiteral("/proc/%1/comm").arg(pid))).trimmed();
}

// Notes the thread and the answer of isRunning() from inside the callback. The optional outside
// counter survives the delegate, so a test can destroy the delegate and still see whether a call
// got through. Both flags start at the values the tests reject, so a notice that never came cannot
// pass for a good one.
struct RecordingDelegate : PallexExternalApplicationDelegate {
    explicit RecordingDelegate(int* sharedCalls = nullptr) : sharedCalls_(sharedCalls) {}
    void externalApplicationDidTerminate(PallexExternalApplication& application) override {
        ++calls;
        if (sharedCalls_ != nullptr) ++*sharedCalls_;
        onMainThread = isMainThread();
        runningDuringNotice = application.isRunning();
    }
    int calls = 0;
    bool onMainThread = false;
    bool runningDuringNotice = true;

private:
    int* sharedCalls_;
};

class ExternalApplicationTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A runner for `sh -c script` whose pipe's writing end has gone to a capture writer.
    std::unique_ptr<PallexExternalApplication> shellRunner(const QString& script,
                                                           PallexCaptureFile::Ptr* writer = nullptr) {
        Result<ProcessPipe> pipe = ProcessPipe::create();
        // Not an ASSERT, because those cannot be used in a function that returns a value.
        EXPECT_TRUE(pipe);
        // The writing end has to leave the pipe before the pipe moves into the runner. Without a
        // writer the runner keeps both ends, and cleanup() then closes the writing end too.
        if (writer != nullptr) {
            *writer = PallexCaptureFile::createCaptureFileWithFileHandle(pipe->releaseWriteEnd(), kEthernet);
            EXPECT_TRUE(*writer);
        }
        return std::make_unique<PallexExternalApplication>(
            QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), script}, std::move(*pipe));
    }

    QTemporaryDir dir_;
};

TEST_F(ExternalApplicationTest, LiveCaptureStreamsIntoTheAnalyserFoundThroughItsDesktopEntry) {
    // A program path with spaces, quoted in Exec, and a field code that must not reach the program.
    const QString analyser = path(QStringLiteral("bin dir/stand-in analyser"));
    // The script notes its arguments one per line, then execs tshark with fixed options. Because
    // of exec, tshark keeps the shell's pid, so the exit notice tells of tshark itself. Its
    // messages go to a log that is used in failure texts.
    writeFile(analyser,
              QStringLiteral("#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > '%1'\n"
                             "exec tshark -q -i - -w '%2' 2> '%3'\n")
                  .arg(path(QStringLiteral("arguments")), path(QStringLiteral("received.pcapng")),
                       path(QStringLiteral("tshark.log"))),
              true);
    // QString::arg() replaces only markers with digits, so %1 becomes the program path while %f
    // stays in the entry for the lookup to deal with.
    writeFile(path(QStringLiteral("data/applications/org.wireshark.Wireshark.desktop")),
              QStringLiteral("[Desktop Entry]\nName=Wireshark\nType=Application\nExec=\"%1\" %f\n"
                             "MimeType=application/vnd.tcpdump.pcap;\n")
                  .arg(analyser));
    // The first folder does not exist, so the lookup has to go on to the second.
    const EnvironmentOverride dataDirs(
        "XDG_DATA_DIRS", path(QStringLiteral("nothing here")) + u':' + path(QStringLiteral("data")));

    const std::optional<LiveAnalyzerCommand> command =
        findLiveAnalyzer(*makeWorkspace(), QString::fromLatin1(kLiveAnalyzerDesktopId));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, analyser);
    // These options come from the lookup: the Exec line has nothing but %f after the program.
    EXPECT_EQ(command->arguments, (QStringList{"-S", "-k", "-i", "-"}));

    Result<ProcessPipe> pipe = ProcessPipe::create();
    ASSERT_TRUE(pipe);
    PallexCaptureFile::Ptr writer =
        PallexCaptureFile::createCaptureFileWithFileHandle(pipe->releaseWriteEnd(), kEthernet);
    ASSERT_TRUE(writer);
    RecordingDelegate delegate;
    PallexExternalApplication application(command->program, command->arguments, std::move(*pipe));
    // Set before run(), so that even a child that ends at once finds its delegate in place.
    application.setDelegate(&delegate);
    ASSERT_TRUE(application.run());
    EXPECT_TRUE(application.isRunning());

    // More than a pipe's buffer: the analyser has to read while we write.
    writePackets(*writer, 2000);
    writer->close();  // the end of the analyser's input
    EXPECT_FALSE(writer->writeError());

    // The wait runs the event loop, which the notice needs to arrive. The 60 seconds are a limit,
    // not a delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 60000))
        << readFile(path(QStringLiteral("tshark.log"))).toStdString();
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_TRUE(delegate.onMainThread);
    EXPECT_FALSE(delegate.runningDuringNotice);
    EXPECT_TRUE(reaped(application.pid()));
    // One line for each argument: a leftover %f would show as a fifth.
    EXPECT_EQ(readFile(path(QStringLiteral("arguments"))), QByteArray("-S\n-k\n-i\n-\n"));
    EXPECT_EQ(packetCount(path(QStringLiteral("received.pcapng"))), 2000)
        << readFile(path(QStringLiteral("tshark.log"))).toStdString();
}

TEST_F(ExternalApplicationTest, OneNoticeOnTheMainThreadWhenTheAnalyserEndsAndCleanupThenFailsTheWriter) {
    struct Case {
        const char* name;
        const char* script;
        bool killIt;
    };
    // With exec, cat takes over the shell's pid, so SIGKILL hits the reader itself and leaves no
    // child of the shell behind with the pipe open. The second script ends without reading its
    // input.
    const Case cases[] = {
        {"killed while reading", "exec cat > /dev/null", true},
        {"exits at once", "exit 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PallexCaptureFile::Ptr writer;
        std::unique_ptr<PallexExternalApplication> application =
            shellRunner(QString::fromLatin1(c.script), &writer);
        ASSERT_TRUE(writer);
        RecordingDelegate delegate;
        application->setDelegate(&delegate);
        const Result<pid_t> pid = application->run();
        ASSERT_TRUE(pid);
        EXPECT_EQ(*pid, application->pid());
        if (c.killIt) ::kill(*pid, SIGKILL);

        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 10000));
        EXPECT_TRUE(delegate.onMainThread);
        EXPECT_FALSE(application->isRunning());
        EXPECT_TRUE(reaped(*pid));

        // The runner still holds the reading end, so writes land in the pipe until cleanup lets go of it.
        writePackets(*writer, 1);
        // Pushes the packet out of the writer's buffer, so that an error from the pipe shows now
        // and not at some later write.
        writer->flush();
        EXPECT_FALSE(writer->writeError());
        // With the child gone this is the last reading end. Writing to a pipe without readers
        // fails with EPIPE but also raises SIGPIPE, which must not be fatal in this process for
        // the checks below to be reached.
        application->cleanup();
        EXPECT_EQ(application->pipe().readEnd(), -1);
        writePackets(*writer, 1);
        writer->flush();
        ASSERT_TRUE(writer->writeError());
        EXPECT_EQ(writer->writeError()->code, EPIPE);

        // Lets a second notice, had the exit or cleanup() queued one, arrive before the calls are
        // counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.calls, 1);
    }
}

TEST_F(ExternalApplicationTest, CleanupClosesTheWritingEndSoTheAnalyserSeesTheEndOfItsInput) {
    std::unique_ptr<PallexExternalApplication> application =
        shellRunner(QStringLiteral("exec cat > '%1'").arg(path(QStringLiteral("got"))));
    RecordingDelegate delegate;
    application->setDelegate(&delegate);
    ASSERT_TRUE(application->run());
    // Bytes already in a pipe survive the closing of its writing end, so cat still gets all five
    // after cleanup().
    ASSERT_EQ(::write(application->pipe().writeEnd(), "hello", 5), 5);

    application->cleanup();
    EXPECT_EQ(application->pipe().writeEnd(), -1);
    EXPECT_EQ(application->pipe().readEnd(), -1);
    // cat ends only at the end of its input, which only closing our writing end gives it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 10000));
    EXPECT_EQ(readFile(path(QStringLiteral("got"))), QByteArray("hello"));
}

TEST_F(ExternalApplicationTest, NoNoticeReachesAGoneDelegateOrComesFromAGoneRunner) {
    {
        SCOPED_TRACE("delegate destroyed first");
        // Kept outside the delegate, which is gone by the time the notice is handled.
        int calls = 0;
        auto delegate = std::make_unique<RecordingDelegate>(&calls);
        std::unique_ptr<PallexExternalApplication> application = shellRunner(QStringLiteral("exit 0"));
        application->setDelegate(delegate.get());
        ASSERT_TRUE(application->run());
        // The runner is not told: it has to drop its pointer by itself. The child may have ended
        // already, but its notice is handled only once the event loop runs.
        delegate.reset();
        EXPECT_EQ(application->delegate(), nullptr);
        // isRunning turns false when the notice is handled: by then it would have been delivered.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !application->isRunning(); }, 10000));
        EXPECT_EQ(calls, 0);
    }
    {
        SCOPED_TRACE("runner destroyed first");
        RecordingDelegate delegate;
        std::unique_ptr<PallexExternalApplication> application = shellRunner(QStringLiteral("exit 0"));
        application->setDelegate(&delegate);
        ASSERT_TRUE(application->run());
        // The destructor joins the waiter, so its notice has been posted by the time it returns.
        application.reset();
        // Handles a notice that was posted before the runner went; it must not reach the delegate.
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.calls, 0);
    }
}

// The two ways to end the child are told apart by time. One that obeys SIGTERM is gone within the
// grace period; one that ignores it lasts at least that long and still has to be reaped when the
// destructor returns.
TEST_F(ExternalApplicationTest, DestroyingTerminatesAndReapsTheAnalyserAndReleasesThePipe) {
    struct Case {
        const char* name;
        const char* script;
        bool ignoresTerm;
    };
    // The 60 seconds keep the child alive well past the 10 seconds allowed for it to start. With
    // input from /dev/null, it does not depend on the pipe.
    const Case cases[] = {
        {"ends on SIGTERM", "exec sleep 60 < /dev/null", false},
        // An ignored signal stays ignored across exec.
        {"ignores SIGTERM", "trap '' TERM; exec sleep 60 < /dev/null", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PallexCaptureFile::Ptr writer;
        std::unique_ptr<PallexExternalApplication> application =
            shellRunner(QString::fromLatin1(c.script), &writer);
        ASSERT_TRUE(writer);
        RecordingDelegate delegate;
        application->setDelegate(&delegate);
        const Result<pid_t> pid = application->run();
        ASSERT_TRUE(pid);
        // Only once sleep runs is the trap in place.
        ASSERT_TRUE(QTest::qWaitFor([&] { return processName(*pid) == QLatin1String("sleep"); }, 10000));

        QElapsedTimer timer;
        timer.start();
        application.reset();
        const auto elapsed = std::chrono::milliseconds(timer.elapsed());
        EXPECT_TRUE(reaped(*pid));
        if (c.ignoresTerm) {
            EXPECT_GE(elapsed, SpawnedProcess::kTerminationGracePeriod);
        } else {
            EXPECT_LT(elapsed, SpawnedProcess::kTerminationGracePeriod);
        }
        // With the child gone and our reading end closed, nobody reads the pipe any more.
        writePackets(*writer, 1);
        writer->flush();
        ASSERT_TRUE(writer->writeError());
        EXPECT_EQ(writer->writeError()->code, EPIPE);
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.calls, 0);
    }
}

TEST_F(ExternalApplicationTest, FindsTheAnalyserOnlyWhereItsDesktopEntryAllows) {
    // Ends inside the [Desktop Entry] group, so the rows can append keys to it. The row without
    // Exec uses it as it stands.
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Wireshark\n");
    const QString wireshark = QString::fromLatin1(kLiveAnalyzerDesktopId);
    struct Case {
        const char* name;
        QString homeEntry;  // in $XDG_DATA_HOME/applications; empty: none
        QString dataEntry;  // in the second folder of $XDG_DATA_DIRS
        QString desktopId;
        QString expectedProgram;  // under bin/; empty: no analyser
    };
    // @BIN@ stands for the bin folder of the round, whose path is not known until the temporary
    // folder exists. Bare names are looked up through PATH instead.
    const Case cases[] = {
        {"bare name found in PATH", {}, entry + "Exec=stand-in -o x %f\n", wireshark, "stand-in"},
        {"absolute path", {}, entry + "Exec=@BIN@/other\n", wireshark, "other"},
        {"the user's entry comes first", entry + "Exec=other\n", entry + "Exec=stand-in\n", wireshark,
         "other"},
        {"the user's hidden entry hides the system's",
         entry + "Hidden=true\nExec=other\n",
         entry + "Exec=stand-in\n",
         wireshark,
         {}},
        {"TryExec installed", {}, entry + "TryExec=other\nExec=stand-in\n", wireshark, "stand-in"},
        {"TryExec not installed", {}, entry + "TryExec=not-installed\nExec=stand-in\n", wireshark, {}},
        {"program not installed", {}, entry + "Exec=/nonexistent/wireshark %f\n", wireshark, {}},
        {"program not executable", {}, entry + "Exec=@BIN@/plain-file\n", wireshark, {}},
        {"malformed Exec", {}, entry + "Exec=\"stand-in\n", wireshark, {}},
        {"no Exec", {}, entry, wireshark, {}},
        {"not an application", {}, "[Desktop Entry]\nType=Link\nExec=stand-in\n", wireshark, {}},
        {"Exec of another group",
         {},
         "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=stand-in\n",
         wireshark,
         {}},
        {"not the supported analyser", {}, entry + "Exec=stand-in\n", "org.example.Analyser", {}},
        {"no entry", {}, {}, wireshark, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString bin = root.filePath(QStringLiteral("bin"));
        writeFile(bin + QStringLiteral("/stand-in"), QStringLiteral("#!/bin/sh\n"), true);
        writeFile(bin + QStringLiteral("/other"), QStringLiteral("#!/bin/sh\n"), true);
        // Same content as the other two, without the execute bits, so only the permission can make
        // the lookup reject it.
        writeFile(bin + QStringLiteral("/plain-file"), QStringLiteral("#!/bin/sh\n"));
        // Named after the row's own id. For org.example.Analyser the entry therefore exists and
        // names an installed program, so the empty result has to come from the id.
        const QString file = QStringLiteral("/applications/") + c.desktopId + QStringLiteral(".desktop");
        if (!c.homeEntry.isEmpty()) {
            writeFile(root.filePath(QStringLiteral("home")) + file,
                      QString(c.homeEntry).replace("@BIN@", bin));
        }
        if (!c.dataEntry.isEmpty()) {
            writeFile(root.filePath(QStringLiteral("data2")) + file,
                      QString(c.dataEntry).replace("@BIN@", bin));
        }
        // Set in each round, even without a user entry, so that an entry of whoever runs the tests
        // cannot step in.
        const EnvironmentOverride home("XDG_DATA_HOME", root.filePath(QStringLiteral("home")));
        const EnvironmentOverride dataDirs("XDG_DATA_DIRS", root.filePath(QStringLiteral("data1")) + u':' +
                                                                root.filePath(QStringLiteral("data2")));
        const EnvironmentOverride searchPath("PATH", bin + QStringLiteral(":/usr/bin:/bin"));

        const std::optional<LiveAnalyzerCommand> command = findLiveAnalyzer(*makeWorkspace(), c.desktopId);
        if (c.expectedProgram.isEmpty()) {
            // The message is evaluated only if the check fails, and then command does hold a
            // value.
            EXPECT_FALSE(command) << command->program.toStdString();
        } else {
            ASSERT_TRUE(command);
            EXPECT_EQ(command->program, bin + u'/' + c.expectedProgram);
            // The first row's own options, -o x, must not appear here.
            EXPECT_EQ(command->arguments, (QStringList{"-S", "-k", "-i", "-"}));
        }
    }
}

}  // namespace
}  // namespace pallex::test
