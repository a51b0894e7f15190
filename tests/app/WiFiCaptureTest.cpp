// Built-in Wi-Fi captures end to end on a simulated adapter: the controller's checks and alerts, the capture
// helper (pallex-capture --simulate: the simulated radio, libpcap, tuning and hopping), and the files it writes
// (read back with tshark).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>
#include <set>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "app/StatusMenuModel.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex::test {
namespace {

// The width takes part in comparisons, so a channel wider than 20 MHz has to state it, as the
// check for channel 36 at 80 MHz does.
WiFiChannel ch(std::int64_t number, WiFiBand band, WiFiWidth width = WiFiWidth::Width20MHz) {
    return {number, band, width};
}

// Counts what the controller asks the display to show.
struct CountingDisplay final : CaptureDisplay {
    // Calls are counted rather than remembered as a flag, so that a test can tell a panel shown
    // once from one shown again when the capture really begins.
    void showProgress() override { ++shown; }
    int shown = 0;
};

// The controller gets the interface directly, without a client to choose from, so captures run on
// exactly the adapter the test set. The simulated card starts associated with "Office 5G" on
// channel 36, which is why most captures begin with the disconnect question.
class WiFiCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
        set(PreferenceKey::FirstTimeCapture, false);
        set(PreferenceKey::DwellTime, 100);
        prefs().removeObjectForKey(PreferenceKey::ShowDisconnectAlert);  // answers are stored, not overridden

        SimulatedRadioConfig config;
        // Shared by all tests of the process, so each gets an interface name of its own and a
        // radio still going away cannot collide with the next. The first two tests of process 4321
        // use "pwcap4321x0" and "pwcap4321x1". Five letters, up to five digits and the "x" leave
        // four digits for the counter within Linux's 15 characters.
        static int serial = 0;
        config.interfaceName = QStringLiteral("pwcap%1x%2").arg(::getpid() % 100000).arg(serial++);
        Result<std::unique_ptr<SimulatedWiFiClient>> client = makeSimulatedWiFiClient(config);
        ASSERT_TRUE(client) << client.error().message;
        client_ = std::move(*client);
        controller_.setWiFiInterface(client_->interface());
        controller_.setCaptureHelperPath(QStringLiteral(PALLEX_CAPTURE_PATH));
    }
    // The thread is joined before the members go, because client_, which owns the captured
    // interface, is destroyed before the controller.
    void TearDown() override {
        controller_.waitForWiFiCaptureThread();
        prefs().clearOverrides();
    }
    static Preferences& prefs() { return Preferences::standard(); }
    static void set(const char* key, const QVariant& value) { prefs().setOverride(key, value); }

    // Runs the command and waits until the capture has ended by itself (a failure the helper reports).
    void runUntilItEnds(const std::function<void()>& command) {
        controller_.checkModifiers(false, false);
        command();
        // Both conditions are needed. The disconnect question is an alert as well and comes before
        // the capture starts, so waiting for an alert alone could return too early.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_.alerts().empty() && !controller_.started(); }, 10000));
        // Join first, then process events: whatever the thread queued for this thread before it
        // finished is delivered before the test looks at the results.
        controller_.waitForWiFiCaptureThread();
        QCoreApplication::processEvents();
    }

    // Runs the command, lets the capture run for `seconds` once the helper captures, stops it and waits for
    // the end. Counted from the helper's start, a loaded machine can spend the whole time starting it.
    void run(const std::function<void()>& command, double seconds) {
        // Created before the command, so that a capture ending early still counts and the wait
        // after the stop does not run into its limit.
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        controller_.checkModifiers(false, false);
        command();
        // A command that is cancelled or has no channels never starts a capture. The waits are
        // skipped then, which is why such tests pass 0 seconds.
        if (controller_.started()) {
            // A failed ASSERT in here returns from this function, not from the calling test, whose
            // own checks still run.
            ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
            QTest::qWait(static_cast<int>(seconds * 1000));
            controller_.onStopCapture();
            ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 20000));
        }
        controller_.waitForWiFiCaptureThread();
        QCoreApplication::processEvents();
    }

    // Full paths of the finished captures. Other file types in the folder are left out, so a count
    // of 1 means one capture.
    QStringList files() const {
        QStringList out;
        for (const QString& name : QDir(out_.path()).entryList({"*.pcapng"}, QDir::Files)) {
            out << QDir(out_.path()).filePath(name);
        }
        return out;
    }

    // SSIDs of the beacons in a file, checked by tshark (which also verifies each FCS).
    static std::set<QString> beaconSSIDs(const QString& path) {
        // Frame subtype 8 is a beacon. Each output line holds the SSID as hex digits, a tab and
        // the FCS status, where 1 means good: "4f6666696365", tab, "1" is read as "Office".
        const ToolResult result = runTool(
            "tshark", {"-r", path, "-o", "wlan.check_checksum:TRUE", "-Y", "wlan.fc.type_subtype == 8", "-T",
                       "fields", "-e", "wlan.ssid", "-e", "wlan.fcs.status"});
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        // A network sends many beacons in one capture; the set reduces them to one name, so tests
        // compare which networks were heard and not how often.
        std::set<QString> ssids;
        for (const QString& line : result.output.split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split('\t');
            // value() gives an empty string for a missing column, so a line without an FCS status
            // fails this check instead of reading past the list.
            EXPECT_EQ(fields.value(1), "1") << "bad FCS in " << line.toStdString();
            ssids.insert(QString::fromUtf8(QByteArray::fromHex(fields.value(0).toLatin1())));
        }
        return ssids;
    }

    // The folder is declared first and so removed last, after the controller that writes into it
    // is gone.
    QTemporaryDir out_;
    ScriptedPresenter presenter_;
    CountingDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    std::unique_ptr<SimulatedWiFiClient> client_;
};

