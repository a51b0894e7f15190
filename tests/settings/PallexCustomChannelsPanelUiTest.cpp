// The custom channels panel on the offscreen platform: boxes enabled by the interface's channels, the saved
// choice, the four buttons and what is stored. Test main thread.
#include "settings/ui/PallexCustomChannelsPanel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr WiFiBand b2 = WiFiBand::Band2GHz;
constexpr WiFiBand b5 = WiFiBand::Band5GHz;
constexpr WiFiBand b6 = WiFiBand::Band6GHz;
constexpr WiFiWidth w20 = WiFiWidth::Width20MHz;

// Reads the preferences rather than the panel, so a test can compare what was stored with what the
// panel returns.
std::vector<std::int64_t> storedList(const Preferences& prefs) {
    std::vector<std::int64_t> numbers;
    for (const QVariant& value : prefs.arrayForKey(Key::CustomChannelList))
        numbers.push_back(value.toLongLong());
    return numbers;
}

// Tests call save() before open(), so the panel finds the earlier choice when it is built. The
// panel is handed prefs_ from the fixture and is dropped within the test body, before the fixture
// goes.
class PallexCustomChannelsPanelUiTest : public ::testing::Test {
protected:
    PallexCustomChannelsPanelUiTest() {
        prefs_.registerDefaults(MachineDefaults{"/home/ada/Desktop", std::nullopt, false});
    }

    // The list holds bare channel numbers without a band, so one saved number stands for its box
    // in every band that has it.
    void save(const QVariantList& channels) { prefs_.setObject(Key::CustomChannelList, channels); }

    std::unique_ptr<PallexCustomChannelsPanel> open(const std::vector<WiFiChannel>& supported) {
        auto panel = std::make_unique<PallexCustomChannelsPanel>(supported, prefs_);
        panel->show();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }

    // The box of a channel number in a band.
    static QCheckBox* box(const PallexCustomChannelsPanel& panel, WiFiBand band, int number) {
        // Boxes are found by object name, made of the band's enum value and the number, because
        // the number alone is not unique: channel 1 exists at 2.4 and at 6 GHz. A miss fails the
        // test and returns null.
        auto* found = panel.findChild<QCheckBox*>(
            QStringLiteral("channel-%1-%2").arg(static_cast<int>(band)).arg(number));
        EXPECT_NE(found, nullptr) << "no box for " << number << " in band " << static_cast<int>(band);
        return found;
    }

    // A click on the box's indicator, where the user aims (the box may be wider than its label).
    static void clickBox(QCheckBox* b) {
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
    }

    // Tags come in the order of items(), band after band, so a number can appear twice, once for
    // each band.
    static std::vector<std::int64_t> enabledTags(const PallexCustomChannelsPanel& panel) {
        std::vector<std::int64_t> tags;
        for (const QCheckBox* b : panel.items()) {
            if (b->isEnabled()) tags.push_back(PallexCustomChannelsPanel::tagOf(b));
        }
        return tags;
    }

    QTemporaryDir dir_;
    Preferences prefs_{dir_.filePath("pallex.conf")};
};

TEST_F(PallexCustomChannelsPanelUiTest, BoxesCoverEveryBandInOrderWithChannelTags) {
    auto panel = open({});
    EXPECT_EQ(panel->windowTitle(), "Custom Channel Capture");
    const QList<QCheckBox*>& items = panel->items();
    // The bands follow one another: rows 0 to 13 are 2.4 GHz, 14 to 41 are 5 GHz and 42 to 100 are
    // 6 GHz. An ASSERT, because the fixed rows below must exist.
    ASSERT_EQ(items.size(), 14 + 28 + 59);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items.front()), 1);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items[13]), 14);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items[14]), 36);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items[41]), 177);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items[42]), 1);
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(items.back()), 233);
    for (const QCheckBox* b : items) EXPECT_GT(PallexCustomChannelsPanel::tagOf(b), 0);
    // A box without a tag reads as 0, which is why the tag of a real channel must be above 0.
    const QCheckBox stray;
    EXPECT_EQ(PallexCustomChannelsPanel::tagOf(&stray), 0);

    // Without an interface nothing can be ticked, and there is nothing to confirm.
    EXPECT_THAT(enabledTags(*panel), IsEmpty());
    EXPECT_FALSE(panel->firstButton()->isEnabled());
}

