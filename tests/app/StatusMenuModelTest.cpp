// The status menu as the controller builds it: the status item's text, the channel submenus, the sensor and
// device groups, and what the validation enables, disables, shows and hides. A Wi-Fi interface double
// reports a fixed adapter; the controller is the real one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/AppDelegate.h"
#include "app/StatusItemText.h"
#include "app/StatusMenuModel.h"
#include "devices/ScriptedCaptureDevice.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"
#include "support/TestPresenters.h"
#include "wifi/WiFiInterface.h"

namespace pallex::test {
namespace {

// An adapter with a fixed channel list, tuned to one channel, associated or not, radio on or off.
class FixedAdapter final : public WiFiInterface {
public:
    QString interfaceName() const override { return QStringLiteral("wlan0"); }
    // With the radio off there is neither a current channel nor a channel list. The fields keep
    // their values, so a test switches the radio with `powered` alone.
    std::optional<WiFiChannel> wlanChannel() const override { return powered ? current : std::nullopt; }
    std::vector<WiFiChannel> supportedWLANChannels() const override {
        return powered ? channels : std::vector<WiFiChannel>{};
    }
    WiFiDisconnection disassociate() override { return {}; }
    bool powerOn() const override { return powered; }
    std::optional<QString> ssid() const override { return std::nullopt; }
    // A managed interface is a station whether or not it has joined a network.
    WiFiInterfaceMode interfaceMode() const override { return WiFiInterfaceMode::Station; }
    bool isAssociated() const override { return associated; }

    bool powered = true;
    bool associated = true;
    // The starting channel gives "36 (80 MHz)" in the status item and "Capture on Channel 36 (5
    // GHz, 80 MHz)" in the menu.
    std::optional<WiFiChannel> current = WiFiChannel{36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz};
    std::vector<WiFiChannel> channels;
};

WiFiChannel ch(std::int64_t number, WiFiBand band, WiFiWidth width = WiFiWidth::Width20MHz) {
    return {number, band, width};
}

// The uuid is made from the name, so "Fav 1" gets "Fav 1-uuid" and a test can tell which sensor an
// item carries even where addresses are equal.
QVariantMap sensor(const QString& name, const QString& address, bool favorite,
                   const QString& type = "generic", bool local = false) {
    return {{"name", name},           {"address", address}, {"favorite", favorite},
            {"uuid", name + "-uuid"}, {"type", type},       {"local", local}};
}

// Flattens one level for comparison: a separator becomes "-", and the mark is joined to the title,
// "52" and " (DFS)" giving "52 (DFS)". Submenus are not entered.
QStringList titles(const std::vector<MenuItem>& items) {
    QStringList out;
    for (const MenuItem& i : items) out << (i.separator ? QStringLiteral("-") : i.title + i.mark);
    return out;
}

// A device of a family whose driver is not part of this test: only its name, path and readiness matter here.
class PlainDevice final : public PallexCaptureDevice {
public:
    using PallexCaptureDevice::PallexCaptureDevice;
    std::int64_t dataLinkType() const override { return 1; }
    void startCapture() override {}
    void stopCapture() override {}
};

// The description shares the device object, so a later setReady() on the device is seen through
// the description already in devices_. The firmware text is filled in even for a device that is
// not ready.
CaptureDeviceDescription describe(CaptureDeviceFamily family, const QString& name, const QString& path,
                                  bool ready = true, std::vector<std::uint64_t> channels = {}) {
    auto device = std::make_shared<PlainDevice>(name, path);
    device->setReady(ready);
    CaptureDeviceDescription d;
    d.device = device;
    d.family = family;
    d.supportedChannels = std::move(channels);
    d.firmwareVersion = QStringLiteral("2.1");
    return d;
}

class StatusMenuModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences::standard().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        // Deliberately unsorted: 36 comes at 80 MHz before 20 MHz, and 1 and 36 come at two
        // widths. The order and grouping in the menu therefore have to come from the model. There
        // is no 6 GHz channel; the test that needs some adds them.
        adapter_.channels = {ch(1, WiFiBand::Band2GHz),
                             ch(1, WiFiBand::Band2GHz, WiFiWidth::Width40MHz),
                             ch(6, WiFiBand::Band2GHz),
                             ch(36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz),
                             ch(36, WiFiBand::Band5GHz),
                             ch(52, WiFiBand::Band5GHz),
                             ch(100, WiFiBand::Band5GHz, WiFiWidth::Width40MHz)};
        controller_.setWiFiInterface(&adapter_);
        controller_.setCanUseChannelHopping(true);
    }
    void TearDown() override {
        // A test may leave modifiers set and a capture marked as started with no device behind it.
        // Both are undone here, since such a capture would not end by itself.
        controller_.checkModifiers(false, false);
        if (controller_.started()) controller_.abortCapture();
        QCoreApplication::processEvents();
        Preferences::standard().clearOverrides();
    }
    static void set(const char* key, const QVariant& value) {
        Preferences::standard().setOverride(key, value);
    }