// The comparison is for equality, so it fails when a listed channel was skipped as well as when a
// frame from channel 36 slipped in. Channel 11 is hopped to but has no network, hence two names
// for three channels.
TEST_F(WiFiCaptureTest, HoppingWritesExactlyTheNetworksOfTheListedChannels) {
    // The interface starts on channel 36 with "Office 5G": nothing heard there may reach the file.
    controller_.setCustomChannels({1, 6, 11});
    // With the fixture's dwell of 100 ms, 1.5 seconds is roughly 15 dwells, or five rounds of the
    // three channels, enough to hear each network even if a round goes badly.
    run([&] { controller_.onCaptureCustom(); }, 1.5);

    ASSERT_EQ(files().size(), 1);
    EXPECT_EQ(beaconSSIDs(files().front()), (std::set<QString>{"Guest", "Office"}));
    // The options ask for a table without a header, holding just the encapsulation, so the word
    // found is the link type and not part of a heading.
    const ToolResult link = runTool("capinfos", {"-T", "-r", "-E", files().front()});
    EXPECT_TRUE(link.output.contains("radiotap")) << link.output.toStdString();
    // The disconnect alert was answered "Disconnect"; the stop rejoined the network, once.
    ASSERT_EQ(presenter_.alerts().front().messageText, "This operation cannot be done while connected to a network.");
    EXPECT_TRUE(client_->interface()->isAssociated());
    EXPECT_EQ(client_->interface()->ssid(), QStringLiteral("Office 5G"));
    EXPECT_EQ(client_->interface()->reconnections(), 1);
}

TEST_F(WiFiCaptureTest, TheProgressShowsWhileTheHelperStillPreparesTheRadio) {
    // A helper that takes a second before it captures, as a slow driver or a busy machine makes it.
    QTemporaryDir bin;
    // The script replaces itself with the real helper through exec, so the process the controller
    // started is the one that captures and receives the stop. "$@" passes the arguments on
    // unchanged.
    const QString slow = writeFile(bin.filePath("pallex-capture"),
                                   QByteArray("#!/bin/sh\nsleep 1\nexec '") + PALLEX_CAPTURE_PATH + "' \"$@\"\n");
    ASSERT_TRUE(QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    controller_.setCaptureHelperPath(slow);
    controller_.checkModifiers(false, false);
    // The run() helper is not used, because it waits until the capture is running, and this test
    // has to look at the state before that.
    controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz));
    ASSERT_TRUE(controller_.started());
    // Half of the script's one second: late enough for the panel to be up, early enough that the
    // helper cannot have begun.
    QTest::qWait(500);
    EXPECT_FALSE(controller_.running()) << "the helper has not begun to capture yet";
    EXPECT_EQ(display_.shown, 1) << "the panel says it is starting rather than showing nothing";
    QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    QTest::qWait(800);  // a few beacons
    controller_.onStopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 20000));
    // Still 1 after the capture ran and ended: reaching the running state does not show the panel
    // a second time.
    EXPECT_EQ(display_.shown, 1);
    EXPECT_EQ(files().size(), 1);
}

