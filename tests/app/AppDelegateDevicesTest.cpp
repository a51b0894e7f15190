// The capture controller's device path end to end, in process: a scripted device plays frames and failures
// from its own thread like a driver, a scripted presenter answers the alerts, and each capture file is read
// back with tshark and capinfos.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <cstring>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceWiFiCoconut.h"
#include "devices/PallexCaptureDeviceiOS.h"
#include "devices/ScriptedCaptureDevice.h"
#include "platform/Dispatch.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/RecordingNotifications.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Counts the calls, so a test can note the number before a capture and check that it grew.
class RecordingDisplay final : public CaptureDisplay {
public:
    void hideProgress() override { ++hidden; }
    int hidden = 0;
};

// One line per frame: whole seconds of the timestamp, length and 802.15.4 sequence number.
std::string framesInFile(const QString& path) {
    // tshark prints time, length and sequence number of each frame, separated by commas.
    const ToolResult read = runTool("tshark", {"-r", path, "-T", "fields", "-E", "separator=,", "-e",
                                               "frame.time_epoch", "-e", "frame.len", "-e", "wpan.seq_no"});
    EXPECT_EQ(read.exitCode, 0) << read.errors.toStdString();
    QString lines = read.output;
    // Drops the fraction of the seconds, so that 1700000000.250000000,20,0 becomes
    // 1700000000,20,0. Of the three fields only the time has a decimal point, so the others are
    // untouched.
    lines.replace(QRegularExpression("\\.\\d+,"), ",");
    return lines.toStdString();
}

// Builds the text framesInFile() gives for count scripted frames beginning at number first, with a
// newline after every line. The sequence number is one byte and wraps: frame 255 has 255 and frame
// 256 has 0.
std::string expectedFrames(int first, int count) {
    QString lines;
    for (int i = first; i < first + count; ++i) {
        lines += QStringLiteral("%1,%2,%3\n")
                     .arg(ScriptedCaptureDevice::kFirstSecond + i)
                     .arg(ScriptedCaptureDevice::frameBytes(i).size())
                     .arg(i % 256);
    }
    return lines.toStdString();
}