    // The lists are read through callbacks when the model asks for them, so a test can change
    // sensors_, wlanpis_ or devices_ and reopen the same menu.
    StatusMenuModel model() {
        return StatusMenuModel(
            controller_, Preferences::standard(),
            {[this] { return sensors_; }, [this] { return wlanpis_; }, [this] { return devices_; }});
    }
    // What the menu shows when it opens.
    static void open(StatusMenuModel& menu) {
        // Validation comes last because it sets the state of the items the first two steps have
        // put in place.
        menu.updateStatusMenu();
        menu.populateSubmenus();
        menu.validateMenu();
    }
    // Finds the first item of that title on the level given. The reference points into the model's
    // items and must not be used after the next open(), which may replace them.
    static const MenuItem& byTitle(const std::vector<MenuItem>& items, const QString& title) {
        for (const MenuItem& i : items) {
            if (i.title == title) return i;
        }
        ADD_FAILURE() << "no item " << title.toStdString();
        // Static, so that the reference returned after a miss stays valid: the test goes on with
        // an empty item and the failure already recorded.
        static const MenuItem none;
        return none;
    }
    // The top-level items after the named outlet, up to the next item with an outlet.
    static QStringList insertedAfter(StatusMenuModel& menu, const QString& outlet) {
        // Items without an outlet name are the ones inserted at run time. A separator is written
        // with its tag, so one tagged 10002 reads "-10002".
        QStringList out;
        bool after = false;
        for (const MenuItem& i : menu.items()) {
            // The three checks depend on their order: stop at the next outlet, then collect, then
            // start. The named outlet itself is thereby left out of the list.
            if (after && !i.outlet.isEmpty()) break;
            if (after) out << (i.separator ? QStringLiteral("-%1").arg(i.tag) : i.title);
            if (i.outlet == outlet) after = true;
        }
        return out;
    }

    QTemporaryDir out_;
    QuietPresenter presenter_;
    CaptureDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    FixedAdapter adapter_;
    // An empty list stands for nothing found, which is how each test begins.
    QList<QVariantMap> sensors_;
    QList<QVariantMap> wlanpis_;
    std::vector<CaptureDeviceDescription> devices_;
};

TEST(StatusItemText, ChannelWidthUploadAndOff) {
    // An upload of -1 means none is running. Off wins over an upload, and a percentage is shown
    // even with both display settings off. "Off" itself needs a reason to appear: with both
    // settings off and no upload the text stays empty. A width without its channel loses the
    // brackets, "80 MHz" instead of "36 (80 MHz)".
    struct Case {
        bool on, showChannel, showWidth;
        int upload;
        const char* expected;
    } cases[] = {
        {true, true, true, -1, "36 (80 MHz)"},
        {true, true, true, 42, "42%"},
        {false, true, true, 42, "Off"},
        {true, false, false, -1, ""},
        {false, false, false, -1, ""},
        {true, false, false, 42, "42%"},
        {true, true, false, -1, "36"},
        {true, false, true, -1, "80 MHz"},
        {false, false, true, -1, "Off"},
        // Only a running upload's percentage replaces the channel: not its start (0) or its end (100).
        {true, true, false, 0, "36"},
        {true, true, false, 100, "36"},
    };
    for (const Case& c : cases) {
        const StatusItemInputs in{c.on, 36, 80, c.showChannel, c.showWidth, c.upload};
        EXPECT_EQ(statusItemText(in), QString::fromLatin1(c.expected))
            << c.on << c.showChannel << c.showWidth << " " << c.upload;
    }
}