TEST_F(WiFiCaptureTest, SingleChannelOnAnEmptyChannelCapturesNothing) {
    run([&] { controller_.onCaptureOther(ch(11, WiFiBand::Band2GHz)); }, 0.8);
    EXPECT_TRUE(files().isEmpty());
    // An ASSERT, because back() on an empty list would be undefined.
    ASSERT_FALSE(presenter_.alerts().empty());
    EXPECT_EQ(presenter_.alerts().back().messageText, "No frames were captured.");
    // Tuned to 11 for the capture (or the tuning alert would have come), then back on its network's channel.
    EXPECT_TRUE(client_->interface()->isAssociated());
    // The whole channel is compared, so coming back to 36 at 20 MHz would fail too.
    EXPECT_EQ(client_->interface()->wlanChannel(), ch(36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz));
}

// A list of one goes through the same command as a hopping list but has nothing to hop to. Hearing
// "Office" proves that it was tuned to 6 and did not stay on 36.
TEST_F(WiFiCaptureTest, OneChannelListIsTunedOnceAndCaptured) {
    controller_.setCustomChannels({6});
    run([&] { controller_.onCaptureCustom(); }, 0.8);
    ASSERT_EQ(files().size(), 1);
    EXPECT_EQ(beaconSSIDs(files().front()), (std::set<QString>{"Office"}));
}

// The dwell is made far longer than the capture, so the hopper is asleep on its first channel when
// the stop comes and has to be woken.
TEST_F(WiFiCaptureTest, StopDuringHoppingEndsWithinOneDwell) {
    set(PreferenceKey::DwellTime, 5000);
    controller_.setCustomChannels({1, 6});
    QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
    controller_.checkModifiers(false, false);
    controller_.onCaptureCustom();
    // Written out instead of calling run(), since the clock must start right before the stop and
    // not include starting the helper.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 5000));
    QTest::qWait(300);
    QElapsedTimer stopping;
    stopping.start();
    controller_.onStopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 10000));
    controller_.waitForWiFiCaptureThread();  // joins the hopper too
    // The time covers the stop, the delivery of the file and the joining of the threads, and
    // together they have to stay under a single dwell.
    EXPECT_LT(stopping.elapsed(), 5000);
    ASSERT_EQ(files().size(), 1);
    EXPECT_EQ(beaconSSIDs(files().front()), (std::set<QString>{"Guest"}));  // it never left channel 1
}

// The controller starts this capture normally; the refusal comes back from the helper, so the test
// waits for the capture to end by itself.
TEST_F(WiFiCaptureTest, ChannelTheAdapterRefusesEndsWithTheTuningAlert) {
    runUntilItEnds([&] { controller_.onCaptureOther(ch(14, WiFiBand::Band2GHz)); });
    const Alert alert = presenter_.alerts().back();
    EXPECT_EQ(alert.messageText, "Cannot perform capture!");
    // Just the beginning is compared, because the reason after the colon comes from the attempt to
    // tune.
    EXPECT_TRUE(alert.informativeText.startsWith("Failed to set Wi-Fi to channel 14 (20 MHz) :"))
        << alert.informativeText.toStdString();
    EXPECT_TRUE(files().isEmpty());
    controller_.waitForWiFiCaptureThread();
    EXPECT_TRUE(client_->interface()->isAssociated()) << "a failed capture rejoins the network too";
    EXPECT_EQ(client_->interface()->reconnections(), 1);
}

