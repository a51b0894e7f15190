// Band, channel and width pop-ups of the sensor capture forms. Main thread.
#include "settings/ui/PallexCaptureSettingsView.h"

#include <QComboBox>
#include <QFormLayout>

#include "ui/MarkedChannelDelegate.h"
#include "wifi/PallexUtils.h"

namespace pallex {
namespace {

// Keeps three dependent pop-ups consistent: the band decides the channel list, and the selected
// channel's frequency decides the widths. A change therefore runs downwards, from onSelectBand or
// onSelectChannel to populateChannelWidths, and restoring stored values follows the same order.
// Each channel item has its bare number as text and its frequency as data; a marked title sits in
// a separate role, so lookups by text don't see the mark.
void addChannel(QComboBox* popUp, int channel, int startingFrequency, const QString& mark) {
    const int frequency = PallexUtils::channelToFrequency(channel, startingFrequency);
    const QString title = QString::number(channel);
    popUp->addItem(title, frequency);
    if (!mark.isEmpty()) {
        popUp->setItemData(popUp->count() - 1, title + mark, PallexCaptureSettingsView::kAttributedTitleRole);
    }
}

}  // namespace

PallexCaptureSettingsView::PallexCaptureSettingsView(QWidget* parent)
    : QWidget(parent),
      form_(new QFormLayout(this)),
      bandPopUpButton_(new QComboBox(this)),
      channelPopUpButton_(new QComboBox(this)),
      channelWidthPopUpButton_(new QComboBox(this)) {
    // The two band items; the controller stores and passes back their titles.
    bandPopUpButton_->addItem(tr("2.4 GHz & 5 GHz"), Band2GHzAnd5GHz);
    bandPopUpButton_->addItem(tr("6 GHz"), Band6GHz);
    channelPopUpButton_->setItemDelegate(new MarkedChannelDelegate(kAttributedTitleRole, channelPopUpButton_));
    form_->addRow(tr("Band:"), bandPopUpButton_);
    form_->addRow(tr("Channel:"), channelPopUpButton_);
    form_->addRow(tr("Channel width:"), channelWidthPopUpButton_);
    // activated fires only when the user picks an item, not on setCurrentIndex, so viewDidLoad and
    // populateWithBand call the handlers themselves.
    connect(bandPopUpButton_, &QComboBox::activated, this, &PallexCaptureSettingsView::onSelectBand);
    connect(channelPopUpButton_, &QComboBox::activated, this, &PallexCaptureSettingsView::onSelectChannel);
    viewDidLoad();
}

PallexCaptureSettingsView::~PallexCaptureSettingsView() = default;

void PallexCaptureSettingsView::viewDidLoad() {
    bandPopUpButton_->setCurrentIndex(0);
    onSelectBand();
}

void PallexCaptureSettingsView::populateWithBand(const QString& band, const QString& channel,
                                                 const QString& channelWidth) {
    const int bandIndex = bandPopUpButton_->findText(band, Qt::MatchExactly);
    if (bandIndex >= 0) bandPopUpButton_->setCurrentIndex(bandIndex);
    // Rebuilds the channels before the lookup below, because the two bands share some numbers: "1"
    // is in both lists. An unknown band leaves the current one selected, an unknown channel the
    // first in the list.
    onSelectBand();
    const int channelIndex = channelPopUpButton_->findText(channel, Qt::MatchExactly);
    if (channelIndex >= 0) channelPopUpButton_->setCurrentIndex(channelIndex);
    onSelectChannel();
    const int widthIndex = channelWidthPopUpButton_->findText(channelWidth, Qt::MatchExactly);
    // A width this channel doesn't offer gives the first entry, not the one populateChannelWidths
    // had kept.
    channelWidthPopUpButton_->setCurrentIndex(widthIndex >= 0 ? widthIndex : 0);
}

void PallexCaptureSettingsView::onSelectBand() {
    channelPopUpButton_->clear();
    switch (bandPopUpButton_->currentData().toInt()) {
        case Band2GHzAnd5GHz: {
            for (int channel = 1; channel <= 14; ++channel)
                addChannel(channelPopUpButton_, channel, 2407, {});
            // The separator takes an index of its own, so channel 36 is item 15, not 14; find
            // channels by text or data, not by position.
            channelPopUpButton_->insertSeparator(channelPopUpButton_->count());
            const auto add5GHz = [this](int first, int last) {
                for (int channel = first; channel <= last; channel += 4) {
                    const int frequency = PallexUtils::channelToFrequency(channel, 5000);
                    // Channels 52 (5260 MHz) to 144 (5720 MHz) get the mark; 36 to 48 and 149
                    // upwards don't.
                    const bool dfs = frequency >= 5260 && frequency <= 5720;
                    addChannel(channelPopUpButton_, channel, 5000,
                               dfs ? QStringLiteral(" (DFS)") : QString());
                }
            };
            add5GHz(36, 64);
            add5GHz(100, 144);
            add5GHz(149, 177);
            break;
        }
        case Band6GHz:
            for (int channel = 1; channel <= 233; channel += 4) {
                // Channel 5 is at 5975 MHz and channel 21 at 6055, 80 higher, so both are marked;
                // channel 9 at 5995 leaves a remainder of 20 and isn't.
                const int frequency = PallexUtils::channelToFrequency(channel, 5950);
                // Preferred scanning channels: 5975 + 80·k MHz up to 7095.
                const bool psc = frequency >= 5975 && frequency <= 7095 && (frequency - 5975) % 80 == 0;
                addChannel(channelPopUpButton_, channel, 5950, psc ? QStringLiteral(" (PSC)") : QString());
            }
            break;
        default:
            break;
    }
    channelPopUpButton_->setCurrentIndex(channelPopUpButton_->count() > 0 ? 0 : -1);
    populateChannelWidths();
}

void PallexCaptureSettingsView::onSelectChannel() {
    populateChannelWidths();
}

void PallexCaptureSettingsView::populateChannelWidths() {
    // Read before clear() empties the pop-up, so an earlier width survives a change of band or
    // channel if the new list still has it; otherwise the first is selected, or none when the list
    // is empty.
    const QString remembered = channelWidthPopUpButton_->currentText();
    channelWidthPopUpButton_->clear();
    if (channelPopUpButton_->currentIndex() >= 0) {
        channelWidthPopUpButton_->addItems(
            PallexUtils::channelWidthsForFrequency(channelPopUpButton_->currentData(kTagRole).toInt()));
    }
    const int index = channelWidthPopUpButton_->findText(remembered, Qt::MatchExactly);
    channelWidthPopUpButton_->setCurrentIndex(index >= 0 ? index
                                                         : (channelWidthPopUpButton_->count() > 0 ? 0 : -1));
}

// Titles come back in the form populateWithBand accepts, without a (DFS) or (PSC) mark; an unknown
// key path gives an invalid QVariant.
QVariant PallexCaptureSettingsView::valueForKeyPath(const QString& keyPath) const {
    if (keyPath == QLatin1String("bandPopUpButton.titleOfSelectedItem"))
        return bandPopUpButton_->currentText();
    if (keyPath == QLatin1String("channelPopUpButton.titleOfSelectedItem"))
        return channelPopUpButton_->currentText();
    if (keyPath == QLatin1String("channelWidthPopUpButton.titleOfSelectedItem")) {
        return channelWidthPopUpButton_->currentText();
    }
    if (keyPath == QLatin1String("channelPopUpButton.selectedTag")) {
        return channelPopUpButton_->currentData(kTagRole).toInt();
    }
    return {};
}

}  // namespace pallex