TEST_F(PallexCustomChannelsPanelUiTest, SupportedNumbersEnableTheirBoxesInEveryBand) {
    // Width plays no part: channel 6 is listed twice and enables its box once, and 36 is enabled
    // although only 80 MHz is reported.
    auto panel = open({{6, b2, w20},
                       {6, b2, WiFiWidth::Width40MHz},
                       {36, b5, WiFiWidth::Width80MHz},
                       {37, b6, w20},
                       {149, b6, w20},
                       {1, b6, w20}});
    // 6 GHz channel 1 also enables 2.4 GHz box 1, and 6 GHz 149 the 5 GHz box 149.
    EXPECT_THAT(enabledTags(*panel), ElementsAre(1, 6, 36, 149, 1, 37, 149));
    EXPECT_TRUE(box(*panel, b2, 1)->isEnabled());
    EXPECT_FALSE(box(*panel, b6, 5)->isEnabled());
}

TEST_F(PallexCustomChannelsPanelUiTest, SavedUnsupportedChannelShowsTickedButIsNotReturned) {
    save({36, 52, 165});
    // Three cases at once: 36 and 165 are saved and supported, 52 is saved only, and 44 is
    // supported only.
    auto panel = open({{36, b5, w20}, {165, b5, w20}, {44, b5, w20}});
    EXPECT_TRUE(box(*panel, b5, 36)->isChecked());
    EXPECT_TRUE(box(*panel, b5, 52)->isChecked());
    EXPECT_FALSE(box(*panel, b5, 52)->isEnabled());
    EXPECT_FALSE(box(*panel, b5, 44)->isChecked());
    ASSERT_TRUE(panel->firstButton()->isEnabled());

    QTest::mouseClick(panel->firstButton(), Qt::LeftButton);
    EXPECT_THAT(panel->customChannels(), Optional(ElementsAre(36, 165)));
    // Confirming overwrites the saved list, so 52 is gone from the preferences too and would not
    // be ticked next time.
    EXPECT_THAT(storedList(prefs_), ElementsAre(36, 165));
    EXPECT_EQ(panel->result(), 1);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(PallexCustomChannelsPanelUiTest, OnlyUnsupportedSavedChannelsConfirmAnEmptyList) {
    save({52, 56});
    auto panel = open({{36, b5, w20}});
    // The saved ticks on 52 and 56 make the panel confirmable on opening, although both boxes are
    // disabled.
    EXPECT_TRUE(panel->firstButton()->isEnabled());
    panel->firstButton()->click();
    // An empty list means confirmed with nothing usable; a cancelled panel gives nullopt instead.
    // The stored list becomes empty as well, but its key is kept.
    EXPECT_THAT(panel->customChannels(), Optional(IsEmpty()));
    EXPECT_TRUE(prefs_.hasStoredValue(Key::CustomChannelList));
    EXPECT_THAT(storedList(prefs_), IsEmpty());
}

TEST_F(PallexCustomChannelsPanelUiTest, TickingABoxEnablesConfirmAndItsTwinsFollow) {
    auto panel = open({{1, b2, w20}, {1, b6, w20}, {11, b2, w20}});
    ASSERT_FALSE(panel->firstButton()->isEnabled());

    clickBox(box(*panel, b2, 1));
    EXPECT_TRUE(panel->firstButton()->isEnabled());
    // Only numbers are stored, so the two boxes of channel 1 have to agree; a click on either one
    // changes both.
    EXPECT_TRUE(box(*panel, b6, 1)->isChecked());
    clickBox(box(*panel, b6, 1));
    EXPECT_FALSE(box(*panel, b2, 1)->isChecked());
    // Unticking the pair leaves no box ticked, which disables the confirm button again.
    EXPECT_FALSE(panel->firstButton()->isEnabled());

    clickBox(box(*panel, b6, 1));
    clickBox(box(*panel, b2, 11));
    panel->firstButton()->click();
    // Three boxes are ticked, but channel 1 is returned and stored once.
    EXPECT_THAT(panel->customChannels(), Optional(ElementsAre(1, 11)));
    EXPECT_THAT(storedList(prefs_), ElementsAre(1, 11));
}

TEST_F(PallexCustomChannelsPanelUiTest, SelectAllAndDeselectAllTouchOnlyEnabledBoxes) {
    save({100});
    auto panel = open({{36, b5, w20}, {40, b5, w20}});
    EXPECT_EQ(panel->thirdButton()->text(), "Deselect All");
    EXPECT_EQ(panel->fourthButton()->text(), "Select All");

    panel->fourthButton()->click();
    EXPECT_TRUE(box(*panel, b5, 36)->isChecked());
    EXPECT_TRUE(box(*panel, b5, 40)->isChecked());
    // Channel 44 is not supported, so Select All passes it over.
    EXPECT_FALSE(box(*panel, b5, 44)->isChecked());
    EXPECT_TRUE(panel->firstButton()->isEnabled());

    panel->thirdButton()->click();
    EXPECT_FALSE(box(*panel, b5, 36)->isChecked());
    EXPECT_FALSE(box(*panel, b5, 40)->isChecked());
    EXPECT_TRUE(box(*panel, b5, 100)->isChecked());  // disabled: left as saved
    // Deselect All disables the confirm button even though the disabled box 100 is still ticked.
    EXPECT_FALSE(panel->firstButton()->isEnabled());
}

TEST_F(PallexCustomChannelsPanelUiTest, SelectAllEnablesConfirmEvenWithNoBoxEnabled) {
    auto panel = open({});
    panel->fourthButton()->click();
    // Select All enables the button without any box having been ticked, so confirming gives an
    // empty list rather than nullopt.
    EXPECT_TRUE(panel->firstButton()->isEnabled());
    panel->firstButton()->click();
    EXPECT_THAT(panel->customChannels(), Optional(IsEmpty()));
}

TEST_F(PallexCustomChannelsPanelUiTest, CancellingLeavesTheSavedListAndReturnsNothing) {
    save({36});
    for (const bool byEscape : {false, true}) {
        auto panel = open({{36, b5, w20}, {40, b5, w20}});
        // Gives the panel a result in advance, so the nullopt below shows that cancelling discards
        // it rather than that none was ever set.
        panel->setCustomChannels(std::vector<std::int64_t>{40});
        box(*panel, b5, 40)->click();
        // Escape and the second button must end alike: result 0, panel hidden, and the saved 36
        // untouched by the click on 40.
        if (byEscape) {
            QTest::keyClick(panel.get(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(panel->secondButton(), Qt::LeftButton);
        }
        EXPECT_EQ(panel->customChannels(), std::nullopt) << byEscape;
        EXPECT_EQ(panel->result(), 0) << byEscape;
        EXPECT_FALSE(panel->isVisible()) << byEscape;
        EXPECT_THAT(storedList(prefs_), ElementsAre(36)) << byEscape;
    }
}

TEST_F(PallexCustomChannelsPanelUiTest, ModalRunEndsWithOneWhenConfirmed) {
    save({6});
    PallexCustomChannelsPanel panel({{6, b2, w20}}, prefs_);
    // exec() blocks until the panel closes, so the click is queued beforehand and runs once its
    // event loop starts. The panel itself is the context object, so the call is dropped if the
    // panel is destroyed first.
    QTimer::singleShot(0, &panel, [&panel] { QTest::mouseClick(panel.firstButton(), Qt::LeftButton); });
    EXPECT_EQ(panel.exec(), 1);
    EXPECT_THAT(panel.customChannels(), Optional(ElementsAre(6)));
}

}  // namespace
}  // namespace pallex