TEST_F(StatusMenuModelTest, StatusItemReadsTheInterfaceAndTheDisplayKeys) {
    set(PreferenceKey::DisplayChannel, true);
    set(PreferenceKey::DisplayChannelWidth, true);
    EXPECT_EQ(statusItemText(currentStatusItemInputs(&adapter_, Preferences::standard(), -1)), "36 (80 MHz)");
    // Radio on but tuned to nothing: the text is empty rather than "Off", and an upload's
    // percentage still shows.
    const std::optional<WiFiChannel> tuned = std::exchange(adapter_.current, std::nullopt);
    EXPECT_EQ(statusItemText(currentStatusItemInputs(&adapter_, Preferences::standard(), -1)), "");
    EXPECT_EQ(statusItemText(currentStatusItemInputs(&adapter_, Preferences::standard(), 42)), "42%");
    // Put back first, so that the next case differs from the opening one by the radio alone.
    adapter_.current = tuned;
    adapter_.powered = false;
    EXPECT_EQ(statusItemText(currentStatusItemInputs(&adapter_, Preferences::standard(), -1)), "Off");
    // No interface at all reads the same as one that is switched off.
    EXPECT_EQ(statusItemText(currentStatusItemInputs(nullptr, Preferences::standard(), -1)), "Off");
}

TEST_F(StatusMenuModelTest, StatusLineAndWiFiItemsFollowTheRadio) {
    StatusMenuModel menu = model();
    open(menu);
    EXPECT_EQ(menu.item("statusMenuItem")->title, "Status: Associated");
    EXPECT_EQ(menu.item("statusMenuItem")->image, "wifi");
    EXPECT_EQ(menu.item("captureMenuItem")->title, "Capture on Channel 36 (5 GHz, 80 MHz)");
    EXPECT_FALSE(menu.item("captureMenuItem")->hidden);
    EXPECT_FALSE(menu.item("captureAllSubmenuItem")->hidden);
    // Custom channels go with hopping, as the all-channels captures do.
    EXPECT_FALSE(menu.item("captureCustomMenuItem")->hidden);
    controller_.setCanUseChannelHopping(false);
    // The items keep the state of the last opening, so a change in the controller or the adapter
    // shows after the next one.
    open(menu);
    EXPECT_TRUE(menu.item("captureCustomMenuItem")->hidden);
    EXPECT_TRUE(menu.item("captureAllSubmenuItem")->hidden);
    // Switched on again, or the custom and all-channels items would be hidden below for want of
    // hopping and prove nothing about the radio.
    controller_.setCanUseChannelHopping(true);

    adapter_.associated = false;
    open(menu);
    EXPECT_EQ(menu.item("statusMenuItem")->title, "Status: Not associated");
    // The adapter still reports channel 36 here, so it is the association, not the tuned channel,
    // that decides whether this item shows.
    EXPECT_TRUE(menu.item("captureMenuItem")->hidden);

    adapter_.powered = false;
    open(menu);
    EXPECT_EQ(menu.item("statusMenuItem")->title, "Status: Off");
    EXPECT_EQ(menu.item("statusMenuItem")->image, "wifi.slash");
    // The separators are in the list too: left visible, they would stand next to each other with
    // nothing between them.
    for (const char* name :
         {"captureMenuItem", "captureOther2GHzSubmenuItem", "captureOther5GHzSubmenuItem",
          "captureOther6GHzSubmenuItem", "captureAllSubmenuItem", "uploadCaptureSubmenuMenuItem",
          "sepMenuItem2", "sepMenuItem3", "sepMenuItem4", "captureCustomMenuItem"}) {
        EXPECT_TRUE(menu.item(name)->hidden) << name;
    }
    EXPECT_FALSE(menu.item("statusMenuItem")->enabled);  // a status line, not a command
    EXPECT_FALSE(menu.item("runScriptMenuItem")->hidden) << "a saved capture needs no radio";
}

