// The Advanced settings pane: U-NII sub-band boxes from the interface's channels, their preferences both
// ways, and the dwell-time rule. Test main thread (offscreen QApplication).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <limits>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "settings/FixedChannelsInterface.h"
#include "settings/ui/AdvancedSettingsViewController.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;
using test::FixedChannelsInterface;

// The values run from 0 to 8 without a gap and serve as the tags by which the pane finds a
// sub-band's box and label. The order is therefore part of the test, and a loop can count through
// it.
enum Tag { UNII1, UNII2, UNII2e, UNII3, UNII4, UNII5, UNII6, UNII7, UNII8 };

class AdvancedPaneTest : public ::testing::Test {
protected:
    // dir_ is declared ahead of preferences_ and so is ready when its path is needed here.
    AdvancedPaneTest() : preferences_(dir_.filePath(QStringLiteral("pallex.conf"))) {
        // Supplies the values read while nothing is stored: the sub-bands switched on and a dwell
        // time of 250. The tests start from these.
        preferences_.registerDefaults(MachineDefaults{.desktopFolder = dir_.path(),
                                                      .defaultPcapViewerPath = std::nullopt,
                                                      .wiresharkInstalled = false});
    }

    // The pane asks for its interface through a callback, so nullptr stands for a machine without
    // one. The interface is not owned and has to outlive the controller. The window is made active
    // because the dwell-time field needs real keyboard focus.
    std::unique_ptr<AdvancedSettingsViewController> pane(WiFiInterface* interface) {
        auto controller =
            std::make_unique<AdvancedSettingsViewController>(preferences_, [interface] { return interface; });
        controller->show();
        controller->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(controller.get()));
        return controller;
    }

    QTemporaryDir dir_;
    Preferences preferences_;
};

// A 2.4/5 GHz adapter: 20 MHz entries plus the 40 and 80 MHz entries adapters also report.
FixedChannelsInterface dualBandAdapter() {
    std::vector<WiFiChannel> channels;
    for (int n : {1, 6, 11}) channels.push_back({n, WiFiBand::Band2GHz, WiFiWidth::Width20MHz});
    // Includes both ends of each 5 GHz sub-band: 36 and 48, 52 and 64, 100 and 144, 149 and 165,
    // 169 and 177. A limit that is off by one channel would move a number into another label or
    // drop it.
    for (int n : {36, 40, 44, 48, 52, 64, 100, 144, 149, 165, 169, 173, 177}) {
        channels.push_back({n, WiFiBand::Band5GHz, WiFiWidth::Width20MHz});
    }
    // These repeat numbers already listed at 20 MHz. If widths were not filtered, 36 would appear
    // three times in its label and 149 twice.
    channels.push_back({36, WiFiBand::Band5GHz, WiFiWidth::Width40MHz});
    channels.push_back({36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz});
    channels.push_back({149, WiFiBand::Band5GHz, WiFiWidth::Width80MHz});
    return FixedChannelsInterface(std::move(channels));
}

TEST_F(AdvancedPaneTest, ListsEachSubBandsTwentyMegahertzChannelsAndDisablesTheEmptyOnes) {
    FixedChannelsInterface adapter = dualBandAdapter();
    auto controller = pane(&adapter);
    const struct {
        Tag tag;
        const char* label;
    } listed[] = {
        {UNII1, "36, 40, 44, 48"}, {UNII2, "52, 64"},        {UNII2e, "100, 144"},
        {UNII3, "149, 165"},       {UNII4, "169, 173, 177"},
    };
    for (const auto& c : listed) {
        EXPECT_TRUE(controller->bandBox(c.tag)->isEnabled()) << c.label;
        EXPECT_TRUE(controller->bandBox(c.tag)->isChecked()) << c.label;
        EXPECT_TRUE(controller->bandLabel(c.tag)->isVisible()) << c.label;
        EXPECT_EQ(controller->bandLabel(c.tag)->text(), QString::fromLatin1(c.label));
    }
    // No 6 GHz: UNII-5 to UNII-8 unchecked, disabled and without channels, whatever the preferences say.
    for (Tag tag : {UNII5, UNII6, UNII7, UNII8}) {
        // The box is cleared because the sub-band has no channels, although its preference is on.
        EXPECT_FALSE(controller->bandBox(tag)->isEnabled()) << tag;
        EXPECT_FALSE(controller->bandBox(tag)->isChecked()) << tag;
        EXPECT_FALSE(controller->bandLabel(tag)->isVisible()) << tag;
    }
    // Clearing the box from code must not be taken for a click and written back, or a 6 GHz
    // adapter used later would find the sub-band switched off.
    EXPECT_TRUE(preferences_.boolForKey(Key::CaptureUNII5)) << "showing the pane changes no preference";

    // No interface at all: every box disabled.
    auto none = pane(nullptr);
    for (int tag = UNII1; tag <= UNII8; ++tag) EXPECT_FALSE(none->bandBox(tag)->isEnabled()) << tag;
}