// Joins a controller, a scripted device and a scripted presenter. Tests start a capture, drive the
// device, stop or fail it and wait for the end; they then check the alerts, the end signals and
// the output folder.
class AppDelegateDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
        set(PreferenceKey::FirstTimeCapture, false);
        presenter_.button = [](const Alert&) { return 0; };  // posted alerts get their first button
        device_->setReady(true);
    }
    // Both waits come first, because a capture still ending may hold a reference to the device.
    // After them the fixture must be its only owner; a higher count means that something kept the
    // device after its capture.
    void TearDown() override {
        controller_.waitForDeviceCaptureEnd();
        QThreadPool::globalInstance()->waitForDone();  // userDidCancel's end runs there
        EXPECT_EQ(device_.use_count(), 1);
        prefs().clearOverrides();
    }
    static Preferences& prefs() { return Preferences::standard(); }
    // Overrides set this way last until TearDown() clears them.
    static void set(const char* key, const QVariant& value) { prefs().setOverride(key, value); }

    void waitUntilRunning() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    }
    // The spy counts from the start of the test and is not reset, so ends is a running total: a
    // second capture waits for 2. An extra end passes this wait, which is why some tests also
    // compare the exact count.
    void waitForEnd(int ends = 1) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended_.count() >= ends; }, 20000));
        // The signal can arrive before the device side of the capture has finished, so that is
        // waited for separately.
        controller_.waitForDeviceCaptureEnd();
        QTest::qWait(50);  // anything posted late (a second end, an alert) would show now
        EXPECT_FALSE(controller_.started());
    }
    // Folders are listed too, so a capture delivered as a folder of files would also show up as
    // output.
    QStringList outputFiles() const {
        return QDir(out_.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString temporaryFile() const {
        return *captureTemporaryDirectory() + "/" + controller_.captureFilePrefix() + ".pcapng";
    }

    // Members are destroyed in reverse order: the spy goes before the controller it watches, the
    // controller before its presenter and display, and the temporary folder last.
    QTemporaryDir out_;
    ScriptedPresenter presenter_;
    RecordingDisplay display_;
    std::shared_ptr<ScriptedCaptureDevice> device_ = std::make_shared<ScriptedCaptureDevice>();
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    QSignalSpy ended_{&controller_, &AppDelegate::captureEnded};
};

// The plain path from start to delivered file. The device is held by the controller during the
// capture and released after it.
TEST_F(AppDelegateDevicesTest, TheFramesPlayedMakeACaptureFileWithTheDeviceLinkType) {
    controller_.onOtherDeviceCapture(device_, 15);
    EXPECT_EQ(controller_.otherDevice(), device_);
    waitUntilRunning();
    EXPECT_EQ(device_->channelAtStart(), 15u);
    device_->playFrames(40);
    // The stop is sent only after all 40 frames were read, so the file must contain every one of
    // them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->framesRead() == 40; }, 10000));
    controller_.userDidStop();  // the device's stop comes after its last frame
    waitForEnd();

    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(";").toStdString();
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    // Comparing whole lines catches missing, repeated, reordered and shortened frames alike.
    EXPECT_EQ(framesInFile(delivered[0]), expectedFrames(0, 40));
    const ToolResult info = runTool("capinfos", {"-E", delivered[0]});
    EXPECT_TRUE(info.output.contains("IEEE 802.15.4 Wireless PAN")) << info.output.toStdString();
    EXPECT_EQ(controller_.otherDevice(), nullptr);
    EXPECT_EQ(controller_.droppedFrames(), 0u);
    EXPECT_EQ(ended_.count(), 1);
}

// A WiFi Coconut whose tool (a stand-in) writes radiotap frames: the chosen channel reaches the tool, and the
// capture file has the Coconut's link type.
TEST_F(AppDelegateDevicesTest, CoconutCaptureOnTheChosenChannel) {
    QTemporaryDir tools;
    // The script first writes its arguments to a file, then sends a recorded capture to its
    // output, and then sleeps so that it runs until it is stopped. It does not end the capture by
    // itself.
    const QString script =
        QStringLiteral("#!/usr/bin/python3\nimport sys, time\nopen(%1, 'w').write(' '.join(sys.argv[1:]))\n"
                       "sys.stdout.buffer.write(open(%2, 'rb').read())\nsys.stdout.flush()\n"
                       "while True: time.sleep(1)\n")
            .arg("'" + tools.filePath("args") + "'", "'" + fixturePath("captures/ieee802.11_meshid.pcap") + "'");
    writeFile(tools.filePath("wifi_coconut_capture"), script.toUtf8());
    // The script is started through its first line: executing the file needs the execute right,
    // and the interpreter must be able to read it.
    QFile(tools.filePath("wifi_coconut_capture")).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    set(PreferenceKey::WiFiCoconutToolDirectory, tools.path());
    auto coconut = std::make_shared<PallexCaptureDeviceWiFiCoconut>("WiFi Coconut", "C0C0", prefs());
    coconut->setReady(true);
    controller_.onOtherDeviceCapture(coconut, 11);
    waitUntilRunning();
    // This file shows that the tool has started, not that its frames have been read, because the
    // script writes it before any output.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(tools.filePath("args")); }, 10000));
    // Leaves time for the frames to pass from the tool into the capture before the stop.
    QTest::qWait(500);
    controller_.userDidStop();
    waitForEnd();
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(";").toStdString();
    QFile args(tools.filePath("args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The whole argument line is compared: it carries channel 11 from the call above, and its last
    // argument is the lone dash.
    EXPECT_EQ(args.readAll(), "--channel=11 --no-display --quiet -");
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    const ToolResult info = runTool("capinfos", {"-E", "-c", delivered[0]});
    EXPECT_TRUE(info.output.contains("IEEE 802.11 plus radiotap radio header")) << info.output.toStdString();
    // The pattern allows for the padding after the label, and the word boundary keeps a count such
    // as 30 from passing as 3.
    EXPECT_TRUE(info.output.contains(QRegularExpression("Number of packets:\\s+3\\b"))) << info.output.toStdString();
}

// Without rvictl a phone is not captured from: the alert says why, and nothing starts.
TEST_F(AppDelegateDevicesTest, PhoneWithoutRvictlExplainsAndStartsNothing) {
    set(PreferenceKey::RvictlPath, out_.filePath("no-rvictl"));
    // Nor a usbmuxd, whatever this machine has.
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + out_.filePath("no-usbmuxd")).toUtf8());
    auto phone = std::make_shared<PallexCaptureDeviceiOS>("iPhone", "00008101-001A2B3C4D5E6F70", prefs());
    phone->setReady(true);
    controller_.onOtherDeviceCapture(phone, std::nullopt);
    // There is no capture to wait for here, so the test waits for the alert and not for an end
    // signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_.alerts().empty(); }, 5000));
    const Alert alert = presenter_.alerts().front();
    EXPECT_EQ(alert.messageText, "Cannot capture on iPhone");
    EXPECT_TRUE(alert.informativeText.startsWith(
        "The Remote Virtual Interface (RVI) tool is not installed. Pallex 2 requires RVI to capture packet traces "
        "from your iOS device."));
    // The fixture answers with the first button, OK, so "Learn More" is offered but not chosen.
    EXPECT_EQ(alert.buttons, (QStringList{"OK", "Learn More"}));
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    EXPECT_FALSE(controller_.started());
    EXPECT_EQ(controller_.otherDevice(), nullptr);
}

// Without rvictl but with a usbmuxd socket, the phone's packet-capture service is the way: the capture starts,
// and when the service cannot be opened the alert says which step failed and what to do. The socket is one
// that nobody listens on any more, as a usbmuxd that has ended leaves it.
TEST_F(AppDelegateDevicesTest, PhoneWithoutRvictlTriesItsCaptureServiceAndExplainsTheFailure) {
    set(PreferenceKey::RvictlPath, out_.filePath("no-rvictl"));
    const QString socketPath = out_.filePath("usbmuxd");
    {
        // Binding creates the socket file, and closing the descriptor does not remove it. Nothing
        // ever listens on it, so a connection attempt is refused although the path exists.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the copy stops one byte short of the array, so the path
        // always ends in a null.
        std::strncpy(address.sun_path, socketPath.toLocal8Bit().constData(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath).toUtf8());
    // With rvictl missing, the socket's presence is enough for this answer; whether anyone listens
    // is found out only when the capture starts.
    EXPECT_TRUE(PallexCaptureDeviceiOS::canCapture(prefs()));
    auto phone = std::make_shared<PallexCaptureDeviceiOS>("iPhone", "00008101-001A2B3C4D5E6F70", prefs());
    phone->setReady(true);
    controller_.onOtherDeviceCapture(phone, std::nullopt);
    // Unlike the phone with neither tool nor socket, this one is accepted as the capture device,
    // and the failure follows later.
    EXPECT_EQ(controller_.otherDevice(), phone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_.alerts().empty(); }, 10000));
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    const Alert alert = presenter_.alerts().front();
    EXPECT_EQ(alert.messageText, "Cannot capture on iPhone");
    // The text begins with the sentence for an interface that could not be opened, followed by the
    // step that failed.
    EXPECT_TRUE(alert.informativeText.startsWith(
        "Unable to create or open capture interface. usbmuxd is not running"))
        << alert.informativeText.toStdString();
    EXPECT_EQ(alert.buttons, QStringList{"OK"});
    // The alert can appear while the capture is still ending, so the end is waited for separately.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller_.started(); }, 10000));
    controller_.waitForDeviceCaptureEnd();
    // Checked after the end, so that a second alert raised while the capture was closing down
    // would be counted.
    EXPECT_EQ(presenter_.alerts().size(), 1u);
    // The socket file made above lies in the same folder, but QDir leaves sockets out unless
    // system files are asked for, so it does not count as output.
    EXPECT_TRUE(outputFiles().isEmpty());
}