TEST_F(StatusMenuModelTest, ModifierItemsApplyToTheNextCaptureCommandOnly) {
    StatusMenuModel menu = model();
    set(PreferenceKey::LaunchInApplication, false);
    open(menu);
    // Both references stay in use to the end of the test, which works because validateMenu() and
    // toggleModifier() change the items in place. A further open() could leave them dangling.
    MenuItem& stream = *menu.item("streamToWiresharkMenuItem");
    MenuItem& ignore = *menu.item("ignoreLimitsMenuItem");
    EXPECT_FALSE(stream.enabled) << "no analyser to stream into";
    EXPECT_TRUE(ignore.enabled);
    set(PreferenceKey::LaunchInApplicationBundleIdentifier, "org.wireshark.Wireshark");
    menu.validateMenu();
    // The preference to launch is still off; naming the application is enough to enable the item.
    EXPECT_TRUE(stream.enabled);
    EXPECT_FALSE(stream.checked);
    EXPECT_FALSE(ignore.checked);

    // The expected option is altHeld != streamSet: Alt with the item toggled gives true != true,
    // so false. The expected shift is ignoreSet or shiftHeld: in the last row both are set and it
    // stays true, where a second inversion would have cleared it.
    struct Case {
        bool launchPreference, streamSet, ignoreSet, altHeld, shiftHeld;
        bool option, shift;  // what the capture command is given: option inverts the preference
    } cases[] = {
        {false, false, false, false, false, false, false}, {false, true, false, false, false, true, false},
        {true, true, false, false, false, true, false},  // the item shows the preference: unticking inverts
        {false, true, true, true, false, false, true},   // Alt held as well: two inversions
        {false, false, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        set(PreferenceKey::LaunchInApplication, c.launchPreference);
        // Brings the tick back in line with the preference just set, the state from which the
        // toggles below start.
        menu.validateMenu();
        EXPECT_EQ(stream.checked, c.launchPreference);
        if (c.streamSet) menu.toggleModifier(MenuAction::onToggleStreamToWireshark);
        if (c.ignoreSet) menu.toggleModifier(MenuAction::onToggleIgnoreLimits);
        // With the preference on, toggling removes the tick; with it off, toggling adds one. The
        // tick shows what the next capture will do, not whether the item was touched.
        EXPECT_EQ(stream.checked, c.launchPreference != c.streamSet);
        EXPECT_EQ(ignore.checked, c.ignoreSet);
        bool option = c.altHeld;
        bool shift = c.shiftHeld;
        // Both arguments go in as the keys held and come out combined with the toggled items; the
        // call also uses those toggles up.
        menu.takeModifiers(option, shift);
        EXPECT_EQ(option, c.option) << c.launchPreference << c.streamSet << c.altHeld;
        EXPECT_EQ(shift, c.shift);
        // Taken by that capture: the next one is plain again.
        EXPECT_EQ(stream.checked, c.launchPreference);
        EXPECT_FALSE(ignore.checked);
    }
}

TEST_F(StatusMenuModelTest, CheckForUpdatesOnlyWithAFeed) {
    StatusMenuModel menu = model();
    set(PreferenceKey::UpdateFeedURL, "");
    open(menu);
    // An empty address counts as no feed, just as a missing one would.
    EXPECT_TRUE(menu.item("checkForUpdatesMenuItem")->hidden);
    set(PreferenceKey::UpdateFeedURL, "https://updates.example.org/pallex/appcast.xml");
    open(menu);
    EXPECT_FALSE(menu.item("checkForUpdatesMenuItem")->hidden);
    EXPECT_TRUE(menu.item("checkForUpdatesMenuItem")->enabled);
}

TEST_F(StatusMenuModelTest, ChannelSubmenusSplitByWidthWithMarks) {
    StatusMenuModel menu = model();
    open(menu);
    // 2.4 GHz is not split: one list, headed per width, where a channel offered at two widths is listed
    // twice.
    const std::vector<MenuItem>& two = menu.item("captureOther2GHzSubmenuItem")->submenu;
    // Positions 0 and 3 are the headings that the loop below picks out; channel 1 stands under
    // both.
    EXPECT_EQ(titles(two), QStringList({"20 MHz", "1", "6", "40 MHz", "1"}));
    for (std::size_t k : {0u, 3u}) {
        EXPECT_TRUE(two[k].sectionHeader);
        EXPECT_FALSE(two[k].enabled) << "a heading is never chosen";
    }
    EXPECT_FALSE(two[1].sectionHeader);
    const std::vector<MenuItem>& five = menu.item("captureOther5GHzSubmenuItem")->submenu;
    // An ASSERT, since the lines below index into the list and would read past its end if a width
    // were missing.
    ASSERT_EQ(titles(five), QStringList({"20 MHz", "40 MHz", "80 MHz"}));
    EXPECT_EQ(five[0].tag, 1);
    EXPECT_EQ(five[2].tag, 3);
    EXPECT_EQ(titles(five[0].submenu), QStringList({"36", "52 (DFS)"}));
    // The mark is held apart from the title, so the item's title is still the plain "52".
    EXPECT_EQ(five[0].submenu[1].mark, " (DFS)");
    EXPECT_EQ(titles(five[1].submenu), QStringList({"100 (DFS)"}));
    const MenuItem& item80 = five[2].submenu.at(0);
    EXPECT_EQ(item80.action, MenuAction::onCaptureOther);
    // The item carries the whole channel with its width. The number alone would not do, as 36 is
    // also offered at 20 MHz.
    EXPECT_EQ(std::get<WiFiChannel>(item80.representedObject),
              ch(36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz));
}

TEST_F(StatusMenuModelTest, WithoutSixGHzTheSixGHzItemsAreHidden) {
    const char* sixGHzItems[] = {"captureOther6GHzSubmenuItem", "captureAll2GHz5GHz6GHzMenuItem",
                                 "captureAll2GHz6GHzMenuItem",  "captureAll5GHz6GHzMenuItem",
                                 "captureAll6GHzMenuItem",      "captureAll6GHzPSCMenuItem"};
    StatusMenuModel menu = model();
    open(menu);
    for (const char* name : sixGHzItems) EXPECT_TRUE(menu.item(name)->hidden) << name;
    // Stays visible without 6 GHz, so the items are hidden by the bands they cover and not as a
    // group.
    EXPECT_FALSE(menu.item("captureAll5GHzMenuItem")->hidden);

    adapter_.channels.push_back(ch(5, WiFiBand::Band6GHz));
    adapter_.channels.push_back(ch(9, WiFiBand::Band6GHz));
    open(menu);
    for (const char* name : sixGHzItems) EXPECT_FALSE(menu.item(name)->hidden) << name;
    // The first entry is the 20 MHz list, the width both added channels have. 5 belongs to the
    // series 5, 21, 37 and on in steps of 16 that gets the mark; 9 falls between.
    EXPECT_EQ(titles(menu.item("captureOther6GHzSubmenuItem")->submenu.at(0).submenu),
              QStringList({"5 (PSC)", "9"}));
}

TEST_F(StatusMenuModelTest, FiveFavouritesInTheMenuTheRestUnderMoreSensors) {
    // Six favourites, one more than fits in the menu. They share one address, so nothing here may
    // tell them apart by it; the second is the local one and gets a different image.
    for (int k = 1; k <= 6; ++k)
        sensors_ << sensor(QStringLiteral("Fav %1").arg(k), "10.0.0.1", true, "generic", k == 2);
    // Lands between Fav 3 and Fav 4, so the limit of five has to count favourites and not
    // positions in the list.
    sensors_.insert(3, sensor("Plain", "10.0.0.9", false));
    StatusMenuModel menu = model();
    // Opened twice, because items inserted by the first opening must be replaced and not doubled.
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        open(menu);
        EXPECT_EQ(insertedAfter(menu, "remoteCaptureSubmenuMenuItem"),
                  QStringList({"Fav 1", "Fav 2", "Fav 3", "Fav 4", "Fav 5", "More Sensors"}));
    }
    const MenuItem& more = byTitle(menu.items(), "More Sensors");
    EXPECT_EQ(more.tag, kMoreSensorsTag);
    EXPECT_EQ(titles(more.submenu), QStringList({"Fav 6"}));
    EXPECT_EQ(byTitle(menu.items(), "Fav 2").image, "lan.cube.fill");
    const MenuItem& fav1 = byTitle(menu.items(), "Fav 1");
    EXPECT_EQ(fav1.image, "cube.fill");
    EXPECT_EQ(fav1.toolTip, "10.0.0.1");
    EXPECT_EQ(fav1.action, MenuAction::onSensorCapture);
    EXPECT_EQ(fav1.sensor()->value("uuid"), "Fav 1-uuid");
    // The sensor that is no favourite is listed here, followed by the separator and the command
    // that stays whatever the list holds.
    EXPECT_EQ(titles(menu.item("remoteCaptureSubmenuMenuItem")->submenu),
              QStringList({"Plain", "-", "Manage Sensors\u2026"}));
    EXPECT_TRUE(menu.item("multiSensorCaptureSubmenuMenuItem")->enabled);

    sensors_.clear();
    open(menu);
    EXPECT_TRUE(insertedAfter(menu, "remoteCaptureSubmenuMenuItem").isEmpty());
    EXPECT_FALSE(menu.item("multiSensorCaptureSubmenuMenuItem")->enabled);  // no sensor to capture from
}

