// Which Wi-Fi adapter captures: the automatic choice (an idle monitor-capable adapter first, so the user
// stays online), the user's choice by name, the "Wi-Fi Adapter" submenu, and an adapter unplugged while
// chosen. Simulated adapters; the capture runs through the capture helper.
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/AppDelegate.h"
#include "app/StatusMenuModel.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/RecordingNotifications.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"
#include "wifi/SimulatedWiFiClient.h"
#include "wifi/WiFiAdapterChoice.h"

namespace pallex::test {
namespace {

// The process id keeps test programs running side by side off each other's interfaces. Modulo
// 100000 leaves at most five digits, so the longest name here has ten characters, within the 15
// Linux allows for an interface: "pwbi" in process 123456 becomes "pwbi23456".
QString adapterName(const char* stem) {
    return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(::getpid() % 100000);
}

// The default configuration already has an access point, the "Office 5G" network, so an associated
// adapter keeps it and an idle one has it reset.
SimulatedRadioConfig adapter(const QString& name, bool associated, bool monitor = true) {
    SimulatedRadioConfig config;
    config.interfaceName = name;
    if (!associated) config.associatedAccessPoint.reset();
    config.supportsMonitor = monitor;
    return config;
}

// The channel commands in a submenu, under its width headings too.
int channelItems(const std::vector<MenuItem>& items) {
    // A capture command counts as one and its own submenu is not entered. An item with another
    // action adds nothing itself, but its submenu is counted recursively: a width heading over two
    // channels gives 2.
    int count = 0;
    for (const MenuItem& item : items)
        count += item.action == MenuAction::onCaptureOther ? 1 : channelItems(item.submenu);
    return count;
}

// SetUp builds the client but does not hand it to the controller. Each capture or menu test calls
// setWiFiClient itself, after arranging the adapters the first choice should see.
class WiFiAdapterChoiceTest : public ::testing::Test {
protected:
    // Overrides are dropped again in TearDown. The adapter name and the disconnect answer are
    // stored values that clearOverrides does not cover, so they are removed here, or a choice left
    // by an earlier run would decide which adapter captures.
    void SetUp() override {
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        prefs().setOverride(PreferenceKey::CaptureFilesLocation, out_.path());
        prefs().setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
        prefs().setOverride(PreferenceKey::FirstTimeCapture, false);
        prefs().removeObjectForKey(PreferenceKey::WiFiInterfaceName);
        prefs().removeObjectForKey(PreferenceKey::ShowDisconnectAlert);
        // The laptop's own card, connected to "Office 5G".
        Result<std::unique_ptr<SimulatedWiFiClient>> client =
            makeSimulatedWiFiClient(adapter(builtIn_, true));
        ASSERT_TRUE(client) << client.error().message;
        client_ = std::move(*client);
        controller_.setServices({&notifications_, nullptr, nullptr});
        controller_.setCaptureHelperPath(QStringLiteral(PALLEX_CAPTURE_PATH));
    }
    // The order matters: the capture thread is joined while its adapter still exists, then the
    // controller lets go of the client. client_ is declared after controller_ and so destroyed
    // before it, which would otherwise leave the controller with a dangling pointer.
    void TearDown() override {
        controller_.waitForWiFiCaptureThread();
        controller_.setWiFiClient(nullptr);
        prefs().removeObjectForKey(PreferenceKey::WiFiInterfaceName);
        prefs().clearOverrides();
    }
    static Preferences& prefs() { return Preferences::standard(); }
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void. The
    // double dereference unwraps the Result first and then the pointer inside it.
    SimulatedWiFiInterface& plug(const SimulatedRadioConfig& config) {
        Result<SimulatedWiFiInterface*> plugged = client_->plugIn(config);
        EXPECT_TRUE(plugged) << plugged.error().message;
        return **plugged;
    }

