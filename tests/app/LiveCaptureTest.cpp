// Live captures into an analyser: a stand-in program named by a desktop entry "org.wireshark.Wireshark" reads
// the stream; the capture ends when it quits or stops reading, and falls back to a file when there is none.
#include <gtest/gtest.h>

#include <signal.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include "app/AppDelegate.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Sends frames until the controller asks it to stop (or `limit` frames were sent), then finalizes.
class EndlessSource final : public CaptureSource {
public:
    explicit EndlessSource(AppDelegate& controller, int limit = -1)
        : controller_(controller), limit_(limit) {}
    ~EndlessSource() override { join(); }
    void start() {
        thread_ = std::thread([this] {
            controller_.createCaptureWithDataLinkType(1);
            const std::vector<std::uint8_t> frame(1000, 0x5A);
            for (int i = 0; !stop_ && i != limit_; ++i) {
                controller_.enqueuePacket(
                    PallexPacket::initWithHeader({1700000000 + i, 0, 1000, 1000}, frame.data(), "eth0", 1));
                if (limit_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            controller_.finalizeCapture();
        });
    }
    void stopCapture() override { stop_ = true; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    AppDelegate& controller_;
    const int limit_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LiveCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousDataHome_ = qgetenv("XDG_DATA_HOME");
        previousDataDirs_ = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
        qputenv("XDG_DATA_DIRS", dir_.filePath("none").toUtf8());
        QDir().mkpath(dir_.filePath("data/applications"));
        QDir().mkpath(dir_.filePath("out"));
        Preferences& prefs = Preferences::standard();
        prefs.setOverride(PreferenceKey::LaunchInApplication, true);
        prefs.setOverride(PreferenceKey::LaunchInApplicationBundleIdentifier, "org.wireshark.Wireshark");
        prefs.setOverride(PreferenceKey::CaptureFilesLocation, dir_.filePath("out"));
        prefs.setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
        controller_.setWatchdogTimingForTesting(200, 100);
    }
    void TearDown() override {
        Preferences::standard().clearOverrides();
        qputenv("XDG_DATA_HOME", previousDataHome_);
        qputenv("XDG_DATA_DIRS", previousDataDirs_);
    }
    // A stand-in analyser: a shell script installed under the desktop ID the controller looks for.
    void installAnalyzer(const QString& script) {
        const QString program = dir_.filePath("analyser.sh");
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\n" + script + "\n").toUtf8());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile entry(dir_.filePath("data/applications/org.wireshark.Wireshark.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(
            ("[Desktop Entry]\nType=Application\nName=Wireshark\nExec=" + program + " %f\n").toUtf8());
    }
    bool runUntilEnded(EndlessSource& source, int timeoutMs = 20000) {
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        controller_.checkModifiers(false, false);
        EXPECT_TRUE(controller_.prepareCapture());
        controller_.resetCaptureFlags();
        controller_.setCaptureSource(&source);
        source.start();
        const bool done = QTest::qWaitFor([&] { return ended.count() > 0; }, timeoutMs);
        source.join();
        return done;
    }

    QTemporaryDir dir_;
    QByteArray previousDataHome_, previousDataDirs_;
    ScriptedPresenter presenter_;
    CaptureDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
};

TEST_F(LiveCaptureTest, StreamsIntoTheAnalyserAndClosesItsInputAtTheEnd) {
    const QString received = dir_.filePath("received.pcapng");
    installAnalyzer("exec cat > '" + received + "'");
    EndlessSource source(controller_, 50);
    ASSERT_TRUE(runUntilEnded(source));
    // cat ends when the writer closes the pipe; the stream is then a whole capture.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return runTool("capinfos", {"-c", received}).output.contains("50");
        },
        10000));
    EXPECT_TRUE(QDir(dir_.filePath("out")).isEmpty()) << "nothing written to disk by us";
    EXPECT_TRUE(presenter_.messages().isEmpty());
}

TEST_F(LiveCaptureTest, AnalyserThatQuitsEndsTheCapture) {
    installAnalyzer("exit 0");
    EndlessSource source(controller_);
    EXPECT_TRUE(runUntilEnded(source));
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(';').toStdString();
}

TEST_F(LiveCaptureTest, WatchdogEndsACaptureWhoseAnalyserStoppedReadingAndLetsItLive) {
    // Holds its input open and never reads it, like an analyser window that hangs or is paused.
    const QString pidFile = dir_.filePath("analyser.pid");
    installAnalyzer("echo $$ > '" + pidFile + "'; exec sleep 60");
    EndlessSource source(controller_);
    EXPECT_TRUE(runUntilEnded(source, 30000));
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(';').toStdString();
    // The user's window is never killed for us: the program is still there after the capture ended.
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    QTest::qWait(300);
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGTERM);
}

TEST_F(LiveCaptureTest, StopDuringAStalledStreamEndsWithinTwoSeconds) {
    const QString pidFile = dir_.filePath("analyser.pid");
    installAnalyzer("echo $$ > '" + pidFile + "'; exec sleep 60");
    controller_.setWatchdogTimingForTesting(60000, 60000);  // only the stop ends this capture
    QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
    EndlessSource source(controller_);
    controller_.checkModifiers(false, false);
    ASSERT_TRUE(controller_.prepareCapture());
    controller_.resetCaptureFlags();
    controller_.setCaptureSource(&source);
    source.start();
    QTest::qWait(1000);  // the pipe is full long before this: the writer waits for a reader that never comes
    QElapsedTimer timer;
    timer.start();
    controller_.onStopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 10000));
    EXPECT_LT(timer.elapsed(), 3000);
    source.join();
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "the analyser lives on";
    ::kill(pid, SIGTERM);
}

TEST_F(LiveCaptureTest, WithoutAnAnalyserTheCaptureGoesToAFile) {
    EndlessSource source(controller_, 20);
    ASSERT_TRUE(runUntilEnded(source));
    const QStringList files = QDir(dir_.filePath("out")).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith("pallex_"));
    EXPECT_TRUE(
        runTool("capinfos", {"-c", QDir(dir_.filePath("out")).filePath(files[0])}).output.contains("20"));
}

}  // namespace
}  // namespace pallex::test