// Runs one failing start per code on the same device and controller. Codes 0, 3 and 99 share the
// unknown-error text, and only code 5 offers a second button.
TEST_F(AppDelegateDevicesTest, EachErrorCodeShowsItsAlertAndEndsTheCapture) {
    const QString unknown = QStringLiteral("An unknown error has occurred.");
    const QStringList ok{QStringLiteral("OK")};
    const struct {
        std::int64_t code;
        QString text;
        QStringList buttons;
    } cases[] = {
        {0, unknown, ok},
        {1, "Unable to create or open capture interface.", ok},
        {2, "There was an error reading data from the device.", ok},
        {3, unknown, ok},
        {4, "This device is not supported.", ok},
        {5,
         "The selected channel or channel width options are not supported.",
         {"Change Capture Options", "Cancel"}},
        {6, "This device is in use and temporarily unavailable.", ok},
        {7, "This device requires software tools that cannot be found or are not installed.", ok},
        {99, unknown, ok},
    };
    // Picks the last button. With one button that is index 0, OK; with the two of code 5 it is
    // index 1, Cancel, so that no row starts the device again.
    presenter_.button = [](const Alert& alert) {
        return static_cast<int>(alert.buttons.size()) - 1;
    };  // OK / Cancel
    int ends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        presenter_.clear();
        // The display counts over all rows, so each row compares with its own starting value.
        const int hidden = display_.hidden;
        device_->failNextStartWith(c.code);
        controller_.onOtherDeviceCapture(device_);
        // The total grows by one per row: the first waits for one end, the ninth for nine.
        waitForEnd(++ends);
        const std::vector<Alert> alerts = presenter_.alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].style, Alert::Style::Critical);
        EXPECT_EQ(alerts[0].messageText, "Cannot capture on Scripted Stick");
        EXPECT_EQ(alerts[0].informativeText, c.text);
        EXPECT_EQ(alerts[0].buttons, c.buttons);
        EXPECT_GT(display_.hidden, hidden);
        // One start per end: no failure, not even the one with Cancel, led to another attempt.
        EXPECT_EQ(device_->startCalls(), ends);
    }
    EXPECT_TRUE(outputFiles().isEmpty());
}

