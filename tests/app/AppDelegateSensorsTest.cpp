// The capture controller's single-sensor path against a real sshd running the real capture script with
// stand-in tools: the WLAN Pi factory login refused and the user asked instead, a failure alert answered with
// Retry or Cancel, and the capture file read back with tshark. Alerts are answered by a scripted presenter,
// logins and host keys by a recording prompter (called on the client's thread).
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "app/AppDelegate.h"
#include "peers/SshServer.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/KorvidTestDelegates.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

class QuietDisplay final : public CaptureDisplay {
public:
    void hideProgress() override {}
};

// The sshd and its data folder serve the whole suite, while the controller, prompter, presenter
// and output folder are new for each test. A test picks its answers through options_ and
// presenter_.button, starts a capture, waits for captureEnded in ended_, and then reads the
// delivered file back.
class AppDelegateSensorsTest : public ::testing::Test {
protected:
    // The environment is set before the server and any client start: without an agent socket no
    // key from the developer's session can log in, and the bus address keeps the run off the
    // desktop's session bus.
    static void SetUpTestSuite() {
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        data_ = std::make_unique<QTemporaryDir>();
        ::setenv("XDG_DATA_HOME", data_->path().toUtf8().constData(), 1);  // the known hosts of this run
        server_ = std::make_unique<SshServer>();
        // Kept rather than asserted here, so that SetUp() fails each test with the reason; an
        // empty string means the server runs.
        startError_ = server_->start();
    }
    static void TearDownTestSuite() {
        // The server goes before the folder, and both go here rather than with the other statics
        // at process exit.
        server_.reset();
        data_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        // The server outlives each test, so a mode left by an earlier one, such as Busy, has to be
        // undone.
        server_->setMode(SshServer::Mode::Normal);
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        prefs().setOverride(PreferenceKey::CaptureFilesLocation, out_.path());
        prefs().setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
        prefs().setOverride(PreferenceKey::FirstTimeCapture, false);
        // The login the server accepts, so the capture can go on once the prompter has been asked.
        prompter_->credentials = KorvidCredentials{server_->user(), server_->password()};
        KorvidPrompter::setShared(prompter_);
        options_.interfaceName = QStringLiteral("wlan0");
        options_.band = QStringLiteral("2.4 / 5 GHz");
        options_.channelNumber = QStringLiteral("11");
        options_.channelWidth = QStringLiteral("20 MHz");
        // Matches channel 11 above: 2407 + 5 × 11 = 2462 MHz.
        options_.frequency = 2462;
        // Reads options_ when it is called, so a test can change the answer between two captures.
        controller_.setSensorOptionsChooser(
            [this](const QVariantMap&, bool, const std::optional<SensorCaptureOptions>&) { return options_; });
    }
    void TearDown() override {
        // The capture and the pool's jobs must be over before the shared prompter is taken away,
        // because it is called from the client's thread.
        controller_.waitForSensorCaptureEnd();
        QThreadPool::globalInstance()->waitForDone();
        KorvidPrompter::setShared(nullptr);
        prefs().clearOverrides();
    }
    static Preferences& prefs() { return Preferences::standard(); }
    QVariantMap sensor(const QString& type) const {
        return {{"type", type}, {"name", "Lab Pi"}, {"address", "127.0.0.1"}, {"port", server_->port()},
                {"uuid", "uuid-lab"}};
    }
    // Runs for a while once the file is open, then stops and waits for the end.
    void captureForAWhile() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 20000))
            << presenter_.informativeTexts().join(';').toStdString();
        // 1500 ms at one frame per 20 ms is about 75 frames, well above the 20 a test asks for.
        QTest::qWait(1500);  // a frame every 20 ms
        controller_.userDidStop();
        // The spy counts over the whole test, so this wait suits the first capture only; a second
        // one has to wait for a count of 2.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended_.count() >= 1; }, 20000));
        controller_.waitForSensorCaptureEnd();
    }
    static QStringList interfacesIn(const QString& file) {
        // tshark prints one line per frame, so 75 frames from one interface give 75 equal names,
        // reduced to one below. The names stay in order of first appearance.
        const ToolResult read = runTool("tshark", {"-r", file, "-T", "fields", "-e", "frame.interface_name"});
        QStringList names = read.output.split('\n', Qt::SkipEmptyParts);
        names.removeDuplicates();
        return names;
    }

    static inline std::unique_ptr<QTemporaryDir> data_;
    static inline std::unique_ptr<SshServer> server_;
    static inline QString startError_;
    std::shared_ptr<RecordingPrompter> prompter_ = std::make_shared<RecordingPrompter>();
    SensorCaptureOptions options_;  // what the dialog answers
    QTemporaryDir out_;
    ScriptedPresenter presenter_;
    QuietDisplay display_;
    // Declared after the presenter and display it is given, so it is built after them and
    // destroyed before them; the spy on it comes last for the same reason.
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    QSignalSpy ended_{&controller_, &AppDelegate::captureEnded};
};

