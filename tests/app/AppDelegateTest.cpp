// The capture controller end to end, in process: a scripted source feeds frames from its own thread, a
// scripted presenter answers and records, and every file is checked on disk (and by capinfos).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <future>
#include <thread>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Plays the packet source for an AppDelegate and compares what was sent with the files, counters
// and alerts that result. Tests set preferences as overrides, then call capture, which prepares
// the controller on the test thread and feeds it from a second thread while the event loop runs
// until captureEnded. A callback between two batches lets a test block the queue, cancel or remove
// the folder mid-capture. The closing tests need no controller: they check command quoting and the
// formatting of names and sizes.
class RecordingDisplay final : public CaptureDisplay {
public:
    void updateProgress(const CaptureProgress& progress) override { last = progress; }
    CaptureProgress last;
};

// capinfos prints one headerless, tab-separated line ending in the count, so "x.pcapng", a tab and
// "5" give 5. Text that is no number gives 0.
int framesIn(const QString& path) {
    const ToolResult result = runTool("capinfos", {"-M", "-T", "-r", "-c", path});
    EXPECT_EQ(result.exitCode, 0) << path.toStdString() << result.errors.toStdString();
    return result.output.trimmed().section('\t', -1).toInt();
}

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
    }
    void TearDown() override { prefs().clearOverrides(); }
    static Preferences& prefs() { return Preferences::standard(); }
    static void set(const char* key, const QVariant& value) { prefs().setOverride(key, value); }
    // limitFrames(5, 3) fills files of five frames and keeps at most three. With rotate the oldest
    // make way for new ones; without it the capture ends once the third is full.
    void limitFrames(qint64 frames, qint64 files, bool rotate = true) {
        set(PreferenceKey::LimitCaptureFile, true);
        set(PreferenceKey::LimitCaptureFileValue, frames);
        set(PreferenceKey::LimitCaptureFileUnits, 4);
        set(PreferenceKey::MaxCaptureFiles, files);
        set(PreferenceKey::RotateCaptureFiles, rotate);
    }

    // Runs one capture: `frames` frames with increasing timestamps, then `between` (on the source thread)
    // and `more` frames; waits until the controller is idle again.
    void capture(int frames, const std::function<void()>& between = {}, int more = 0) {
        controller_.checkModifiers(false, false);
        ASSERT_TRUE(controller_.prepareCapture());
        controller_.resetCaptureFlags();
        // Made before the thread starts, so the end of even an empty capture is not missed. Being
        // local, it counts this capture alone, and a test may call capture twice.
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        std::thread source([&] {
            controller_.createCaptureWithDataLinkType(1);
            auto feed = [&](int count) {
                // sent_ runs on across batches and captures, so each frame is one second later
                // than the one before, and its timestamp tells its place: the 21st carries
                // 1700000020.
                for (int i = 0; i < count; ++i, ++sent_) {
                    const std::vector<std::uint8_t> frame(100, static_cast<std::uint8_t>(sent_));
                    controller_.enqueuePacket(PallexPacket::initWithHeader({1700000000 + sent_, 0, 100, 100},
                                                                           frame.data(), "eth0", 1));
                }
            };
            feed(frames);
            if (between) between();
            feed(more);
            controller_.finalizeCapture();
        });
        // EXPECT rather than ASSERT, because returning before the join would destroy a running
        // std::thread and end the whole program.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 30000));
        source.join();
        // Handles what was posted to this thread around the end of the capture, so that tests see
        // its effects.
        QCoreApplication::processEvents();
    }
    // Captures of several files get a folder of their own, named after the prefix; a single file
    // goes directly into out_.
    QString subFolder() const { return QDir(out_.path()).filePath(controller_.captureFilePrefix()); }
    QString numbered(int k) const {
        return QDir(subFolder())
            .filePath(numberedCaptureFileName(controller_.captureFilePrefix(), k, ".pcapng"));
    }
    // The capture's files still in the private temporary folder.
    QStringList temporaryFiles() const {
        // The prefix in the pattern leaves out files of other captures. It is the controller's
        // current one, so ask before the next capture is prepared.
        const QDir folder(*captureTemporaryDirectory());
        QStringList files;
        for (const QString& name :
             folder.entryList({controller_.captureFilePrefix() + "-*.pcapng"}, QDir::Files))
            files.append(folder.filePath(name));
        return files;
    }
    // For tests that leave a file behind on purpose: the private folder lies outside out_ and is
    // not removed with it.
    void removeTemporaryFiles() const {
        for (const QString& file : temporaryFiles()) QFile::remove(file);
    }

    QTemporaryDir out_;
    ScriptedPresenter presenter_;
    RecordingDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    int sent_ = 0;
};

