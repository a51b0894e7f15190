// pallex-cli under Ctrl-C and SIGTERM, on the simulated radio (a capture that lasts until it is stopped): the
// first signal stops and delivers, a second one ends at once and leaves the file where it is. Every file is
// read back by capinfos.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "app/CaptureFileNaming.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QThread::msleep(20);
    }
    return true;
}

QString procField(qint64 pid, const QString& file, const QString& field) {
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(file));
    if (!status.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field.toLatin1() + ':'))
            return QString::fromLatin1(line.mid(field.size() + 1)).trimmed();
    }
    return {};
}

// The process catches SIGINT and SIGTERM: its handlers are in place.
bool catchesTerminationSignals(qint64 pid) {
    bool ok = false;
    const quint64 caught = procField(pid, "status", "SigCgt").toULongLong(&ok, 16);
    const quint64 wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return ok && (caught & wanted) == wanted;
}

// Every thread of the process has stopped (SIGSTOP has taken effect everywhere).
bool allThreadsStopped(qint64 pid) {
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (tasks.isEmpty()) return false;
    for (const QString& task : tasks) {
        if (!procField(pid, "task/" + task + "/status", "State").startsWith('T')) return false;
    }
    return true;
}

class PallexCliSignalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
    }

    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(out()));
        const Result<QString> cache = captureTemporaryDirectory();
        ASSERT_TRUE(cache) << cache.error().message;
        cache_ = *cache;
        for (const QString& name : QDir(cache_).entryList(QDir::Files)) QFile::remove(cache_ + '/' + name);
    }
    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    QString out() const { return dir_.filePath("out"); }

    // Starts a capture on the simulated radio and waits until it catches the signals.
    void start(const QString& channel) {
        // A name of its own: other tests capture from simulated adapters at the same time.
        const QString adapter = QStringLiteral("pwsig%1").arg(::getpid() % 100000);
        process_.start(PALLEX_CLI_PATH, {"capture", "--wifi", "--simulate", "--interface", adapter, "--channel",
                                         channel, "--output", out(), "--quiet"});
        ASSERT_TRUE(process_.waitForStarted());
        ASSERT_TRUE(waitUntil([this] { return catchesTerminationSignals(process_.processId()); }))
            << process_.readAllStandardError().toStdString();
    }

    // The capture file in the cache, once frames have reached it.
    QString waitForFrames() {
        QString file;
        EXPECT_TRUE(waitUntil([&] {
            for (const QFileInfo& info : QDir(cache_).entryInfoList(QDir::Files)) {
                if (info.size() > 2000) file = info.absoluteFilePath();
            }
            return !file.isEmpty();
        })) << "no frames in "
            << cache_.toStdString();
        return file;
    }

    void finish() {
        ASSERT_TRUE(process_.waitForFinished(30000)) << "still running";
        ASSERT_EQ(process_.exitStatus(), QProcess::NormalExit)
            << "ended by the signal instead of handling it";
        output_ = QString::fromUtf8(process_.readAllStandardOutput());
        errors_ = QString::fromUtf8(process_.readAllStandardError());
    }

    QTemporaryDir dir_;
    QString cache_;
    QProcess process_;
    QString output_;
    QString errors_;
};

// A whole file: capinfos reads it to the end without finding a record cut short.
void expectCompleteCapture(const QString& file) {
    const ToolResult info = runTool("capinfos", {"-c", file});
    EXPECT_EQ(info.exitCode, 0) << info.errors.toStdString();
    EXPECT_FALSE((info.output + info.errors).contains("cut short")) << info.errors.toStdString();
    const QRegularExpressionMatch count =
        QRegularExpression("Number of packets:\\s*(\\d+)").match(info.output);
    ASSERT_TRUE(count.hasMatch()) << info.output.toStdString();
    EXPECT_GT(count.captured(1).toInt(), 0);
}

TEST_F(PallexCliSignalsTest, TheFirstSignalStopsAndDeliversTheCapture) {
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        start("1");  // the simulated networks beacon here
        waitForFrames();
        ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), signalNumber), 0);
        finish();
        EXPECT_EQ(process_.exitCode(), 0) << errors_.toStdString();
        const QString delivered = output_.trimmed();
        EXPECT_EQ(QFileInfo(delivered).absolutePath(), out()) << output_.toStdString();
        expectCompleteCapture(delivered);
        EXPECT_TRUE(QDir(cache_).entryList(QDir::Files).isEmpty()) << "nothing left in the cache";
        QFile::remove(delivered);
    }
}

TEST_F(PallexCliSignalsTest, AStopBeforeTheFirstFrameEndsTheRunWithItsMessage) {
    start("11");  // nothing is heard on 11
    QThread::msleep(500);
    ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), SIGINT), 0);
    finish();
    EXPECT_EQ(process_.exitCode(), 1);
    EXPECT_TRUE(errors_.contains("No frames were captured.")) << errors_.toStdString();
    EXPECT_TRUE(QDir(out()).isEmpty());
    EXPECT_TRUE(QDir(cache_).entryList(QDir::Files).isEmpty());
}

TEST_F(PallexCliSignalsTest, ASecondSignalEndsAtOnceAndSaysWhereTheFramesAre) {
    const struct {
        int signalNumber;
        int exitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signalNumber);
        start("1");
        waitForFrames();
        // Both signals must arrive before the first one's stop can finish: they are sent to the stopped
        // process, one to the process and one to its main thread, so that neither replaces the other while
        // pending.
        const auto pid = static_cast<pid_t>(process_.processId());
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(waitUntil([pid] { return allThreadsStopped(pid); }));
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, c.signalNumber), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        finish();
        EXPECT_EQ(process_.exitCode(), c.exitCode) << errors_.toStdString();
        const QRegularExpressionMatch said =
            QRegularExpression("Capture stopped at once; the frames written so far are in (.+)\n")
                .match(errors_);
        ASSERT_TRUE(said.hasMatch()) << errors_.toStdString();
        const QString left = said.captured(1);
        EXPECT_EQ(QFileInfo(left).absolutePath(), cache_) << "not delivered";
        expectCompleteCapture(left);
        EXPECT_TRUE(output_.isEmpty()) << output_.toStdString();
        EXPECT_TRUE(QDir(out()).isEmpty());
        QFile::remove(left);
    }
}

}  // namespace
}  // namespace pallex::test