    QTemporaryDir out_;
    const QString builtIn_ = adapterName("pwbi");
    const QString usb_ = adapterName("pwusb");
    ScriptedPresenter presenter_;
    CaptureDisplay display_;
    RecordingNotifications notifications_;
    // Declared after presenter_ and display_, which its constructor takes by reference; members
    // are initialised in the order of declaration.
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    std::unique_ptr<SimulatedWiFiClient> client_;
};

// The choice is tested as a plain function here, without controller or capture. Adapters are
// compared by address, so the simulated ones must be those passed in the list.
TEST_F(WiFiAdapterChoiceTest, AutomaticPrefersAnIdleMonitorAdapterAndTheUsersChoiceWins) {
    SimulatedWiFiInterface& builtIn = *client_->interface();
    SimulatedWiFiInterface& usb = plug(adapter(usb_, false));
    SimulatedRadioConfig plainConfig = adapter(adapterName("pwnom"), false, false);
    SimulatedWiFiInterface& noMonitor = plug(plainConfig);
    // An empty preferred name means automatic. The fourth and fifth cases belong together: a name
    // that matches wins even over an idle adapter, and one that matches nothing is ignored instead
    // of giving no adapter.
    const struct {
        const char* what;
        std::vector<WiFiInterface*> interfaces;
        QString preferred;
        WiFiInterface* chosen;
    } cases[] = {
        {"an idle USB adapter beside the connected card", {&builtIn, &usb}, {}, &usb},
        {"the idle adapter cannot monitor: the connected card", {&builtIn, &noMonitor}, {}, &builtIn},
        {"the card alone", {&builtIn}, {}, &builtIn},
        {"the user's choice, though connected", {&builtIn, &usb}, builtIn_, &builtIn},
        {"a chosen adapter that is not there: automatic", {&builtIn, &usb}, QStringLiteral("gone0"), &usb},
        {"none at all", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseWiFiAdapter(c.interfaces, c.preferred), c.chosen) << c.what;
    }
}

TEST_F(WiFiAdapterChoiceTest, CapturingOnAnIdleAdapterAsksNothingAndKeepsTheUserOnline) {
    // Plugged in before the controller gets the client, so that the automatic choice already has
    // two adapters to pick from and no change has to be announced.
    plug(adapter(usb_, false));
    controller_.setWiFiClient(client_.get());
    // Connected before the command, so that an early end of the capture is counted too.
    QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
    controller_.checkModifiers(false, false);
    controller_.onCaptureOther({6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz});
    ASSERT_TRUE(controller_.started());
    EXPECT_EQ(controller_.airport()->interfaceName(), usb_);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller_.running(); }, 10000));
    // Time for some beacons to arrive. A capture without frames leaves no file and raises an
    // alert, and both would fail the checks below.
    QTest::qWait(700);
    controller_.onStopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 20000));
    controller_.waitForWiFiCaptureThread();

    // The message is evaluated only when the expectation fails, and then the list has a first
    // alert to show.
    EXPECT_TRUE(presenter_.alerts().empty()) << presenter_.alerts().front().messageText.toStdString();
    EXPECT_EQ(QDir(out_.path()).entryList({"*.pcapng"}, QDir::Files).size(), 1);
    EXPECT_TRUE(client_->interface()->isAssociated()) << "the connected card was never touched";
    // Association alone would also hold for a card that was disconnected and joined again; the
    // zero count rules that out.
    EXPECT_EQ(client_->interface()->reconnections(), 0);
}

TEST_F(WiFiAdapterChoiceTest, TheMenuOffersTheAdaptersAndAnUnpluggedChoiceFallsBackToAutomatic) {
    controller_.setWiFiClient(client_.get());
    StatusMenuModel menu(controller_, Preferences::standard());
    menu.populateSubmenus();
    EXPECT_TRUE(menu.item("wifiAdapterSubmenuItem")->hidden) << "one adapter: nothing to choose";

    // A 2.4 GHz-only USB adapter is plugged in.
    SimulatedRadioConfig usbConfig = adapter(usb_, false);
    usbConfig.supportedChannels = {{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
                                   {6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}};
    plug(usbConfig);
    // The test announces plugging and unplugging itself, then fills the submenus again, since the
    // model's items are checked as of the last fill.
    controller_.wifiAdaptersDidChange();
    menu.populateSubmenus();
    const MenuItem& adapters = *menu.item("wifiAdapterSubmenuItem");
    EXPECT_FALSE(adapters.hidden);
    QStringList titles;
    for (const MenuItem& item : adapters.submenu) {
        titles << item.title;
        EXPECT_TRUE(item.checkable);
        // No adapter name is stored at this point, so the tick belongs to "Automatic", although
        // the idle USB adapter is the one that would be picked.
        EXPECT_EQ(item.checked, item.title == "Automatic") << item.title.toStdString();
    }
    EXPECT_EQ(titles, (QStringList{"Automatic", builtIn_, usb_}));

    controller_.onSelectWiFiAdapter(usb_);
    EXPECT_EQ(prefs().stringForKey(PreferenceKey::WiFiInterfaceName), usb_);
    EXPECT_EQ(controller_.airport()->interfaceName(), usb_);
    menu.populateSubmenus();
    // The USB adapter is the last entry, as the list of titles above shows.
    EXPECT_TRUE(menu.item("wifiAdapterSubmenuItem")->submenu.back().checked);
    // The two 2.4 GHz channels of the plugged adapter give 2, and its lack of 5 GHz channels gives
    // 0. The built-in card sits on channel 36, so its own menus would not give that 0.
    EXPECT_EQ(channelItems(menu.item("captureOther2GHzSubmenuItem")->submenu), 2)
        << "the channel menus follow it";
    EXPECT_EQ(channelItems(menu.item("captureOther5GHzSubmenuItem")->submenu), 0);

    client_->unplug(usb_);
    controller_.wifiAdaptersDidChange();
    // The stored name is forgotten, not just passed over, so plugging the adapter in again would
    // not silently bring the old choice back.
    EXPECT_TRUE(prefs().stringForKey(PreferenceKey::WiFiInterfaceName).isEmpty());
    EXPECT_EQ(controller_.airport()->interfaceName(), builtIn_);
    // Waited for with a limit, so the test holds whether the notification is posted at once or
    // through the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications_.posted.empty(); }, 2000));
    EXPECT_EQ(notifications_.posted.back().title, "Wi-Fi adapter removed");
    EXPECT_TRUE(notifications_.posted.back().body.contains(usb_));
    menu.populateSubmenus();
    EXPECT_TRUE(menu.item("wifiAdapterSubmenuItem")->hidden);
}

}  // namespace
}  // namespace pallex::test