TEST_F(AppDelegateTest, RotationKeepsTheNewestFilesNumberedFromOne) {
    limitFrames(5, 3);
    capture(23);  // files of 5, 5, 5, 5 and 3 frames; the folder keeps the last three
    // Numbers run from new to old, so the short last file is 001 and the full ones before it
    // follow.
    EXPECT_EQ(framesIn(numbered(1)), 3);
    EXPECT_EQ(framesIn(numbered(2)), 5);
    EXPECT_EQ(framesIn(numbered(3)), 5);
    EXPECT_FALSE(QFileInfo::exists(numbered(4)));
    // Counts the frames in the files kept, 3 + 5 + 5, and not the ten in the two files rotated
    // away.
    EXPECT_EQ(controller_.totalFrames(), 13u);
    EXPECT_EQ(controller_.totalCaptureFiles(), 3);
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(";").toStdString();
    EXPECT_TRUE(temporaryFiles().isEmpty());
    // 001 is the newest: its first frame is the 21st sent.
    const ToolResult first =
        runTool("tshark", {"-r", numbered(1), "-c", "1", "-T", "fields", "-e", "frame.time_epoch"});
    EXPECT_TRUE(first.output.startsWith("1700000020")) << first.output.toStdString();
    EXPECT_EQ(controller_.deliveredFiles(), (QStringList{numbered(1), numbered(2), numbered(3)}));
}

TEST_F(AppDelegateTest, WithoutRotationTheCaptureEndsWhenTheLastFileIsFull) {
    limitFrames(5, 3, false);
    capture(23);
    EXPECT_EQ(framesIn(numbered(1)), 5);
    EXPECT_EQ(framesIn(numbered(3)), 5);
    // Three files of five. The source still sends all 23 frames, and the last eight, coming after
    // the end, are not counted.
    EXPECT_EQ(controller_.totalFrames(), 15u);
    EXPECT_FALSE(controller_.started());
}

// With a maximum of one file there is neither a folder nor a number, and the limit ends the
// capture: five of the twelve frames are kept.
TEST_F(AppDelegateTest, SingleFileCaptureEndsAtItsLimitUnderTheTemporaryName) {
    limitFrames(5, 1);
    capture(12);
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(QFileInfo(delivered[0]).fileName(), controller_.captureFilePrefix() + ".pcapng");
    EXPECT_EQ(framesIn(delivered[0]), 5);
}