TEST_F(WiFiCaptureTest, DisconnectAlertAnswersAndSuppression) {
    // "Cancel" with the box ticked: no capture, and later captures disconnect without asking.
    presenter_.modalAnswer = {1, true};
    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0);
    ASSERT_EQ(presenter_.alerts().size(), 1u);
    const Alert asked = presenter_.alerts().front();
    EXPECT_EQ(asked.messageText, "This operation cannot be done while connected to a network.");
    EXPECT_EQ(asked.informativeText,
              "Do you want to disconnect from Office 5G? Pallex will attempt to reconnect after the capture "
              "is done.");
    EXPECT_EQ(asked.buttons, (QStringList{"Disconnect", "Cancel"}));
    EXPECT_EQ(asked.style, Alert::Style::Warning) << "a question, not a failure";
    EXPECT_FALSE(controller_.started());
    EXPECT_TRUE(client_->interface()->isAssociated());
    // The tick is stored even though the answer was "Cancel". It is a stored value and not an
    // override, so the next SetUp removes it.
    EXPECT_FALSE(prefs().boolForKey(PreferenceKey::ShowDisconnectAlert));

    // The presenter would still answer "Cancel". If the question came again, no capture would
    // start, so the file below confirms that it did not.
    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0.5);
    EXPECT_EQ(presenter_.alerts().size(), 1u);  // not asked again
    EXPECT_EQ(files().size(), 1);
    // Disconnected without a question, and rejoined all the same.
    EXPECT_TRUE(client_->interface()->isAssociated());
    EXPECT_EQ(client_->interface()->reconnections(), 1);
}

TEST_F(WiFiCaptureTest, BandCommandWithEveryUNIIBandOffHasNothingToCapture) {
    for (const char* key :
         {PreferenceKey::CaptureUNII1, PreferenceKey::CaptureUNII2, PreferenceKey::CaptureUNII2e,
          PreferenceKey::CaptureUNII3, PreferenceKey::CaptureUNII4}) {
        set(key, false);
    }
    // The channels are worked out after the question, so the adapter has already left its network
    // when the list turns out empty. That is why the network must be joined again here, without
    // any capture having run.
    run([&] { controller_.onCaptureAll5GHz(); }, 0);
    ASSERT_EQ(presenter_.alerts().size(), 2u);  // the disconnect question, then the notice
    EXPECT_EQ(presenter_.alerts().back().messageText, "Nothing to capture.");
    EXPECT_FALSE(controller_.started());
    EXPECT_FALSE(controller_.hoppingChannelsForMode(1).empty());  // 2.4 GHz is never filtered
    EXPECT_TRUE(client_->interface()->isAssociated()) << "no capture, so the network is joined again at once";
}

// A second simulated adapter beside the fixture's, as the system leaves it.
std::unique_ptr<SimulatedWiFiClient> otherClient(const char* suffix, bool associated, bool networkManager) {
    // The suffix keeps the name apart from other adapters in the same process. On failure the
    // function records it and returns null, since ASSERT cannot be used in a function with a
    // return value; callers assert on the pointer.
    SimulatedRadioConfig config;
    config.interfaceName = QStringLiteral("pwoth%1%2").arg(::getpid() % 100000).arg(QLatin1String(suffix));
    if (!associated) config.associatedAccessPoint.reset();
    // Without a network service nobody can join the network again, which changes both the text of
    // the question and the state after the capture.
    config.networkManager = networkManager;
    Result<std::unique_ptr<SimulatedWiFiClient>> client = makeSimulatedWiFiClient(config);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? std::move(*client) : nullptr;
}