TEST_F(StatusMenuModelTest, WLANPisSharingANameAreToldApartByAddress) {
    wlanpis_ << sensor("WLAN Pi", "wlanpi-1a2b.local", false, "wlanpi")
             << sensor("WLAN Pi", "wlanpi-3c4d.local", false, "wlanpi")
             << sensor("Lab Pi", "198.18.0.2", false, "wlanpi");
    // The key is removed altogether rather than left empty; the item still appears, with nothing
    // but the ellipsis as its title.
    QVariantMap unnamed = sensor("", "wlanpi-ffff.local", false, "wlanpi");
    unnamed.remove("name");
    wlanpis_ << unnamed;
    StatusMenuModel menu = model();
    open(menu);
    // The addition comes from the host name: "wlanpi-1a2b.local" gives "(1a2b)". "Lab Pi" shares
    // its name with no other and goes without.
    EXPECT_EQ(insertedAfter(menu, "otherDevicesMenuItem"),
              QStringList({"WLAN Pi (1a2b)\u2026", "WLAN Pi (3c4d)\u2026", "Lab Pi\u2026", "\u2026"}));
    const MenuItem& first = byTitle(menu.items(), "WLAN Pi (1a2b)\u2026");
    EXPECT_EQ(first.image, "wlanpi.fill");
    EXPECT_EQ(first.toolTip, "wlanpi-1a2b.local");
    EXPECT_FALSE(menu.item("sepMenuItem5")->hidden);

    wlanpis_.clear();
    open(menu);
    EXPECT_TRUE(insertedAfter(menu, "otherDevicesMenuItem").isEmpty());
    EXPECT_TRUE(menu.item("sepMenuItem5")->hidden);
}