TEST_F(AppDelegateTest, AnExistingFileIsNeverReplaced) {
    controller_.checkModifiers(false, false);
    // Prepared here to learn the prefix, so that the name can be taken before the capture runs.
    // The test relies on that prefix still holding when capture prepares again.
    ASSERT_TRUE(controller_.prepareCapture());
    const QString destination = QDir(out_.path()).filePath(controller_.captureFilePrefix() + ".pcapng");
    writeFile(destination, "old contents");
    capture(4);
    QFile old(destination);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old contents");
    const QString second = QDir(out_.path()).filePath(controller_.captureFilePrefix() + "-2.pcapng");
    EXPECT_EQ(controller_.deliveredFiles(), QStringList{second});
    EXPECT_EQ(framesIn(second), 4);
    // The mask keeps the read bits of group and others, and neither may be set: a capture is
    // readable by its owner alone.
    EXPECT_EQ(QFileInfo(second).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(AppDelegateTest, EmptyCaptureIsReportedAndLeavesNoFile) {
    capture(0);
    EXPECT_EQ(presenter_.messages(), QStringList{"No frames were captured."});
    // AllEntries includes folders, so an empty folder left behind would fail this too.
    EXPECT_TRUE(QDir(out_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(AppDelegateTest, EmptyLastFileAfterFullOnesIsNeitherDeliveredNorReported) {
    set(PreferenceKey::LimitCaptureFile, true);
    set(PreferenceKey::LimitCaptureFileValue, 1);
    set(PreferenceKey::LimitCaptureFileUnits, 2);  // one second per file
    set(PreferenceKey::MaxCaptureFiles, 5);
    // Five frames, then time passes twice the limit without frames: the time limit rotates on the packet
    // queue, the new file stays empty.
    capture(5, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1600)); });
    // The timestamps of the five frames span four seconds, yet they share a file: the one-second
    // limit follows the clock, not the frames.
    EXPECT_EQ(framesIn(numbered(1)), 5);
    EXPECT_FALSE(QFileInfo::exists(numbered(2)));
    EXPECT_TRUE(presenter_.messages().isEmpty());
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

TEST_F(AppDelegateTest, CancelDuringAMultipleFileCaptureRemovesEverything) {
    limitFrames(5, 3);
    capture(12, [this] {
        // Twelve frames make two full files and a started third. Without this wait the cancel
        // could come before the first file was delivered, and there would be nothing to remove.
        controller_.packetQueue().waitUntilAllOperationsAreFinished();
        ASSERT_TRUE(QFileInfo::exists(numbered(1)));
        controller_.cancelCapture();
    });
    EXPECT_FALSE(QFileInfo::exists(subFolder()));
    EXPECT_TRUE(temporaryFiles().isEmpty());
    EXPECT_TRUE(presenter_.messages().isEmpty());
}

TEST_F(AppDelegateTest, FailedDeliveryDuringRotationDropsTheFrameAndOpensNoFile) {
    limitFrames(5, 3);
    // The folder goes away once the first file is full: the rotation cannot deliver it, and the folder is
    // not silently made again.
    capture(
        5,
        [this] {
            // Gets the five frames written while the folder still exists. A full file is delivered
            // when the next frame arrives, so the sixth is the one that meets the missing folder.
            controller_.packetQueue().waitUntilAllOperationsAreFinished();
            ASSERT_TRUE(QDir(out_.path()).removeRecursively());
        },
        4);
    EXPECT_FALSE(QFileInfo::exists(out_.path()));
    EXPECT_TRUE(presenter_.messages().contains("Failed to save capture file."));
    EXPECT_EQ(controller_.droppedFrames(), 4u);  // every frame after the failure, counted
    // The undelivered file is still there, whole, in the private folder, and the alert says where.
    const QStringList kept = temporaryFiles();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(framesIn(kept[0]), 5);
    // The alert has to name the full path, as the file is not where the user would look for it.
    EXPECT_TRUE(presenter_.informativeTexts().join("\n").contains(kept[0]));
    removeTemporaryFiles();
}

TEST_F(AppDelegateTest, AskForEachCaptureUsesTheSavePanel) {
    set(PreferenceKey::CaptureFilesLocation, QStringLiteral("AskForEachCapture"));
    const QString chosen = QDir(out_.path()).filePath("chosen name.pcapng");
    presenter_.saveAnswer = chosen;
    capture(3);
    // The file is moved to the chosen place after captureEnded, so its arrival has to be waited
    // for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(chosen); }, 5000));
    EXPECT_EQ(presenter_.savePanelName, controller_.captureFilePrefix() + ".pcapng");
    EXPECT_EQ(framesIn(chosen), 3);

    // Cancelled: the file stays in the private temporary folder, and the user is told where.
    presenter_.saveAnswer.reset();
    // No answer from the save panel stands for Cancel. The capture has a prefix of its own, which
    // temporaryFiles then looks for.
    capture(2);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return presenter_.messages().contains("The capture was not saved."); }, 5000));
    ASSERT_EQ(temporaryFiles().size(), 1);
    EXPECT_EQ(framesIn(temporaryFiles()[0]), 2);
    removeTemporaryFiles();
}