TEST_F(WiFiCaptureTest, ANotAssociatedInterfaceIsNeitherAskedNorOfferedChannelZero) {
    const std::unique_ptr<SimulatedWiFiClient> idle = otherClient("n", false, true);
    ASSERT_TRUE(idle);
    controller_.setWiFiInterface(idle->interface());
    StatusMenuModel menu(controller_, Preferences::standard());
    menu.updateStatusMenu();
    menu.validateMenu();
    EXPECT_EQ(menu.item("statusMenuItem")->title, "Status: Not associated");
    EXPECT_TRUE(menu.item("captureMenuItem")->hidden);
    // The title is checked although the item is hidden: a missing channel must not be turned into
    // the number 0.
    EXPECT_FALSE(menu.item("captureMenuItem")->title.contains("Channel 0")) << menu.item("captureMenuItem")->title.toStdString();

    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0.5);
    // Empty means both that no question was asked and that the capture raised no failure.
    EXPECT_TRUE(presenter_.alerts().empty());
    EXPECT_EQ(files().size(), 1);
    EXPECT_FALSE(idle->interface()->isAssociated()) << "it had joined nothing, so nothing is joined for it";
    EXPECT_EQ(idle->interface()->reconnections(), 0);
    // The local client is destroyed when the test returns, before TearDown runs, so the controller
    // is given the fixture's interface back first.
    controller_.setWiFiInterface(client_->interface());
}

TEST_F(WiFiCaptureTest, WithoutANetworkServiceTheQuestionPromisesNoReconnection) {
    const std::unique_ptr<SimulatedWiFiClient> plain = otherClient("w", true, false);
    ASSERT_TRUE(plain);
    controller_.setWiFiInterface(plain->interface());
    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0.5);
    ASSERT_FALSE(presenter_.alerts().empty());
    EXPECT_EQ(presenter_.alerts().front().informativeText,
              "Do you want to disconnect from Office 5G? Pallex cannot reconnect you: join the network again from "
              "your network settings when the capture is done.");
    EXPECT_EQ(files().size(), 1);  // the capture works all the same
    // The adapter stays off its network, matching what the question said; compare the tests with a
    // network service, where the count of reconnections is 1.
    EXPECT_FALSE(plain->interface()->isAssociated());
    // As above, the controller must not be left holding the interface of a client that ends with
    // this test.
    controller_.setWiFiInterface(client_->interface());
}

TEST_F(WiFiCaptureTest, TheUploadAfterACaptureWaitsForTheNetworkOnlyWhenTheCaptureLeftIt) {
    // Uploads go to a closed port: each ends at once in a failure, after the wait for the network.
    set(PreferenceKey::CaptureFilesLocation, QStringLiteral("CloudShark"));
    set(PreferenceKey::CloudSharkApplianceURL, QStringLiteral("http://127.0.0.1:9"));
    set(PreferenceKey::CloudSharkApplianceAPIToken, QStringLiteral("tok-1"));
    controller_.setReconnectSettle(0);
    // Atomic, because the check is a callback that may run on another thread while the test reads
    // the values.
    std::atomic<int> checks{0};
    std::atomic<bool> rejoined{false};
    controller_.setAssociationCheck([&] {
        ++checks;
        // Holds the latest answer. It becomes true only if the network was really joined again by
        // the time the upload asked.
        rejoined = client_->interface()->isAssociated();
        return rejoined.load();
    });
    QSignalSpy uploads(&controller_, &AppDelegate::uploadEnded);
    const QDir kept(*captureTemporaryDirectory());
    // Taken before the first capture, so that the cleanup at the end can tell this test's files
    // from ones that were already there.
    const QStringList before = kept.entryList(QDir::Files);
    set(PreferenceKey::ShowDisconnectAlert, false);
    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0.5);
    // The spy keeps counting over both captures: 1 after the first upload and 2 after the second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.count() >= 1; }, 20000));
    EXPECT_GE(checks.load(), 1);
    EXPECT_TRUE(rejoined.load()) << "the network was asked back before the upload waited for it";

    // Not associated to begin with: nothing was left, nothing to wait for.
    const std::unique_ptr<SimulatedWiFiClient> idle = otherClient("u", false, true);
    ASSERT_TRUE(idle);
    controller_.setWiFiInterface(idle->interface());
    // Reset after the first upload has ended, so its checks cannot be mistaken for checks made by
    // the second.
    checks = 0;
    run([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); }, 0.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.count() >= 2; }, 20000));
    EXPECT_EQ(checks.load(), 0);
    controller_.setWiFiInterface(client_->interface());
    // The failed uploads keep their files in the private folder; they are this test's to remove.
    for (const QString& name : kept.entryList(QDir::Files)) {
        if (!before.contains(name)) QFile::remove(kept.filePath(name));
    }
}

