// The sensor capture forms: the channel lists of both bands with their DFS and PSC marks and frequencies,
// width choice across channel changes, filling from earlier choices, and the interface-name filter. Test
// main thread (offscreen QApplication).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include "settings/ui/PallexAdvancedCaptureSettingsView.h"
#include "settings/ui/PallexCaptureSettingsView.h"

namespace pallex {
namespace {

// Roles channelItems reads from each row. kMark holds the title with a "(DFS)" or "(PSC)" mark and
// is empty for a channel without one; kTag holds the frequency in MHz, not the channel number.
// Channel 52 thus has "52 (DFS)" and 5260.
constexpr int kMark = PallexCaptureSettingsView::kAttributedTitleRole;
constexpr int kTag = PallexCaptureSettingsView::kTagRole;

// Channel items (separators left out) as "title|marked title|tag".
QStringList channelItems(const QComboBox* popUp) {
    QStringList items;
    for (int i = 0; i < popUp->count(); ++i) {
        // QComboBox counts a separator as a row and tells it apart only by this accessible
        // description, so without the test it would be listed as a channel with no title.
        if (popUp->itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator"))
            continue;
        items << QStringLiteral("%1|%2|%3")
                     .arg(popUp->itemText(i), popUp->itemData(i, kMark).toString(),
                          QString::number(popUp->itemData(i, kTag).toInt()));
    }
    return items;
}

// Together with channelItems this accounts for every row of the pop-up: 42 channels and 1
// separator make 43 rows in the first band.
int separators(const QComboBox* popUp) {
    int count = 0;
    for (int i = 0; i < popUp->count(); ++i) {
        if (popUp->itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator"))
            ++count;
    }
    return count;
}

// setCurrentIndex does not emit activated(), which Qt keeps for a user's choice, so the handler is
// called by hand. It takes no argument, so the index has to be set first.
void selectBand(PallexCaptureSettingsView& view, int index) {
    view.bandPopUpButton()->setCurrentIndex(index);
    view.onSelectBand();
}

TEST(PallexCaptureSettingsView, TwoPointFourAndFiveGigahertzChannels) {
    PallexCaptureSettingsView view;
    EXPECT_EQ(view.bandPopUpButton()->currentIndex(), 0);
    const QStringList items = channelItems(view.channelPopUpButton());
    // 14 channels at 2.4 GHz plus 28 at 5 GHz. The check is an ASSERT because first() and last()
    // below need a list that is not empty.
    ASSERT_EQ(items.size(), 42);
    EXPECT_EQ(separators(view.channelPopUpButton()), 1);
    EXPECT_EQ(view.channelPopUpButton()->itemText(14), QString()) << "the separator follows channel 14";
    EXPECT_EQ(items.first(), QStringLiteral("1||2412"));
    // Channel 14 lies off the 5 MHz grid of the others: 2407 + 5 × 14 would give 2477, not 2484.
    EXPECT_TRUE(items.contains(QStringLiteral("14||2484")));
    EXPECT_TRUE(items.contains(QStringLiteral("48||5240")));
    // The DFS marks are checked at both ends: 52 and 144 carry one, their neighbours 48 and 149 do
    // not.
    EXPECT_TRUE(items.contains(QStringLiteral("52|52 (DFS)|5260")));
    EXPECT_TRUE(items.contains(QStringLiteral("144|144 (DFS)|5720")));
    EXPECT_TRUE(items.contains(QStringLiteral("149||5745")));
    EXPECT_EQ(items.last(), QStringLiteral("177||5885"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.titleOfSelectedItem")), QVariant("1"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.selectedTag")), QVariant(2412));
    EXPECT_FALSE(view.hasAlertButton());
}

TEST(PallexCaptureSettingsView, SixGigahertzChannels) {
    PallexCaptureSettingsView view;
    selectBand(view, 1);
    const QStringList items = channelItems(view.channelPopUpButton());
    // Numbers run from 1 to 233 in steps of 4: (233 - 1) / 4 + 1 = 59. Each frequency is 5950 + 5
    // × number, so channel 5 is at 5975.
    ASSERT_EQ(items.size(), 59);
    EXPECT_EQ(separators(view.channelPopUpButton()), 0);
    EXPECT_EQ(items.first(), QStringLiteral("1||5955"));
    EXPECT_EQ(items.at(1), QStringLiteral("5|5 (PSC)|5975"));
    EXPECT_TRUE(items.contains(QStringLiteral("21|21 (PSC)|6055")));
    EXPECT_TRUE(items.contains(QStringLiteral("229|229 (PSC)|7095")));
    EXPECT_EQ(items.last(), QStringLiteral("233||7115"));
    // The PSC channels run from 5 to 229 in steps of 16: (229 - 5) / 16 + 1 = 15.
    EXPECT_EQ(items.filter(QStringLiteral("(PSC)")).size(), 15);
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("bandPopUpButton.titleOfSelectedItem")),
              QVariant(view.bandPopUpButton()->itemText(1)));
}

TEST(PallexCaptureSettingsView, KeepsTheWidthWhenTheNewChannelOffersIt) {
    PallexCaptureSettingsView view;
    auto selectChannel = [&](const QString& title) {
        // findText matches whole titles by default, so "36" cannot pick "136". A title that is not
        // in the list gives -1, which would clear the selection.
        view.channelPopUpButton()->setCurrentIndex(view.channelPopUpButton()->findText(title));
        view.onSelectChannel();
    };
    selectChannel(QStringLiteral("36"));
    view.channelWidthPopUpButton()->setCurrentText(QStringLiteral("160 MHz"));
    // Without this precondition the check after the move to channel 165 would prove nothing about
    // keeping the width.
    ASSERT_EQ(view.channelWidthPopUpButton()->currentText(), QStringLiteral("160 MHz"));
    selectChannel(QStringLiteral("165"));
    EXPECT_EQ(view.channelWidthPopUpButton()->currentText(), QStringLiteral("160 MHz"));
    // Channel 144 has no 160 MHz channel: the first width instead.
    selectChannel(QStringLiteral("144"));
    EXPECT_EQ(view.channelWidthPopUpButton()->findText(QStringLiteral("160 MHz")), -1);
    EXPECT_EQ(view.channelWidthPopUpButton()->currentIndex(), 0);
    EXPECT_EQ(view.channelWidthPopUpButton()->currentText(), QStringLiteral("20 MHz"));
}

TEST(PallexCaptureSettingsView, FillsFromEarlierChoices) {
    PallexCaptureSettingsView view;
    const QString sixGHz = view.bandPopUpButton()->itemText(1);
    view.populateWithBand(sixGHz, QStringLiteral("37"), QStringLiteral("160 MHz"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("bandPopUpButton.titleOfSelectedItem")), QVariant(sixGHz));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.titleOfSelectedItem")), QVariant("37"));
    // 5950 + 5 × 37 = 6135, so the number was looked up in the 6 GHz list.
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.selectedTag")), QVariant(6135));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelWidthPopUpButton.titleOfSelectedItem")),
              QVariant("160 MHz"));

    // A width the channel does not offer: its first width.
    view.populateWithBand(view.bandPopUpButton()->itemText(0), QStringLiteral("6"), QStringLiteral("80 MHz"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.titleOfSelectedItem")), QVariant("6"));
    // The same view went from 6 GHz at 160 MHz to channel 6, so neither the old width nor the 80
    // MHz asked for may remain selected.
    EXPECT_EQ(view.channelWidthPopUpButton()->currentIndex(), 0);
    EXPECT_EQ(view.channelWidthPopUpButton()->currentText(), view.channelWidthPopUpButton()->itemText(0));
}

TEST(PallexAdvancedCaptureSettingsView, InterfaceNamesKeepOnlyLettersDigitsDashAndUnderscore) {
    PallexAdvancedCaptureSettingsView view;
    EXPECT_EQ(view.interfaceTextField()->placeholderText(), QStringLiteral("Automatic"));
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {{"wlan 0!", "wlan0"},
                 {"mon-0_a", "mon-0_a"},
                 {"wlan0;reboot", "wlan0reboot"},
                 {"$(id)`x`", "idx"},
                 {"", ""}};
    for (const auto& c : cases) {
        // keyClicks adds to the text already there, so without clearing, "wlan0" would still stand
        // in front of the next name.
        view.interfaceTextField()->clear();
        // Typed as key events because setText bypasses a line edit's validator. A refused
        // character is dropped and typing goes on: "wlan 0!" loses the space and the "!" and
        // leaves "wlan0".
        QTest::keyClicks(view.interfaceTextField(), QString::fromLatin1(c.typed));
        EXPECT_EQ(view.interfaceTextField()->text(), QString::fromLatin1(c.kept)) << c.typed;
    }
    view.populateWithInterface(QString(), view.bandPopUpButton()->itemText(0), QStringLiteral("11"),
                               QStringLiteral("20 MHz"));
    // A null name reads back as an empty string, and an empty field shows its placeholder,
    // "Automatic".
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("interfaceTextField.stringValue")), QVariant(QString()));
    view.populateWithInterface(QStringLiteral("wlan1"), view.bandPopUpButton()->itemText(0),
                               QStringLiteral("11"), QStringLiteral("20 MHz"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("interfaceTextField.stringValue")), QVariant("wlan1"));
    EXPECT_EQ(view.valueForKeyPath(QStringLiteral("channelPopUpButton.selectedTag")), QVariant(2462));

    // The plain capture form answers false here; this one accepts a button from outside and must
    // hand back the same pointer.
    ASSERT_TRUE(view.hasAlertButton());
    QPushButton ok(QStringLiteral("Capture"));
    view.setAlertButton(&ok);
    EXPECT_EQ(view.alertButton(), &ok);
}

}  // namespace
}  // namespace pallex