TEST_F(AdvancedPaneTest, SortsSixGigahertzChannelsByNumberWithinTheirBand) {
    std::vector<WiFiChannel> channels;
    // Neighbours on each side of the limits: 93 and 97, 113 and 117, 181 and 185 fall into
    // different sub-bands.
    for (int n : {1, 5, 93, 97, 113, 117, 181, 185, 233})
        channels.push_back({n, WiFiBand::Band6GHz, WiFiWidth::Width20MHz});
    // Another width of a channel already in the list; UNII-6 must still read "97, 113".
    channels.push_back({97, WiFiBand::Band6GHz, WiFiWidth::Width160MHz});
    FixedChannelsInterface adapter(std::move(channels));
    auto controller = pane(&adapter);
    EXPECT_EQ(controller->bandLabel(UNII5)->text(), QStringLiteral("1, 5, 93"));
    EXPECT_EQ(controller->bandLabel(UNII6)->text(), QStringLiteral("97, 113"));
    EXPECT_EQ(controller->bandLabel(UNII7)->text(), QStringLiteral("117, 181"));
    EXPECT_EQ(controller->bandLabel(UNII8)->text(), QStringLiteral("185, 233"));
    // 6 GHz channel 36 is not 5 GHz channel 36.
    EXPECT_FALSE(controller->bandBox(UNII1)->isEnabled());
}

TEST_F(AdvancedPaneTest, BandBoxesAndTheirPreferencesFollowEachOther) {
    FixedChannelsInterface adapter = dualBandAdapter();
    auto controller = pane(&adapter);
    // From box to preference: the click clears a ticked box, and the other sub-bands keep their
    // value.
    QTest::mouseClick(controller->bandBox(UNII2e), Qt::LeftButton);
    EXPECT_FALSE(preferences_.boolForKey(Key::CaptureUNII2e));
    EXPECT_TRUE(preferences_.boolForKey(Key::CaptureUNII1));

    // The other way round: the open pane follows a preference changed elsewhere.
    preferences_.setBool(Key::CaptureUNII3, false);
    EXPECT_FALSE(controller->bandBox(UNII3)->isChecked());
    // Switched off and on again so that the pane is notified of a change to true, which would tick
    // the box if the missing channels were not considered.
    preferences_.setBool(Key::CaptureUNII6, false);
    preferences_.setBool(Key::CaptureUNII6, true);
    EXPECT_FALSE(controller->bandBox(UNII6)->isChecked()) << "a sub-band without channels stays cleared";
}

TEST_F(AdvancedPaneTest, DwellTimeIsAtLeastOneHundredMilliseconds) {
    FixedChannelsInterface adapter = dualBandAdapter();
    auto controller = pane(&adapter);
    EXPECT_EQ(controller->dwellTimeField()->text(), QStringLiteral("250"));
    // Values below 100 are raised to 100, and empty text counts as such; 100 and 101 show that the
    // limit itself is allowed and nothing above it is rounded. The run of nines does not fit into
    // 64 bits and ends at the largest value instead of wrapping round or falling back to 100.
    const struct {
        const char* typed;
        qint64 stored;
    } cases[] = {{"50", 100},
                 {"250", 250},
                 {"", 100},
                 {"0", 100},
                 {"100", 100},
                 {"101", 101},
                 {"99999999999999999999999", std::numeric_limits<qint64>::max()}};
    for (const auto& c : cases) {
        // The focus is set anew for each case, since Return gave it up in the one before.
        controller->dwellTimeField()->setFocus();
        controller->dwellTimeField()->setText(QString::fromLatin1(c.typed));
        QTest::keyClick(controller->dwellTimeField(), Qt::Key_Return);
        EXPECT_EQ(preferences_.integerForKey(Key::DwellTime), c.stored) << c.typed;
        // The field shows the corrected number, not what was typed: "50" becomes "100".
        EXPECT_EQ(controller->dwellTimeField()->text(), QString::number(c.stored)) << c.typed;
        EXPECT_FALSE(controller->dwellTimeField()->hasFocus()) << "Return gives up the focus";
    }
    // Leaving the window commits what was typed.
    controller->dwellTimeField()->setText(QStringLiteral("7"));
    // No Return was pressed. The stored value was still the maximum from the last case, so the 100
    // below can only come from committing the "7".
    controller->windowDidResignKey();
    EXPECT_EQ(preferences_.integerForKey(Key::DwellTime), 100);

    // A change from outside replaces the text in the field as well.
    preferences_.setInteger(Key::DwellTime, 400);
    EXPECT_EQ(controller->dwellTimeField()->text(), QStringLiteral("400"));
}

}  // namespace
}  // namespace pallex