// An interface that vanished between the menu and the capture: the helper finds no such interface.
class VanishedInterface final : public WiFiInterface {
public:
    // No such interface exists on the system, and the helper's message has to repeat this name,
    // which shows that the reason came from looking for it.
    QString interfaceName() const override { return QStringLiteral("pallexgone0"); }
    // With no channel, no network and no mode, this adapter looks idle to the controller, and the
    // failure is left to the helper to find.
    std::optional<WiFiChannel> wlanChannel() const override { return std::nullopt; }
    std::vector<WiFiChannel> supportedWLANChannels() const override { return {}; }
    WiFiDisconnection disassociate() override { return {}; }
    bool powerOn() const override { return false; }
    std::optional<QString> ssid() const override { return std::nullopt; }
    WiFiInterfaceMode interfaceMode() const override { return WiFiInterfaceMode::None; }
};

TEST_F(WiFiCaptureTest, AnInterfaceThatIsGoneEndsWithTheHelpersReasonAndNoFile) {
    VanishedInterface vanished;
    controller_.setWiFiInterface(&vanished);
    runUntilItEnds([&] { controller_.onCapture(); });
    const Alert alert = presenter_.alerts().back();
    EXPECT_EQ(alert.messageText, "Cannot perform capture!");
    EXPECT_TRUE(alert.informativeText.contains("pallexgone0")) << alert.informativeText.toStdString();
    EXPECT_TRUE(files().isEmpty());
    // The temporary folder is checked as well as the destination: a failed start must not leave a
    // partial capture behind.
    EXPECT_TRUE(QDir(*captureTemporaryDirectory()).entryList(QDir::Files).isEmpty());
}

bool interfaceExists(const QString& name) {
    // Linux lists each network interface of the current network namespace as an entry in this
    // folder.
    return QFileInfo::exists(QStringLiteral("/sys/class/net/") + name);
}

TEST_F(WiFiCaptureTest, AHelperKilledMidCaptureEndsWithItsFramesAndTheNetworkBack) {
    const QString name = client_->interface()->interfaceName();
    controller_.checkModifiers(false, false);
    controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    QTest::qWait(800);  // some beacons
    // The pattern is matched against the whole command line, so other helpers are spared. The
    // space at the end closes the name: without it, "x1" would also match an adapter ending in
    // "x12". An exit code of 0 means that a process was found and signalled.
    const ToolResult killed = runTool("pkill", {"-KILL", "-f", "pallex-capture capture --interface " + name + " "});
    ASSERT_EQ(killed.exitCode, 0) << "the helper was running";
    // Two alerts are expected: the disconnect question from the start and the report of the
    // failure. Waiting for one would be satisfied before the kill had any effect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter_.alerts().size() >= 2 && !controller_.started(); }, 20000));
    controller_.waitForWiFiCaptureThread();
    QCoreApplication::processEvents();

    const Alert alert = presenter_.alerts().back();
    EXPECT_EQ(alert.messageText, "The Wi-Fi capture stopped unexpectedly.");
    // Signal 9 is SIGKILL, which a process cannot catch. The helper therefore gets no chance to
    // finish its work, and delivering the frames and rejoining the network fall to the controller.
    EXPECT_TRUE(alert.informativeText.contains("signal 9")) << alert.informativeText.toStdString();
    ASSERT_EQ(files().size(), 1) << "the frames written before are delivered";
    EXPECT_EQ(beaconSSIDs(files().front()), (std::set<QString>{"Office"}));
    EXPECT_TRUE(client_->interface()->isAssociated());
    EXPECT_EQ(client_->interface()->reconnections(), 1);
    EXPECT_FALSE(interfaceExists(name)) << "the simulated radio went with the helper";
}

