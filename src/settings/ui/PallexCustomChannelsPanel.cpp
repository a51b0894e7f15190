// The custom channels panel (see PallexCustomChannelsPanel.h). Main thread.
#include "settings/ui/PallexCustomChannelsPanel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantList>
#include <algorithm>
#include <set>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Builds a grid of check boxes for each band and turns the ticked ones into a list of channel
// numbers. Each box carries its number in a dynamic property, and later steps compare boxes
// through tagOf(), so boxes with equal numbers in different bands act as one channel. The
// constructor creates the boxes before windowDidLoad() ticks the saved ones and enables the
// supported ones. Clicks go through onUserToggled(), confirming gathers the boxes into the
// preference and customChannels_, and cancelling ends in reject(), which clears the choice.
constexpr char kTagProperty[] = "tag";

// Includes last when the steps land on it: (36, 64, 4) gives the eight numbers 36, 40, … 64. step
// must be positive, or n would not advance towards last.
std::vector<std::int64_t> numbersFrom(std::int64_t first, std::int64_t last, std::int64_t step) {
    std::vector<std::int64_t> numbers;
    for (std::int64_t n = first; n <= last; n += step) numbers.push_back(n);
    return numbers;
}

struct BandGroup {
    const char* title;
    WiFiBand band;
    std::vector<std::int64_t> channels;
    int columns;
};

// The 20 MHz channels of each band, as the hopper tunes them.
std::vector<BandGroup> bandGroups() {
    // Three runs, because 5 GHz numbering has gaps after 64 and 144 and the last run is shifted by
    // one (149, 153, …), so no single step covers them. Together they give 8 + 12 + 8 = 28 boxes.
    std::vector<std::int64_t> fiveGHz = numbersFrom(36, 64, 4);
    for (std::int64_t n : numbersFrom(100, 144, 4)) fiveGHz.push_back(n);
    for (std::int64_t n : numbersFrom(149, 177, 4)) fiveGHz.push_back(n);
    return {{"2.4 GHz", WiFiBand::Band2GHz, numbersFrom(1, 14, 1), 7},
            {"5 GHz", WiFiBand::Band5GHz, fiveGHz, 10},
            {"6 GHz", WiFiBand::Band6GHz, numbersFrom(1, 233, 4), 10}};
}

}  // namespace