TEST_F(StatusMenuModelTest, DeviceGroupsInOrderWithSeparatorsAndTitles) {
    auto zigbee = std::make_shared<ScriptedCaptureDevice>(QStringLiteral("Stick"));
    zigbee->setReady(true);
    // Listed in the reverse of the order the menu shows, so the order of the groups cannot come
    // from the order in which devices were found.
    devices_ = {describe(CaptureDeviceFamily::WiFiCoconut, "Coconut", "usb-1", true, {1, 6}),
                *describeCaptureDevice(zigbee),
                describe(CaptureDeviceFamily::iOS, "iPhone", "00008101-AAAA1111"),
                describe(CaptureDeviceFamily::iOS, "iPhone", "00008101-BBBB2222"),
                describe(CaptureDeviceFamily::Clip, "Clip", "CLIP0001234"),
                describe(CaptureDeviceFamily::Nomad, "Nomad", "N-0001"),
                describe(CaptureDeviceFamily::Nomad, "Nomad", "N-0002")};
    StatusMenuModel menu = model();
    open(menu);
    // Devices of equal name are told apart by the end of their path: "00008101-AAAA1111" gives
    // "iPhone-1111" and "N-0001" gives "Nomad-0001". A tagged separator precedes each group but
    // the first, and devices of one group have none between them.
    EXPECT_EQ(insertedAfter(menu, "otherDevicesMenuItem"),
              QStringList({"Clip\u2026", "-10002", "Nomad-0001\u2026", "Nomad-0002\u2026", "-10003",
                           "Capture iPhone-1111 Packet Trace", "Capture iPhone-2222 Packet Trace", "-10004",
                           "Capture Zigbee (Stick)", "-10005", "Capture Coconut\u2026"}));
    EXPECT_EQ(byTitle(menu.items(), "Clip\u2026").toolTip, "Clip (2.1)");
    EXPECT_EQ(byTitle(menu.items(), "Capture iPhone-1111 Packet Trace").toolTip, "UUID: 00008101-AAAA1111");

    const MenuItem& stick = byTitle(menu.items(), "Capture Zigbee (Stick)");
    // One heading and sixteen channels, 11 to 26.
    ASSERT_EQ(stick.submenu.size(), 17u);
    EXPECT_EQ(stick.submenu[0].title, "Channel");
    EXPECT_FALSE(stick.submenu[0].enabled);
    EXPECT_EQ(stick.submenu[1].title, "11");
    EXPECT_EQ(stick.submenu[1].tag, 11);
    EXPECT_TRUE(stick.submenu[1].enabled);
    // The same object, not a copy: a channel chosen here has to start the device that was found.
    EXPECT_EQ(stick.submenu[1].device()->get(), zigbee.get());

    const MenuItem& coconut = byTitle(menu.items(), "Capture Coconut\u2026");
    EXPECT_EQ(titles(coconut.submenu), QStringList({"All Channels", "-", "Channel 1", "Channel 6"}));
    // Position 3, after "All Channels", the separator and channel 1; the tag holds the channel
    // number, not the position.
    EXPECT_EQ(coconut.submenu[3].tag, 6);
    EXPECT_TRUE(coconut.submenu[0].tagIsChannel);

    // Rebuilding replaces the inserted items rather than adding to them.
    devices_.resize(1);
    open(menu);
    EXPECT_EQ(insertedAfter(menu, "otherDevicesMenuItem"), QStringList({"Capture Coconut\u2026"}));
}

