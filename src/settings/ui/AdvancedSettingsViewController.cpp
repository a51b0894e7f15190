// The "Advanced" settings pane. Main thread; the Wi-Fi interface is asked for its channels there too (its
// operations are thread-safe).
#include "settings/ui/AdvancedSettingsViewController.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>
#include <limits>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "settings/ui/PallexIntegerFormatter.h"
#include "wifi/WiFiInterface.h"

namespace pallex {
namespace {
namespace Key = PreferenceKey;
// Builds the pane and carries values between its widgets and the preferences. A sub-band's tag,
// its index in subBands, also indexes kTitles, boxes_, labels_ and the result of
// channelsBySubBand, so one number links a check box to its preference key and channels.
// viewWillAppear refills the widgets from the interface and the preferences, so the constructor
// calls it last, once the widgets exist. User edits go back through onBand and validateDwellTime,
// while observers bring in changes made elsewhere.
constexpr qint64 kMinimumDwellTime = 100;  // ms
// Indexed by tag, so the order must match the table in subBands.
const char* const kTitles[] = {"UNII-1", "UNII-2", "UNII-2e", "UNII-3", "UNII-4",
                               "UNII-5", "UNII-6", "UNII-7",  "UNII-8"};
}  // namespace

const std::array<AdvancedSettingsViewController::SubBand, AdvancedSettingsViewController::kSubBandCount>&
AdvancedSettingsViewController::subBands() {
    // Both channel bounds are inclusive. Ranges of the same band do not overlap, so a channel
    // belongs to at most one row.
    static constexpr std::array<SubBand, kSubBandCount> table{{
        {Key::CaptureUNII1, WiFiBand::Band5GHz, 36, 48},
        {Key::CaptureUNII2, WiFiBand::Band5GHz, 52, 64},
        {Key::CaptureUNII2e, WiFiBand::Band5GHz, 100, 144},
        {Key::CaptureUNII3, WiFiBand::Band5GHz, 149, 165},
        {Key::CaptureUNII4, WiFiBand::Band5GHz, 169, 177},
        {Key::CaptureUNII5, WiFiBand::Band6GHz, 1, 93},
        {Key::CaptureUNII6, WiFiBand::Band6GHz, 97, 113},
        {Key::CaptureUNII7, WiFiBand::Band6GHz, 117, 181},
        {Key::CaptureUNII8, WiFiBand::Band6GHz, 185, 233},
    }};
    return table;
}

std::array<std::vector<int>, AdvancedSettingsViewController::kSubBandCount>
AdvancedSettingsViewController::channelsBySubBand(const std::vector<WiFiChannel>& channels) {
    std::array<std::vector<int>, kSubBandCount> sorted;
    for (const WiFiChannel& channel : channels) {
        // The adapter lists a channel once per width; the 20 MHz entry stands for it.
        if (channel.channelWidth != WiFiWidth::Width20MHz) continue;
        for (size_t tag = 0; tag < subBands().size(); ++tag) {
            const SubBand& subBand = subBands()[tag];
            // The band must match too, because numbers repeat between bands: 149 is UNII-3 at 5
            // GHz but falls in UNII-7 at 6 GHz. A channel that fits no row, such as a 2.4 GHz one,
            // is dropped.
            if (channel.channelBand == subBand.band && channel.channelNumber >= subBand.firstChannel &&
                channel.channelNumber <= subBand.lastChannel) {
                sorted[tag].push_back(static_cast<int>(channel.channelNumber));
                break;
            }
        }
    }
    return sorted;
}

AdvancedSettingsViewController::AdvancedSettingsViewController(Preferences& preferences,
                                                               std::function<WiFiInterface*()> wifiInterface,
                                                               QWidget* parent)
    : SettingsViewController(parent), preferences_(preferences), wifiInterface_(std::move(wifiInterface)) {
    auto* layout = new QVBoxLayout(this);

    auto* hoppingBox = new QGroupBox(tr("Channel Hopping"), this);
    auto* hoppingForm = new QFormLayout(hoppingBox);
    dwellTimeField_ = new QLineEdit(hoppingBox);
    dwellTimeField_->setValidator(new PallexIntegerFormatter(dwellTimeField_));
    hoppingForm->addRow(tr("Time on each channel (ms):"), dwellTimeField_);
    connect(dwellTimeField_, &QLineEdit::editingFinished, this,
            &AdvancedSettingsViewController::validateDwellTime);
    // Giving up the focus lets the DwellTime observer update the field again, since it leaves a
    // focused field alone. A second validation through editingFinished changes nothing, as the
    // text is already in range.
    connect(dwellTimeField_, &QLineEdit::returnPressed, this, [this] {
        validateDwellTime();
        dwellTimeField_->clearFocus();
    });
    layout->addWidget(hoppingBox);

    auto* bandsBox = new QGroupBox(tr("Sub-bands included in 5 GHz and 6 GHz band captures"), this);
    auto* grid = new QGridLayout(bandsBox);
    for (int tag = 0; tag < kSubBandCount; ++tag) {
        auto* box = new QCheckBox(QString::fromLatin1(kTitles[tag]), bandsBox);
        box->setProperty("tag", tag);
        auto* label = new QLabel(bandsBox);
        label->setWordWrap(true);
        label->setForegroundRole(QPalette::PlaceholderText);
        grid->addWidget(box, tag, 0);
        grid->addWidget(label, tag, 1);
        boxes_[static_cast<size_t>(tag)] = box;
        labels_[static_cast<size_t>(tag)] = label;
        // The clicked signal comes from the user, not from setChecked, so refreshing a box in code
        // does not write its preference.
        connect(box, &QCheckBox::clicked, this, [this, box] { onBand(box); });
        const QString key = QString::fromLatin1(subBands()[static_cast<size_t>(tag)].preferenceKey);
        preferences_.observe(key, box, [box](const QVariant& value) {
            // A sub-band this computer cannot tune stays cleared.
            if (box->isEnabled()) box->setChecked(value.toBool());
        });
    }
    grid->setColumnStretch(1, 1);
    layout->addWidget(bandsBox);
    layout->addStretch(1);

    preferences_.observe(Key::DwellTime, this, [this](const QVariant& value) {
        if (!dwellTimeField_->hasFocus()) dwellTimeField_->setText(QString::number(value.toLongLong()));
    });
    viewWillAppear();
}

AdvancedSettingsViewController::~AdvancedSettingsViewController() = default;

void AdvancedSettingsViewController::viewWillAppear() {
    // Without a provider or an interface the channel list is empty, which clears and disables all
    // the boxes.
    WiFiInterface* interface = wifiInterface_ ? wifiInterface_() : nullptr;
    const auto channels =
        channelsBySubBand(interface ? interface->supportedWLANChannels() : std::vector<WiFiChannel>{});
    for (size_t tag = 0; tag < subBands().size(); ++tag) {
        QCheckBox* box = boxes_[tag];
        QLabel* label = labels_[tag];
        const QSignalBlocker quiet(box);
        if (channels[tag].empty()) {
            // Only the box is cleared. The stored preference stays as it was, so the choice
            // returns when an interface that has these channels is present.
            box->setChecked(false);
            box->setEnabled(false);
            label->clear();
            label->setHidden(true);
            continue;
        }
        box->setEnabled(true);
        box->setChecked(preferences_.boolForKey(QString::fromLatin1(subBands()[tag].preferenceKey)));
        QStringList numbers;
        for (int number : channels[tag]) numbers << QString::number(number);
        label->setText(numbers.join(QStringLiteral(", ")));
        label->setHidden(false);
    }
    dwellTimeField_->setText(QString::number(preferences_.integerForKey(Key::DwellTime)));
}

void AdvancedSettingsViewController::onBand(QAbstractButton* sender) {
    const int tag = sender ? sender->property("tag").toInt() : -1;
    // A null sender gives tag -1 and is ignored here, before the tag is used as an index.
    if (tag < 0 || tag >= kSubBandCount) return;
    preferences_.setBool(QString::fromLatin1(subBands()[static_cast<size_t>(tag)].preferenceKey),
                         sender->isChecked());
}

// Brings the typed time into range, then writes it to both the field and the preference, so the
// two agree even while the observer skips a focused field. An empty field or 50 becomes 100, 250
// stays 250, and a number too large for qint64 becomes the largest qint64.
void AdvancedSettingsViewController::validateDwellTime() {
    const QString text = dwellTimeField_->text();
    // Starts as true because the empty case never calls toLongLong; otherwise an empty field would
    // be taken for an overflow.
    bool ok = true;
    qint64 value = text.isEmpty() ? 0 : text.toLongLong(&ok);
    if (!ok) value = std::numeric_limits<qint64>::max();  // digits only: too large to hold
    if (value <= kMinimumDwellTime) value = kMinimumDwellTime;
    dwellTimeField_->setText(QString::number(value));
    preferences_.setInteger(Key::DwellTime, value);
}

}  // namespace pallex