// The same error as code 5 above, answered with the other button: the capture goes on with a
// second start and not with an end.
TEST_F(AppDelegateDevicesTest, ChangeCaptureOptionsStartsTheDeviceAgain) {
    presenter_.button = [](const Alert&) { return 0; };  // "Change Capture Options"
    device_->failNextStartWith(PallexCaptureDeviceErrorChannelUnsupported);
    controller_.onOtherDeviceCapture(device_, 20);
    // Both conditions are needed, since the second start is counted as a call before the capture
    // is necessarily running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->startCalls() == 2 && controller_.running(); }, 10000));
    EXPECT_EQ(ended_.count(), 0);  // the failed start was not ended first: the capture carries on
    device_->playFrames(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->framesRead() == 3; }, 10000));
    controller_.userDidStop();
    waitForEnd();
    EXPECT_EQ(presenter_.alerts().size(), 1u);
    ASSERT_EQ(controller_.deliveredFiles().size(), 1);
    // The file holds just the three frames of the second start, beginning with frame 0; the failed
    // start left nothing in it.
    EXPECT_EQ(framesInFile(controller_.deliveredFiles()[0]), expectedFrames(0, 3));
}

// A read error ends the capture without a stop from the user. The frames read before it are still
// delivered, and the alert is shown as well.
TEST_F(AppDelegateDevicesTest, AFailureAfterFramesKeepsTheFramesAndShowsTheAlert) {
    controller_.onOtherDeviceCapture(device_);
    waitUntilRunning();
    device_->playFrames(10);
    device_->failWith(PallexCaptureDeviceErrorReadFailed);
    waitForEnd();
    const std::vector<Alert> alerts = presenter_.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText, "There was an error reading data from the device.");
    ASSERT_EQ(controller_.deliveredFiles().size(), 1);
    // All ten frames are expected, though the test did not wait for them to be read: the failure
    // must not overtake frames played before it.
    EXPECT_EQ(framesInFile(controller_.deliveredFiles()[0]), expectedFrames(0, 10));
}