TEST_F(StatusMenuModelTest, ADeviceNotReadyIsDisabledAndMarkedOnce) {
    devices_ = {describe(CaptureDeviceFamily::Clip, "Clip", "CLIP0001234", false)};
    StatusMenuModel menu = model();
    open(menu);
    // Four validations with the one in open(): a mark added on each would pile up in the title.
    for (int opened = 0; opened < 3; ++opened) menu.validateMenu();
    // Looked up by its device, because the title is what is being tested.
    const MenuItem& clip = *std::find_if(menu.items().begin(), menu.items().end(),
                                         [](const MenuItem& i) { return i.device() != nullptr; });
    EXPECT_EQ(clip.title, "Clip\u2026 (Not Ready)");
    EXPECT_FALSE(clip.enabled);
    EXPECT_TRUE(clip.toolTip.isEmpty());  // no firmware to tell before it is ready

    // Ready now: the next rebuild drops the mark.
    (*clip.device())->setReady(true);
    open(menu);
    EXPECT_EQ(insertedAfter(menu, "otherDevicesMenuItem"), QStringList({"Clip\u2026"}));
}

TEST_F(StatusMenuModelTest, DuringACaptureCommandsAreDisabledAndStopIsShown) {
    sensors_ << sensor("Fav", "10.0.0.1", true) << sensor("Plain", "10.0.0.2", false);
    devices_ = {describe(CaptureDeviceFamily::Clip, "Clip", "CLIP0001234")};
    set(PreferenceKey::CloudSharkApplianceAPIToken, "token");
    set(PreferenceKey::AristaPacketsEmail, "me@example.org");
    set(PreferenceKey::AristaPacketsAPIKey, "key");
    StatusMenuModel menu = model();
    open(menu);
    EXPECT_TRUE(menu.item("stopCaptureMenuItem")->hidden);
    EXPECT_TRUE(menu.item("captureMenuItem")->enabled);
    const auto& upload = menu.item("uploadCaptureSubmenuMenuItem")->submenu;
    EXPECT_TRUE(byTitle(upload, "Upload to CloudShark\u2026").enabled);
    EXPECT_TRUE(byTitle(upload, "Upload to Arista Packets\u2026").enabled);

    // The modifiers come first, as they settle what kind of capture the next call marks as
    // started. No device is involved: the flags are all the validation needs here.
    controller_.checkModifiers(false, false);
    controller_.resetCaptureFlags();  // a capture has started
    menu.validateMenu();
    EXPECT_FALSE(menu.item("stopCaptureMenuItem")->hidden);
    EXPECT_TRUE(menu.item("stopCaptureMenuItem")->enabled);
    // Pointers into the model's items, good as long as the menu is not rebuilt; from here on it is
    // just validated.
    std::vector<const MenuItem*> commands;
    // A std::function, since a lambda cannot call itself by name otherwise. It walks through all
    // levels and leaves out items without an action, such as headings.
    std::function<void(const std::vector<MenuItem>&)> collect = [&](const std::vector<MenuItem>& items) {
        for (const MenuItem& i : items) {
            if (i.action != MenuAction::None) commands.push_back(&i);
            collect(i.submenu);
        }
    };
    collect(menu.items());
    for (const MenuItem* i : commands) {
        // Checked in both directions: a command in this list must stay enabled, and any other must
        // be disabled, hidden ones included.
        const bool alwaysOn = i->action == MenuAction::onStopCapture || i->action == MenuAction::onAbout ||
                              i->action == MenuAction::onHelpReleaseNotes ||
                              i->action == MenuAction::onHelpReportAnIssue ||
                              i->action == MenuAction::onRunScriptOnCapture ||  // works on a saved file
                              i->action == MenuAction::onCheckForUpdates ||
                              i->action == MenuAction::onQuit;  // stops and delivers, then quits
        EXPECT_EQ(i->enabled, alwaysOn) << i->title.toStdString();
    }
    EXPECT_FALSE(menu.item("settingsMenuItem")->enabled);
    EXPECT_TRUE(menu.item("quitMenuItem")->enabled);
    EXPECT_FALSE(byTitle(menu.items(), "Fav").enabled);
    EXPECT_FALSE(byTitle(menu.items(), "Clip\u2026").enabled);
    // An item that just opens a submenu may have no action and then escapes the loop above, so it
    // is checked by name.
    EXPECT_FALSE(menu.item("multiSensorCaptureSubmenuMenuItem")->enabled);
    EXPECT_FALSE(menu.item("captureMenuItem")->enabled);

    // A live capture into the analyser is stopped from the analyser: no Stop item.
    set(PreferenceKey::LaunchInApplicationBundleIdentifier, "org.wireshark.Wireshark");
    // The first argument is the option modifier, which turns this capture into a live one now that
    // an analyser is named. As before, it has to be set ahead of the flags.
    controller_.checkModifiers(true, false);
    controller_.resetCaptureFlags();  // a live capture has started
    menu.validateMenu();
    EXPECT_TRUE(menu.item("stopCaptureMenuItem")->hidden);
}

TEST_F(StatusMenuModelTest, UploadCommandsNeedTheirServiceConfigured) {
    set(PreferenceKey::CloudSharkApplianceURL, "");
    set(PreferenceKey::CloudSharkApplianceAPIToken, "token");
    set(PreferenceKey::AristaPacketsEmail, "me@example.org");
    StatusMenuModel menu = model();
    open(menu);
    const auto& upload = menu.item("uploadCaptureSubmenuMenuItem")->submenu;
    // Both services are half configured: this one has a token but no address, the other an e-mail
    // but no key. One setting alone must not enable an upload.
    EXPECT_FALSE(byTitle(upload, "Upload to CloudShark\u2026").enabled);
    EXPECT_FALSE(byTitle(upload, "Upload to Arista Packets\u2026").enabled);
    // Stays available, since it is the way to fill in what is missing.
    EXPECT_TRUE(byTitle(upload, "Configure Services\u2026").enabled);
}

}  // namespace
}  // namespace pallex::test