PallexCustomChannelsPanel::PallexCustomChannelsPanel(const std::vector<WiFiChannel>& supportedChannels,
                                                     Preferences& preferences, QWidget* parent)
    : QDialog(parent),
      preferences_(preferences),
      firstButton_(new QPushButton(QStringLiteral("Capture"), this)),
      secondButton_(new QPushButton(QStringLiteral("Cancel"), this)),
      thirdButton_(new QPushButton(QStringLiteral("Deselect All"), this)),
      fourthButton_(new QPushButton(QStringLiteral("Select All"), this)) {
    setWindowTitle(QStringLiteral("Custom Channel Capture"));
    setObjectName(QStringLiteral("PallexCustomChannelsPanel"));

    auto* layout = new QVBoxLayout(this);
    // The order of the groups fixes the order of items_, and with it the order of the confirmed
    // list.
    for (const BandGroup& group : bandGroups()) {
        auto* frame = new QGroupBox(QString::fromLatin1(group.title), this);
        auto* grid = new QGridLayout(frame);
        int index = 0;
        for (std::int64_t number : group.channels) {
            auto* box = new QCheckBox(QString::number(number), frame);
            box->setProperty(kTagProperty, QVariant::fromValue<qint64>(number));
            // The band is part of the name because numbers repeat across bands: 1 is in both 2.4
            // and 6 GHz, 149 in both 5 and 6 GHz.
            box->setObjectName(QStringLiteral("channel-%1-%2").arg(static_cast<int>(group.band)).arg(number));
            // clicked() comes from the user only, never from setChecked().
            connect(box, &QCheckBox::clicked, this,
                    [this, box](bool checked) { onUserToggled(box, checked); });
            // Fills row by row: in the seven-column 2.4 GHz grid, channel 13 has index 12 and
            // lands in row 1, column 5.
            grid->addWidget(box, index / group.columns, index % group.columns);
            items_.append(box);
            ++index;
        }
        layout->addWidget(frame);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(thirdButton_);
    buttons->addWidget(fourthButton_);
    buttons->addStretch();
    buttons->addWidget(secondButton_);
    buttons->addWidget(firstButton_);
    layout->addLayout(buttons);
    // Push buttons in a dialog are auto-default, so Return would press whichever has the focus;
    // with that off, Return goes to the one default button set below.
    for (QPushButton* button : {firstButton_, secondButton_, thirdButton_, fourthButton_}) {
        button->setAutoDefault(false);
    }
    firstButton_->setDefault(true);
    connect(firstButton_, &QPushButton::clicked, this, &PallexCustomChannelsPanel::onFirstButton);
    connect(secondButton_, &QPushButton::clicked, this, &PallexCustomChannelsPanel::onSecondButton);
    connect(thirdButton_, &QPushButton::clicked, this, &PallexCustomChannelsPanel::onThirdButton);
    connect(fourthButton_, &QPushButton::clicked, this, &PallexCustomChannelsPanel::onFourthButton);

    windowDidLoad(supportedChannels);
}

PallexCustomChannelsPanel::~PallexCustomChannelsPanel() = default;

std::int64_t PallexCustomChannelsPanel::tagOf(const QCheckBox* box) {
    return box == nullptr ? 0 : box->property(kTagProperty).toLongLong();
}

void PallexCustomChannelsPanel::windowDidLoad(const std::vector<WiFiChannel>& supportedChannels) {
    std::set<std::int64_t> saved;
    for (const QVariant& value : preferences_.arrayForKey(PreferenceKey::CustomChannelList)) {
        saved.insert(value.toLongLong());
    }
    // Ticked and enabled are independent here: a saved channel that the interface lacks stays
    // ticked but disabled, and onFirstButton() leaves it out.
    for (QCheckBox* box : items_) {
        box->setChecked(saved.count(tagOf(box)) != 0);
        box->setEnabled(false);
    }
    // setChecked() above emits no clicked(), so the confirming button has to be brought up to date
    // by hand.
    onChannelCheckbox();
    // The number decides, whatever the band: a 6 GHz channel 1 enables the 2.4 GHz box 1 as well.
    for (const WiFiChannel& channel : supportedChannels) {
        for (QCheckBox* box : items_) {
            if (tagOf(box) == channel.channelNumber) box->setEnabled(true);
        }
    }
}

// Clearing 149 in the 5 GHz group clears 149 in the 6 GHz group too. The loop also meets the
// clicked box itself, which already has this state.
void PallexCustomChannelsPanel::onUserToggled(const QCheckBox* box, bool checked) {
    const std::int64_t tag = tagOf(box);
    for (QCheckBox* other : items_) {
        if (tagOf(other) == tag) other->setChecked(checked);
    }
    onChannelCheckbox();
}

void PallexCustomChannelsPanel::onChannelCheckbox() {
    firstButton_->setEnabled(
        std::any_of(items_.begin(), items_.end(), [](const QCheckBox* box) { return box->isChecked(); }));
}

void PallexCustomChannelsPanel::onFirstButton() {
    std::vector<std::int64_t> channels;
    QVariantList stored;
    for (const QCheckBox* box : items_) {
        const std::int64_t tag = tagOf(box);
        // isEnabledTo(this) looks only at the box and its frame, so a panel that is itself
        // disabled for the moment does not make each box count as unsupported.
        if (!box->isEnabledTo(this) || !box->isChecked()) continue;
        // Boxes with the same number are ticked together; the first in box order keeps its place
        // and the later one is dropped, so 1 ticked in 2.4 and 6 GHz is listed once.
        if (std::find(channels.begin(), channels.end(), tag) != channels.end()) continue;
        channels.push_back(tag);
        stored.append(QVariant::fromValue<qint64>(tag));
    }
    preferences_.setObject(PreferenceKey::CustomChannelList, stored);
    // Set before done(), which ends the modal run and emits the dialog's signals: whoever reacts
    // to them can already read the choice.
    customChannels_ = std::move(channels);
    done(QDialog::Accepted);  // hides the window and ends the modal run with 1
}

void PallexCustomChannelsPanel::onSecondButton() {
    reject();
}

void PallexCustomChannelsPanel::reject() {
    // Cleared before the base class announces the result. The stored preference is left alone, so
    // the next panel starts from the last confirmed choice.
    customChannels_.reset();
    QDialog::reject();  // hides the window and ends the modal run with 0
}

void PallexCustomChannelsPanel::onThirdButton() {
    for (QCheckBox* box : items_) {
        if (box->isEnabledTo(this)) box->setChecked(false);
    }
    // Switched off directly: onChannelCheckbox() also counts ticked boxes that are disabled, which
    // this loop skips, and could leave the button enabled.
    firstButton_->setEnabled(false);
}

void PallexCustomChannelsPanel::onFourthButton() {
    for (QCheckBox* box : items_) {
        if (box->isEnabledTo(this)) box->setChecked(true);
    }
    firstButton_->setEnabled(true);
}

}  // namespace pallex