// Covers two moments of cancelling, during reading and during the start. In both the device
// reports an error afterwards, which must stay hidden because the user has already given the
// capture up.
TEST_F(AppDelegateDevicesTest, AfterTheUserCancelledAFailureShowsNothing) {
    // Cancelled while capturing; closing the transport makes the read fail instead of ending cleanly. (The
    // read notices the stop at its timeout: userDidCancel has looked at the capture by then.)
    device_->failOnStopWith(PallexCaptureDeviceErrorReadFailed);
    device_->setStopLatency(std::chrono::milliseconds(100));
    controller_.onOtherDeviceCapture(device_);
    waitUntilRunning();
    device_->playFrames(5);
    // Frames have been read before the cancel, so the empty folder below shows that captured data
    // was discarded, not that there was none.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->framesRead() == 5; }, 10000));
    controller_.userDidCancel();
    waitForEnd(1);
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(";").toStdString();
    EXPECT_TRUE(outputFiles().isEmpty());
    // The temporary file must be gone too, not just the delivered one.
    EXPECT_FALSE(QFileInfo::exists(temporaryFile()));

    // Cancelled while the device was still starting; its start then fails.
    device_->setStartDelay(std::chrono::milliseconds(300));
    device_->failNextStartWith(PallexCaptureDeviceErrorOpenFailed);
    controller_.onOtherDeviceCapture(device_);
    // Called without waiting for the capture to run: the start takes 300 ms, so the cancel comes
    // first and the failure after it.
    controller_.userDidCancel();
    waitForEnd(2);
    // The end may be reported while the delayed start is still under way. Only after the device's
    // loop has ended, with a little time for anything posted, does the absence of an alert mean
    // something.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_->loopEnded(); }, 10000));
    QTest::qWait(50);
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(";").toStdString();
    // Exactly two ends, one per capture: the late failure must not report a third.
    EXPECT_EQ(ended_.count(), 2);
}

// The start delay of 100 ms lets the stop arrive before the device runs. This is a normal end with
// a message, unlike a cancel, which shows nothing.
TEST_F(AppDelegateDevicesTest, StoppedBeforeAnyFrameIsAnEmptyCapture) {
    device_->setStartDelay(std::chrono::milliseconds(100));
    controller_.onOtherDeviceCapture(device_);
    controller_.userDidStop();
    waitForEnd();
    EXPECT_EQ(presenter_.messages(), QStringList{"No frames were captured."});
    EXPECT_TRUE(outputFiles().isEmpty());
    EXPECT_EQ(ended_.count(), 1);
}

}  // namespace
}  // namespace pallex::test