TEST_F(AppDelegateTest, AFullQueueDropsAndCountsFrames) {
    // 200 frames of 100 bytes are 20000 bytes of data alone, far above 4096, so the queue must
    // overflow while the writer is held.
    controller_.setQueueByteLimitForTesting(4096);
    // The writer is held up while the source sends, as a slow disk would.
    capture(0, [this] {
        std::promise<void> release;
        // This operation occupies the queue until release is set, so no packet behind it is
        // written. share() makes the future copyable, and with it the lambda.
        controller_.packetQueue().addOperation([future = release.get_future().share()] { future.wait(); });
        for (int i = 0; i < 200; ++i) {
            const std::vector<std::uint8_t> frame(100, 1);
            controller_.enqueuePacket(
                PallexPacket::initWithHeader({1700000000 + i, 0, 100, 100}, frame.data(), "eth0", 1));
        }
        release.set_value();
    });
    const std::uint64_t dropped = controller_.droppedFrames();
    EXPECT_GT(dropped, 0u);
    ASSERT_EQ(controller_.deliveredFiles().size(), 1);
    // The exact number dropped depends on the size of a queued packet, so the sum is checked: a
    // frame is either in the file or counted as dropped.
    EXPECT_EQ(static_cast<std::uint64_t>(framesIn(controller_.deliveredFiles()[0])) + dropped, 200u);
}

TEST_F(AppDelegateTest, AStreamSourceWaitsWhileTheQueueIsFullAndLosesNothing) {
    // As a full queue would drop them, a stream's frames wait instead, until the writer has caught up.
    std::atomic<bool> waited = false;
    // Atomic because the stream thread sets it while the source thread reads it.
    std::atomic<bool> returned = false;
    capture(0, [&] {
        std::promise<void> release;
        controller_.packetQueue().addOperation([future = release.get_future().share()] { future.wait(); });
        const std::vector<std::uint8_t> frame(100, 1);
        // Measured on a sample packet, since a queued packet may take more memory than its 100
        // bytes of data.
        const std::size_t held =
            PallexPacket::initWithHeader({1700000000, 0, 100, 100}, frame.data(), "eth0", 1)->allocatedSize();
        // The division rounds down, and ten more packets take the total past the window. With a
        // window of 1000 and packets of 300 it would be 3 + 10 = 13 packets, or 3900 bytes.
        const std::uint64_t frames = CaptureSession::kStreamWindowBytes / held + 10;
        for (std::uint64_t i = 0; i < frames; ++i, ++sent_) {
            // Going over the window neither blocks nor drops here; the waiting is done by
            // waitForRoomInSession, which a stream calls separately.
            controller_.enqueuePacket(PallexPacket::initWithHeader({1700000000 + sent_, 0, 100, 100},
                                                                   frame.data(), "eth0", 1));
        }
        std::thread stream([&] {
            controller_.waitForRoomInSession();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Has to be read before the release: a call still out after 300 ms was waiting for room,
        // while afterwards it may return at any moment.
        waited = !returned;
        release.set_value();
        // The thread uses locals by reference and must be joined before it is destroyed, so this
        // block may not end earlier.
        stream.join();
    });
    EXPECT_TRUE(waited) << "the stream went on while the queue was full";
    EXPECT_TRUE(returned);
    EXPECT_EQ(controller_.droppedFrames(), 0u);
    ASSERT_EQ(controller_.deliveredFiles().size(), 1);
    EXPECT_EQ(framesIn(controller_.deliveredFiles()[0]), sent_);
}

TEST_F(AppDelegateTest, AfterSavingCommandGetsTheQuotedPathAndReportsFailure) {
    set(PreferenceKey::RunCommand, true);
    set(PreferenceKey::OpenInApplication, false);
    set(PreferenceKey::RunCommandSaveOutput, true);
    set(PreferenceKey::RunCommandString, QStringLiteral("printf '%s' %F; exit 2"));
    controller_.checkModifiers(false, false);
    ASSERT_TRUE(controller_.prepareCapture());
    capture(1);
    // value(0) gives an empty string for an empty list, so a missing delivery fails the next check
    // instead of reading past the end.
    const QString delivered = controller_.deliveredFiles().value(0);
    ASSERT_FALSE(delivered.isEmpty());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return presenter_.messages().contains("The command failed with error 2."); }, 10000));
    QFile output(delivered + ".txt");
    ASSERT_TRUE(output.open(QIODevice::ReadOnly));
    // printf adds no newline, so the saved output is exactly the path. The command then exits with
    // 2, which shows that output is kept even when the command fails.
    EXPECT_EQ(QString::fromUtf8(output.readAll()), delivered);
}