TEST_F(AppDelegateSensorsTest, ARefusedFactoryLoginOfAWlanPiAsksTheUserAndCaptures) {
    controller_.onSensorCapture(sensor("wlanpi"));
    captureForAWhile();
    EXPECT_EQ(prompter_->credentialQuestions, 1) << "the factory login went first, then the user was asked once";
    EXPECT_EQ(prompter_->trustQuestions, 1) << "the host key was asked about before any login was sent";
    EXPECT_TRUE(presenter_.messages().isEmpty()) << presenter_.messages().join(';').toStdString();
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    // The chooser still answers wlan0, yet the name lacks the ":wlan0" that a generic sensor's
    // capture carries.
    EXPECT_EQ(interfacesIn(delivered[0]), QStringList{"lab-pi"}) << "a WLAN Pi picks its own interface";
    EXPECT_GT(controller_.totalFrames(), 20u);
    const QVariantMap remembered = prefs().dictionaryForKey(PreferenceKey::SensorLastUsedArguments).value("uuid-lab").toMap();
    EXPECT_EQ(remembered.value("channelNumber").toString(), QStringLiteral("11"));
    EXPECT_FALSE(remembered.contains("interface"));
}

TEST_F(AppDelegateSensorsTest, RetryAfterABusyInterfaceCapturesAndCancelAborts) {
    server_->setMode(SshServer::Mode::Busy);
    int asked = 0;
    presenter_.button = [&](const Alert& alert) {
        EXPECT_EQ(alert.informativeText, QStringLiteral("The wireless interface is already in use."));
        EXPECT_EQ(alert.buttons, (QStringList{"Retry", "Cancel", "Change Capture Options"}));
        // Changed before the answer is returned, so the retry already finds the interface free.
        // Returning 0 picks "Retry", the first button.
        server_->setMode(SshServer::Mode::Normal);  // freed in the meantime
        ++asked;
        return 0;
    };
    controller_.onSensorCapture(sensor("generic"));
    captureForAWhile();
    EXPECT_EQ(asked, 1);
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(interfacesIn(delivered[0]), QStringList{"lab-pi:wlan0"});

    options_.interfaceName = QStringLiteral("wlan7");  // the sensor has none of that name
    // Looked up by its text, as this alert's button order is not checked here.
    presenter_.button = [](const Alert& alert) { return static_cast<int>(alert.buttons.indexOf("Cancel")); };
    // Already holds the first capture's file, so the comparison at the end shows that nothing was
    // added to it.
    const QStringList before = QDir(out_.path()).entryList(QDir::Files);
    controller_.onSensorCapture(sensor("generic"));
    // The first capture was counted as 1 in the same spy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended_.count() >= 2; }, 20000));
    controller_.waitForSensorCaptureEnd();
    EXPECT_FALSE(controller_.started());
    EXPECT_TRUE(presenter_.informativeTexts().contains(QStringLiteral("No wireless interface was found.")))
        << presenter_.informativeTexts().join(";").toStdString();
    EXPECT_EQ(QDir(out_.path()).entryList(QDir::Files), before) << "a cancelled capture delivers nothing";
}

TEST_F(AppDelegateSensorsTest, ASensorLostMidMergeEndsTheCaptureWithWhatWasMerged) {
    server_->setInterfaceType(QStringLiteral("wlan1"), 1);
    QStringList buttons;
    presenter_.button = [&](const Alert& alert) {
        buttons = alert.buttons;
        return 0;
    };
    // Both entries name the same sensor and channel and differ only in the interface, so one lost
    // sensor takes both streams with it.
    const auto entry = [this](const QString& interface) {
        return QVariantMap{{"sensor", sensor("generic")},  {"interface", interface},  {"band", "2.4 / 5 GHz"},
                           {"channelNumber", "1"},         {"channelFrequency", "2412"}, {"channelWidth", "20 MHz"}};
    };
    ASSERT_TRUE(controller_.prepareCapture());
    controller_.startMultiSourceCaptureWithEntries({entry("wlan0"), entry("wlan1")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 20000))
        << presenter_.informativeTexts().join(';').toStdString();
    // Gives both interfaces time to put frames into the merged file before the cut; the names
    // checked at the end need at least one from each.
    QTest::qWait(1500);  // a frame every 20 ms on each interface
    server_->cutConnections();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended_.count() >= 1; }, 20000));
    controller_.waitForSensorCaptureEnd();
    EXPECT_TRUE(presenter_.messages().contains(QStringLiteral("Cannot capture on Lab Pi")))
        << presenter_.messages().join(';').toStdString();
    EXPECT_EQ(buttons, QStringList{"OK"}) << "nothing to retry: the capture has ended and is kept";
    const QStringList delivered = controller_.deliveredFiles();
    ASSERT_EQ(delivered.size(), 1);
    QStringList names = interfacesIn(delivered[0]);
    // Which interface delivers first can vary between runs, so the names are sorted before they
    // are compared.
    names.sort();
    EXPECT_EQ(names, (QStringList{"lab-pi:wlan0", "lab-pi:wlan1"}));
}

}  // namespace
}  // namespace pallex::test