namespace pallex::test {
namespace {

// The device list follows the manager; readiness is announced except for devices found just after launch.
class AppDelegateDeviceListTest : public ::testing::Test {
protected:
    // Only the notification service is given; the tests call the controller's device methods
    // directly, so no workspace is needed.
    void SetUp() override {
        controller_.setServices({&notifications_, nullptr, nullptr});
        prefs().setOverride(PreferenceKey::ShowDeviceReadyNotification, true);
    }
    void TearDown() override { prefs().clearOverrides(); }
    static Preferences& prefs() { return Preferences::standard(); }
    // Sets the stored launch time back by this many seconds, so that the quiet period can be
    // tested without waiting.
    void launchedSecondsAgo(int seconds) {
        prefs().setOverride(PreferenceKey::LastTimeLaunched, QDateTime::currentDateTime().addSecs(-seconds));
    }
    // Gives each notification as "title / body", with the category added only when there is one.
    // An expected line of two parts therefore also checks that the category is empty.
    QStringList posted() const {
        QStringList lines;
        for (const NotificationRequest& r : notifications_.posted) {
            lines << r.title + " / " + r.body + (r.categoryIdentifier.isEmpty() ? "" : " / " + r.categoryIdentifier);
        }
        return lines;
    }

    RecordingNotifications notifications_;
    QuietPresenter presenter_;
    RecordingDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    // Passed as the sender of the device calls; the tests make those calls themselves and do not
    // rely on it to find devices.
    PallexCaptureDeviceManager manager_{PallexCaptureDeviceManager::Options{}};
    std::shared_ptr<ScriptedCaptureDevice> stick_ = std::make_shared<ScriptedCaptureDevice>(QStringLiteral("Stick A"));
    std::shared_ptr<ScriptedCaptureDevice> other_ = std::make_shared<ScriptedCaptureDevice>(QStringLiteral("Stick B"));
};

TEST_F(AppDelegateDeviceListTest, FollowsTheManagerInReportOrder) {
    QSignalSpy changed(&controller_, &AppDelegate::otherDevicesChanged);
    controller_.didAddDevice(manager_, stick_);
    controller_.didAddDevice(manager_, other_);
    // Shared pointers compare by identity, so these must be the same device objects in the order
    // they were added.
    EXPECT_EQ(controller_.otherDevices(), (std::vector<std::shared_ptr<PallexCaptureDevice>>{stick_, other_}));
    controller_.didRemoveDevice(manager_, stick_);
    EXPECT_EQ(controller_.otherDevices(), (std::vector<std::shared_ptr<PallexCaptureDevice>>{other_}));
    // Two additions and one removal, each announced once.
    EXPECT_EQ(changed.count(), 3);
}

// Ten seconds after launch nothing is posted and after twenty the notice appears, unless the
// preference is off. The tests fix no exact limit between the two.
TEST_F(AppDelegateDeviceListTest, ReadyNoticeAfterTheQuietPeriodOnly) {
    struct Case {
        int launchedAgo;
        bool show;
        QStringList expected;
    };
    const Case cases[] = {
        {10, true, {}},
        {20, true, {"Stick A is ready / This device can now be used for capturing."}},
        {20, false, {}},
    };
    for (const Case& c : cases) {
        notifications_.posted.clear();
        launchedSecondsAgo(c.launchedAgo);
        prefs().setOverride(PreferenceKey::ShowDeviceReadyNotification, c.show);
        // A new spy for each row starts at zero, so a count of one belongs to this call alone. The
        // change is announced even in the rows without a notice.
        QSignalSpy changed(&controller_, &AppDelegate::otherDevicesChanged);
        controller_.didInitializeDevice(manager_, stick_);
        EXPECT_EQ(posted(), c.expected) << c.launchedAgo << " s, " << c.show;
        EXPECT_EQ(changed.count(), 1) << "the menu shows the device as ready";
    }
}

// One second after launch and with the preference off, a ready notice would be held back on both
// grounds. The failure is posted regardless, with the reason as its body.
TEST_F(AppDelegateDeviceListTest, NotReadyNoticeAlwaysWithTheReason) {
    launchedSecondsAgo(1);
    prefs().setOverride(PreferenceKey::ShowDeviceReadyNotification, false);
    controller_.didFailToInitializeDevice(manager_, stick_, QStringLiteral("The adapter did not answer."));
    EXPECT_EQ(posted(), QStringList({"Stick A is not ready / The adapter did not answer."}));
}

}  // namespace
}  // namespace pallex::test