TEST(AppDelegateCommand, PercentFReachesTheCommandAsExactlyThePathWhateverTheQuoting) {
    const char* paths[] = {
        "/tmp/a.pcapng",
        "/tmp/with space/a b.pcapng",
        "/tmp/it's; rm -rf ~/$(id) `id` \"q\".pcapng",
    };
    // The natural ways to write the command: bare, double-quoted, single-quoted, inside a longer word.
    const char* templates[] = {"printf '%s' %F", "printf '%s' \"%F\"", "printf '%s' '%F'",
                               "printf %s \"<%F>\""};
    for (const char* path : paths) {
        for (const char* text : templates) {
            // The command is built without knowing the path: %F turns into a reference to an
            // argument, in a form that suits the quotes around it.
            const QString command = AppDelegate::commandForDestination(text);
            EXPECT_FALSE(command.contains(QString::fromUtf8(path)));
            // After -c and the command, bash takes "pallex" as $0 and the path as $1. The value of
            // an argument is not parsed as shell code, so $(id) or a quote in a file name stays
            // text.
            const ToolResult echoed = runTool("/bin/bash", {"-c", command, "pallex", path});
            // The last template has brackets around %F within one word, so they are expected
            // around the path as well.
            const QString expected =
                QString(text).endsWith("<%F>\"") ? QStringLiteral("<%1>").arg(path) : path;
            EXPECT_EQ(echoed.output, expected) << text << " with " << path;
        }
    }
}

TEST(CaptureFileNaming, PrefixUsesTwelveHourClockAndTheLocaleMarker) {
    const QDateTime afternoon(QDate(2024, 3, 5), QTime(14, 7, 9));
    EXPECT_EQ(captureFilePrefixForTime(afternoon, QLocale(QLocale::English, QLocale::UnitedStates)),
              "pallex_2024-03-05_02.07.09.PM");
    // Half past midnight is the edge of the twelve-hour clock: hour 0 is written as 12 with AM, as
    // 14 above becomes 02 with PM.
    EXPECT_EQ(captureFilePrefixForTime(QDateTime(QDate(2024, 3, 5), QTime(0, 30, 0)),
                                       QLocale(QLocale::English, QLocale::UnitedStates)),
              "pallex_2024-03-05_12.30.00.AM");
    EXPECT_EQ(numberedCaptureFileName("p", 1, ".pcapng"), "p.001.pcapng");
    // Three digits are a minimum, not a limit: 1 is padded to 001, while 1234 keeps its four.
    EXPECT_EQ(numberedCaptureFileName("p", 1234, ".pcap"), "p.1234.pcap");
    EXPECT_EQ(formatByteCount(1), "1 byte");
    EXPECT_EQ(formatByteCount(999), "999 bytes");
    // Units are decimal: 2048000 / 1000000 = 2.048, shown with one decimal for MB, while GB below
    // shows two.
    EXPECT_EQ(formatByteCount(2048000), "2.0 MB");
    EXPECT_EQ(formatByteCount(1250000000), "1.25 GB");
}

}  // namespace
}  // namespace pallex::test