TEST_F(WiFiCaptureTest, ASecondCaptureOnTheSameAdapterIsRefusedAsBusy) {
    const QString name = client_->interface()->interfaceName();
    // The first capture is started directly and not through the controller, which therefore knows
    // nothing of it. The refusal has to come from the helper.
    QProcess first;
    // The first capture's output is of no interest here and is thrown away instead of piling up in
    // the process object.
    first.setStandardOutputFile(QProcess::nullDevice());
    first.start(QStringLiteral(PALLEX_CAPTURE_PATH),
                {"capture", "--interface", name, "--channel", "1/1/1", "--simulate"});
    ASSERT_TRUE(first.waitForStarted());
    // The interface appears once the first helper has set up its radio. Without this wait the
    // second helper could get there first, and the wrong one would be refused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return interfaceExists(name); }, 5000));

    runUntilItEnds([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); });
    const Alert alert = presenter_.alerts().back();
    EXPECT_EQ(alert.messageText, "Cannot perform capture!");
    EXPECT_EQ(alert.informativeText, "Another capture is using " + name + ".");
    EXPECT_TRUE(files().isEmpty());
    EXPECT_TRUE(client_->interface()->isAssociated()) << "a capture that never began rejoins the network too";

    // The refused capture must clean up after itself without touching the radio or the process of
    // the one already running.
    EXPECT_EQ(first.state(), QProcess::Running) << "the first capture goes on";
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(WiFiCaptureTest, WithoutCaptureRightsTheAlertNamesTheHelperAndTheCommand) {
    // Switching to another user with setpriv needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "drops from root to a user without rights";
    // The helper run by a user without capabilities, as on a machine where nobody granted them. That user
    // gets a copy it can reach: the build tree may sit in a folder only root can enter.
    QTemporaryDir bin;
    // A QTemporaryDir can be entered by its owner alone. Read and execute rights for everyone let
    // the unprivileged user reach the folder and run the copy in it.
    const QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(bin.path(), everyone));
    const QString helper = bin.filePath("pallex-capture-copy");
    ASSERT_TRUE(QFile::copy(QStringLiteral(PALLEX_CAPTURE_PATH), helper));
    ASSERT_TRUE(QFile::setPermissions(helper, everyone));
    const QString wrapper = bin.filePath("pallex-capture");
    // The script drops user, group, extra groups, inherited capabilities and the bounding set,
    // then becomes the helper. With the bounding set empty, starting the copy cannot bring a
    // capability back.
    writeFile(wrapper, QStringLiteral("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "
                                      "--inh-caps=-all --bounding-set=-all %1 \"$@\"\n")
                           .arg(helper)
                           .toUtf8());
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    controller_.setCaptureHelperPath(wrapper);

    runUntilItEnds([&] { controller_.onCaptureOther(ch(6, WiFiBand::Band2GHz)); });
    const Alert alert = presenter_.alerts().back();
    EXPECT_EQ(alert.messageText, "You don't have permission to capture on this device.");
    // The command has to name the path the controller was given, which is the wrapper, and not the
    // copy that runs behind it.
    EXPECT_TRUE(alert.informativeText.contains("sudo setcap cap_net_raw,cap_net_admin=eip " + wrapper))
        << alert.informativeText.toStdString();
    EXPECT_TRUE(files().isEmpty());
}

// The check is a static function of two strings, so no adapter or fixture is needed. An Apple
// processor rules hopping out with or without a chipset name, while on the AMD processor the
// chipset decides: "7932" cannot hop and "iwlwifi" can.
TEST(WiFiHopping, ProcessorsAndChipsetsThatCannotHop) {
    struct Case {
        const char* brand;
        const char* chipset;
        bool canHop;
    } cases[] = {
        {"Intel(R) Core(TM) i7-8565U", "2526", true},
        {"Apple M1 Pro", "", false},
        {"Apple M2", "Proxima", false},
        {"AMD Ryzen 7", "7932", false},
        {"AMD Ryzen 7", "iwlwifi", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppDelegate::canUseChannelHoppingOn(c.brand, c.chipset), c.canHop)
            << c.brand << " " << c.chipset;
    }
}

}  // namespace
}  // namespace pallex::test
