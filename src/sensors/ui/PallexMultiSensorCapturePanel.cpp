// The multi-sensor capture panel: its table of sources, the background check of the configuration and the
// packet size. Main thread, except the check of the configuration, which runs on a pool thread.
#include "sensors/ui/PallexMultiSensorCapturePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/Dispatch.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/MultiSensorConfiguration.h"
#include "sensors/PallexSensors.h"
#include "settings/ui/PallexIntegerFormatter.h"
#include "ui/MarkedChannelDelegate.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex {
namespace {

using Panel = PallexMultiSensorCapturePanel;

// The order here fixes the column indexes. cell() turns an identifier into a column by its
// position in this list, and makeRow() walks the list to build a row. The header labels, resize
// modes and widths set in the constructor count columns by hand, so a column that is moved or
// added has to be changed there too.
const QStringList& columnIdentifiers() {
    static const QStringList identifiers{
        QString::fromLatin1(Panel::kSensor),       QString::fromLatin1(Panel::kInterface),
        QString::fromLatin1(Panel::kBand),         QString::fromLatin1(Panel::kChannelNumber),
        QString::fromLatin1(Panel::kChannelWidth), QString::fromLatin1(Panel::kRemove),
    };
    return identifiers;
}

// The numbers may coincide with kRecordRole because the two are used on different menus: channel
// items never carry a sensor record. kRecordRole has to stay Qt::UserRole, since makeRow() stores
// the record through QComboBox::addItem(), which puts its user data under that role.
constexpr int kNumberRole = Qt::UserRole;           // channel items: the number as text
constexpr int kFrequencyRole = Qt::UserRole + 1;    // channel items: the frequency in MHz
constexpr int kMarkedTitleRole = Qt::UserRole + 2;  // marked channel items: their title, drawn two-toned
constexpr int kRecordRole = Qt::UserRole;           // sensor items: the record
constexpr int kMinPacketSize = 32;
constexpr int kMaxPacketSize = 65535;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Appends one channel to the end of menu. The visible text may carry a suffix, as in "52 (DFS)",
// so the bare number is kept under kNumberRole. Selection and storage go by that role, not by the
// text. suffix may be null, and the item then gets no marked title.
void addChannel(QComboBox* menu, int channel, int base, const char* suffix) {
    const int frequency = channels::channelToFrequency(channel, base);
    const QString number = QString::number(channel);
    menu->addItem(suffix == nullptr ? number : number + QLatin1String(suffix));
    menu->setItemData(menu->count() - 1, number, kNumberRole);
    menu->setItemData(menu->count() - 1, frequency, kFrequencyRole);
    if (suffix != nullptr) menu->setItemData(menu->count() - 1, menu->itemText(menu->count() - 1), kMarkedTitleRole);
}

}  // namespace

// Builds the fixed widgets first, then the rows from sources. The two buttons in the dialog box
// start as null and exist only once the button box is made, so nothing before that point may touch
// them.
PallexMultiSensorCapturePanel::PallexMultiSensorCapturePanel(PallexSensors& registry,
                                                             Preferences& preferences, QVariantList sources,
                                                             QWidget* parent)
    : QDialog(parent),
      registry_(registry),
      preferences_(preferences),
      sources_(std::move(sources)),
      sensors_(registry.sensors()),
      tableView_(new QTableWidget(0, static_cast<int>(columnIdentifiers().size()), this)),
      errorLabel_(new QLabel(this)),
      packetSizeTextField_(new QLineEdit(this)),
      limitPacketSizeCheckBox_(new QCheckBox(tr("Limit packet size to"), this)),
      addSourceButton_(new QPushButton(tr("Add Source"), this)),
      startCaptureButton_(nullptr),
      cancelButton_(nullptr) {
    setWindowTitle(tr("Multi-Sensor Capture"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(tr("Choose the sensors to capture on and set their channels."), this);
    layout->addWidget(intro);

    tableView_->setHorizontalHeaderLabels(
        {tr("Sensor"), tr("Interface"), tr("Band"), tr("Channel"), tr("Channel Width"), QString()});
    tableView_->verticalHeader()->hide();
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The sensor column takes the spare width and the remove column shrinks to its button. The
    // columns between them get fixed widths.
    tableView_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tableView_->horizontalHeader()->setSectionResizeMode(5, QHeaderView::ResizeToContents);
    tableView_->setColumnWidth(1, 110);
    tableView_->setColumnWidth(2, 110);
    tableView_->setColumnWidth(3, 100);
    tableView_->setColumnWidth(4, 190);
    layout->addWidget(tableView_, 1);

    auto* below = new QHBoxLayout;
    below->addWidget(addSourceButton_);
    below->addStretch(1);
    below->addWidget(limitPacketSizeCheckBox_);
    packetSizeTextField_->setValidator(new PallexIntegerFormatter(packetSizeTextField_));
    packetSizeTextField_->setFixedWidth(70);
    packetSizeTextField_->setAlignment(Qt::AlignRight);
    below->addWidget(packetSizeTextField_);
    below->addWidget(new QLabel(tr("bytes"), this));
    layout->addLayout(below);

    // Red, as errors are shown elsewhere in the settings; hidden while the configuration is valid.
    errorLabel_->setStyleSheet(QStringLiteral("color: #d70015;"));
    errorLabel_->setWordWrap(true);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);

    auto* buttons = new QDialogButtonBox(this);
    startCaptureButton_ = buttons->addButton(tr("Start Capture"), QDialogButtonBox::AcceptRole);
    cancelButton_ = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    startCaptureButton_->setDefault(true);
    startCaptureButton_->setEnabled(false);  // until the first check says the configuration is valid
    layout->addWidget(buttons);

    connect(startCaptureButton_, &QPushButton::clicked, this, &Panel::onStartCapture);
    connect(cancelButton_, &QPushButton::clicked, this, &Panel::onCancel);
    connect(addSourceButton_, &QPushButton::clicked, this, &Panel::onAddSource);
    connect(packetSizeTextField_, &QLineEdit::editingFinished, this, &Panel::validatePacketSize);
    // The stored state is set before toggled is connected, so loading it does not write the
    // preference back.
    limitPacketSizeCheckBox_->setChecked(
        preferences_.boolForKey(key(PreferenceKey::MultiSourceLimitPacketSize)));
    connect(limitPacketSizeCheckBox_, &QCheckBox::toggled, this,
            [this](bool on) { preferences_.setBool(key(PreferenceKey::MultiSourceLimitPacketSize), on); });
    // Shown as stored, without a range check. The limits are applied when the field is finished or
    // the capture is started.
    packetSizeTextField_->setText(
        QString::number(preferences_.integerForKey(key(PreferenceKey::MultiSourceMaxPacketSize))));

    resize(820, 360);
    // The rows come before the check, because updateRow() may correct the channel, frequency or
    // width of an entry, and the check has to see the corrected sources_.
    reloadData();
    checkConfiguration();
}

PallexMultiSensorCapturePanel::~PallexMultiSensorCapturePanel() {
    // The cells' focus-out during teardown must not reach a half-destroyed panel.
    const QList<QWidget*> children = findChildren<QWidget*>();
    // This also removes the lambda connections, since they were made with the panel as their
    // context object. findChildren() searches recursively, so the widgets inside the table cells
    // are included.
    for (QWidget* child : children) child->disconnect(this);
}

// Blocks in a nested event loop until the dialog closes. nullopt means cancelled. The packet size
// is not part of the returned list: it is left in the preferences.
std::optional<QVariantList> PallexMultiSensorCapturePanel::run(PallexSensors& registry,
                                                               Preferences& preferences,
                                                               const QVariantList& sources) {
    PallexMultiSensorCapturePanel panel(registry, preferences, sources);
    // exec() shows it application-modal; a window shown before would stay modeless.
    if (panel.exec() != 1) return std::nullopt;
    return panel.sources();
}

// Channel and frequency are stored as text, like the other plain values of an entry. 1 and 2412
// belong together and match the first item of the default band's menu, so updateRow() leaves them
// as they are. With no sensors known, the entry holds an empty record.
QVariantMap PallexMultiSensorCapturePanel::newEntry(const QList<QVariantMap>& sensors) {
    return {
        {key(kSensor), sensors.isEmpty() ? QVariantMap() : sensors.constFirst()},
        {key(kInterface), QString()},
        {key(kBand), key(kBand2GHz5GHz)},
        {key(kChannelNumber), QStringLiteral("1")},
        {key(kChannelFrequency), QStringLiteral("2412")},
        {key(kChannelWidth), key(channels::kWidth20MHz)},
    };
}

// Null for an identifier that has no column, such as kChannelFrequency, and for a cell whose
// widget has not been made yet. The second case occurs while reloadData() is still building rows.
QWidget* PallexMultiSensorCapturePanel::cell(int row, const QString& identifier) const {
    const int column = static_cast<int>(columnIdentifiers().indexOf(identifier));
    return column < 0 ? nullptr : tableView_->cellWidget(row, column);
}

void PallexMultiSensorCapturePanel::onStartCapture() {
    // Needed although the field has its own connection: QLineEdit does not emit editingFinished
    // while its validator refuses the text, so an unfinished entry could otherwise remain
    // unchecked.
    validatePacketSize();
    hide();
    done(1);
}

void PallexMultiSensorCapturePanel::onCancel() {
    hide();
    done(0);
}

// QDialog calls this for Escape and for the window's close button, so both take the same way out
// as Cancel. onCancel() ends in done(), not in reject(), which keeps this from recursing.
void PallexMultiSensorCapturePanel::reject() {
    onCancel();
}

void PallexMultiSensorCapturePanel::onAddSource() {
    sources_.append(newEntry(sensors_));
    reloadData();
    checkConfiguration();
}

void PallexMultiSensorCapturePanel::onRemoveSource(int row) {
    // rowOf() gives -1 for a control that is no longer in the table, and a late signal from such a
    // control ends here.
    if (row < 0 || row >= sources_.size()) return;
    if (auto* button = qobject_cast<QPushButton*>(cell(row, key(kRemove)))) button->setEnabled(false);
    sources_.removeAt(row);
    reloadData();
    checkConfiguration();
}

// Copies the value of one cell into its entry. The control is read again from the table, so the
// caller passes only the position. updateRow() then adjusts the fields that depend on the changed
// one, and the result is checked.
void PallexMultiSensorCapturePanel::onEditSource(int row, const QString& identifier) {
    if (row < 0 || row >= sources_.size()) return;
    QVariantMap entry = sources_.at(row).toMap();
    QWidget* control = cell(row, identifier);
    if (auto* menu = qobject_cast<QComboBox*>(control)) {
        const int index = menu->currentIndex();
        if (index < 0) return;
        if (identifier == key(kSensor)) {
            entry.insert(key(kSensor), menu->itemData(index, kRecordRole).toMap());
        } else if (identifier == key(kChannelNumber)) {
            // Number and frequency are stored together, because the number alone is ambiguous:
            // channel 1 is 2412 MHz in one band menu and 5955 MHz in the other.
            entry.insert(key(kChannelNumber), menu->itemData(index, kNumberRole).toString());
            entry.insert(key(kChannelFrequency), menu->itemData(index, kFrequencyRole).toString());
        } else {
            // Band and width are stored as the item's visible text, so those texts are data and
            // must not be translated.
            entry.insert(identifier, menu->itemText(index));
        }
    } else if (auto* field = qobject_cast<QLineEdit*>(control)) {
        const QString text = field->text().trimmed();
        // The second condition lets text with spaces around it through. With "wlan0" stored and "
        // wlan0" in the field, the stored value does not change, but updateRow() puts the trimmed
        // text back into the field.
        if (entry.value(identifier).toString() == text && field->text() == text) return;  // focus only passed
        entry.insert(identifier, text);
    } else {
        return;
    }
    // Stored before updateRow(), which reads the entry from sources_ and would otherwise show the
    // old value again.
    sources_[row] = entry;
    updateRow(row);
    checkConfiguration();
}

void PallexMultiSensorCapturePanel::checkConfiguration() {
    // Numbers the checks so that applyVerdict() can recognise the newest one. Checks may finish
    // out of order: if check 4 ends after check 5 was started, its verdict is dropped.
    const quint64 generation = ++checkGeneration_;
    // The check works on a copy: the user may go on editing while names are being resolved.
    QThreadPool::globalInstance()->start(
        [copy = sources_, panel = QPointer<PallexMultiSensorCapturePanel>(this), generation] {
            const QString problem = MultiSensorConfiguration::problemWith(copy);
            // The verdict changes widgets, so it goes back to the main thread. The dialog may have
            // been closed and destroyed by then, in which case the QPointer is null and the
            // verdict is discarded.
            dispatchMain([panel, generation, problem] {
                if (panel) panel->applyVerdict(generation, problem);
            });
        });
}

// An empty problem means the configuration is valid. configurationChecked is emitted for the
// newest check only, not for verdicts that arrive too late.
void PallexMultiSensorCapturePanel::applyVerdict(quint64 generation, const QString& problem) {
    if (generation != checkGeneration_) return;  // a later edit has a check of its own under way
    invalidConfiguration_ = !problem.isEmpty();
    invalidConfigurationMessage_ = problem;
    // A valid configuration with a single source still leaves the button disabled, and no message
    // is shown for it.
    startCaptureButton_->setEnabled(!invalidConfiguration_ && tableView_->rowCount() > 1);
    if (invalidConfiguration_) {
        errorLabel_->setText(QStringLiteral("⚠️ %1").arg(problem));
        errorLabel_->show();
    } else {
        errorLabel_->clear();
        errorLabel_->hide();
    }
    emit configurationChecked();
}

void PallexMultiSensorCapturePanel::validatePacketSize() {
    // toLongLong() yields 0 for empty or non-numeric text, so these cases and a typed 0 fall back
    // to the stored size. The clamp comes after that and covers the stored value as well: 20
    // becomes 32, 70000 becomes 65535, and a stored 0 becomes 32.
    qint64 size = packetSizeTextField_->text().trimmed().toLongLong();
    if (size == 0) size = preferences_.integerForKey(key(PreferenceKey::MultiSourceMaxPacketSize));
    size = std::clamp<qint64>(size, kMinPacketSize, kMaxPacketSize);
    packetSizeTextField_->setText(QString::number(size));
    // Saved whether or not the limit is switched on. The check box has a preference of its own.
    preferences_.setInteger(key(PreferenceKey::MultiSourceMaxPacketSize), size);
}

// Refills the menu for a band; a band other than kBand6GHz gets the 2.4 and 5 GHz list. Clearing
// and adding items changes the current index, so the caller blocks the menu's signals and selects
// an item afterwards.
void PallexMultiSensorCapturePanel::populateMenu(QComboBox* menu, const QString& band) {
    menu->clear();
    if (band == key(kBand6GHz)) {
        // The step of 4 gives 1, 5, 9 and so on up to 233. The marked ones are 80 MHz apart:
        // channel 5 at 5975 MHz, channel 21 at 6055, and so on to channel 229 at 7095, which is
        // 5975 + 80 * 14.
        for (int channel = 1; channel <= 233; channel += 4) {
            const int frequency = channels::channelToFrequency(channel, 5950);
            // Preferred scanning channels: where 6 GHz access points announce themselves.
            const bool psc = frequency >= 5975 && (frequency - 5975) % 80 == 0 && frequency <= 5975 + 80 * 14;
            addChannel(menu, channel, 5950, psc ? " (PSC)" : nullptr);
        }
        return;
    }
    for (int channel = 1; channel <= 14; ++channel) addChannel(menu, channel, 2407, nullptr);
    // The separator takes up an index of its own: channel 14 is at 13, the separator at 14 and
    // channel 36 at 15. An index therefore cannot be computed from a channel, and lookups go
    // through kNumberRole.
    menu->insertSeparator(menu->count());
    const auto fiveGHz = [menu](int first, int last) {
        for (int channel = first; channel <= last; channel += 4) {
            const int frequency = channels::channelToFrequency(channel, 5000);
            // The range covers channels 52 to 64 and 100 to 144. Channels 36 to 48 lie below it,
            // and those from 149 up lie above it.
            addChannel(menu, channel, 5000, frequency >= 5260 && frequency <= 5720 ? " (DFS)" : nullptr);
        }
    };
    fiveGHz(36, 64);
    fiveGHz(100, 144);
    // A separate run, because counting on in fours from 100 would give 148 after 144, not 149.
    fiveGHz(149, 177);
}

bool PallexMultiSensorCapturePanel::eventFilter(QObject* watched, QEvent* event) {
    // Return or Escape in an interface cell ends the editing there; neither starts nor cancels the capture.
    auto* field = qobject_cast<QLineEdit*>(watched);
    if (event->type() == QEvent::KeyPress && field != nullptr) {
        const int pressed = static_cast<QKeyEvent*>(event)->key();
        if (pressed == Qt::Key_Return || pressed == Qt::Key_Enter || pressed == Qt::Key_Escape) {
            const int column = static_cast<int>(columnIdentifiers().indexOf(key(kInterface)));
            // The key press is consumed, so the field never handles it and the text has to be
            // stored here. Escape keeps the typed text just as Return does. If moving the focus to
            // the table then makes the field report the end of editing once more, onEditSource()
            // finds nothing changed and returns.
            onEditSource(rowOf(field, column), key(kInterface));
            tableView_->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void PallexMultiSensorCapturePanel::reloadData() {
    // Going through zero rows drops the old cell widgets, so each row is built afresh and row n of
    // the table shows sources_[n].
    tableView_->setRowCount(0);
    tableView_->setRowCount(static_cast<int>(sources_.size()));
    for (int row = 0; row < sources_.size(); ++row) {
        // makeRow() has to come first: updateRow() uses the menus and the field of its row without
        // testing them for null.
        makeRow(row);
        updateRow(row);
    }
}

// Looks up a control's present row when its signal arrives, so the connections need not remember a
// row number. Gives -1 when the control is not in that column.
int PallexMultiSensorCapturePanel::rowOf(const QWidget* control, int column) const {
    for (int row = 0; row < tableView_->rowCount(); ++row) {
        if (tableView_->cellWidget(row, column) == control) return row;
    }
    return -1;
}

// Creates and connects the widgets of one row. The channel and width menus stay empty here, since
// their items depend on the band and the frequency; updateRow() fills them. setCellWidget() hands
// each widget to the table.
void PallexMultiSensorCapturePanel::makeRow(int row) {
    const QStringList& identifiers = columnIdentifiers();
    for (int column = 0; column < identifiers.size(); ++column) {
        const QString identifier = identifiers[column];
        if (identifier == key(kRemove)) {
            auto* button = new QPushButton(QIcon::fromTheme(QStringLiteral("list-remove")), QString());
            button->setToolTip(tr("Remove this source"));
            button->setAccessibleName(tr("Remove"));
            // An icon theme may lack the picture, and the button would then be blank.
            if (button->icon().isNull()) button->setText(QStringLiteral("−"));
            connect(button, &QPushButton::clicked, this,
                    [this, button, column] { onRemoveSource(rowOf(button, column)); });
            tableView_->setCellWidget(row, column, button);
        } else if (identifier == key(kInterface)) {
            auto* field = new QLineEdit;
            field->setPlaceholderText(tr("Automatic"));
            field->setFrame(false);
            // Leads to eventFilter(), without which Return in this field could press the dialog's
            // default button.
            field->installEventFilter(this);
            connect(field, &QLineEdit::editingFinished, this,
                    [this, field, column, identifier] { onEditSource(rowOf(field, column), identifier); });
            tableView_->setCellWidget(row, column, field);
        } else {
            auto* menu = new QComboBox;
            if (identifier == key(kSensor)) {
                for (const QVariantMap& sensor : sensors_) {
                    const bool local = sensor.value(key(SensorKey::Local)).toBool();
                    // The status menu's pictures: a discovered sensor, a sensor of the user's list.
                    menu->addItem(QIcon::fromTheme(local ? QStringLiteral("network-wired")
                                                         : QStringLiteral("network-server")),
                                  sensor.value(key(SensorKey::Name)).toString(), sensor);
                }
            } else if (identifier == key(kBand)) {
                // The identifiers themselves serve as item texts, because onEditSource() stores
                // the text and updateRow() finds the item by it.
                menu->addItems({key(kBand2GHz5GHz), key(kBand6GHz)});
            } else if (identifier == key(kChannelNumber)) {
                menu->setItemDelegate(new MarkedChannelDelegate(kMarkedTitleRole, menu));
            }
            // activated fires only when the user chooses an item, not when updateRow() sets the
            // index.
            connect(menu, &QComboBox::activated, this,
                    [this, menu, column, identifier] { onEditSource(rowOf(menu, column), identifier); });
            tableView_->setCellWidget(row, column, menu);
        }
    }
}

// Brings the widgets of a row in line with its entry and corrects the entry where a value is no
// longer on offer. The order matters: the band decides the channels, and the channel's frequency
// decides the widths.
void PallexMultiSensorCapturePanel::updateRow(int row) {
    QVariantMap entry = sources_.at(row).toMap();
    const QVariantMap sensor = entry.value(key(kSensor)).toMap();

    auto* sensorMenu = qobject_cast<QComboBox*>(cell(row, key(kSensor)));
    {
        const QSignalBlocker blocker(sensorMenu);
        // Stays -1 when the entry's sensor is not among sensors_. The menu then shows no
        // selection, while the entry keeps its record.
        int selected = -1;
        for (int i = 0; i < sensorMenu->count(); ++i) {
            if (sensorMenu->itemData(i, kRecordRole).toMap() == sensor) selected = i;
        }
        sensorMenu->setCurrentIndex(selected);
        sensorMenu->setToolTip(sensor.value(key(SensorKey::Address)).toString());
    }

    auto* field = qobject_cast<QLineEdit*>(cell(row, key(kInterface)));
    // A field being edited is left alone, so a change in another cell does not overwrite
    // half-typed text. It is rewritten when it differs from the entry by surrounding spaces at
    // most.
    if (!field->hasFocus() || field->text().trimmed() == entry.value(key(kInterface)).toString()) {
        const QSignalBlocker blocker(field);
        field->setText(entry.value(key(kInterface)).toString());
    }

    const QString band = entry.value(key(kBand)).toString();
    auto* bandMenu = qobject_cast<QComboBox*>(cell(row, key(kBand)));
    {
        const QSignalBlocker blocker(bandMenu);
        bandMenu->setCurrentIndex(bandMenu->findText(band));
    }

    auto* channelMenu = qobject_cast<QComboBox*>(cell(row, key(kChannelNumber)));
    {
        const QSignalBlocker blocker(channelMenu);
        populateMenu(channelMenu, band);
        int selected = channelMenu->findData(entry.value(key(kChannelNumber)).toString(), kNumberRole);
        // A channel missing from this band falls back to the first item. After a change from
        // channel 36 to 6 GHz, where the list runs 33, 37, the entry becomes channel 1 at 5955
        // MHz.
        if (selected < 0) selected = 0;
        channelMenu->setCurrentIndex(selected);
        // The band changed under the entry, or its channel is not in this band: it follows the menu.
        const QString frequency = channelMenu->itemData(selected, kFrequencyRole).toString();
        // Comparing frequencies also catches a number that exists in both bands: 149 stays
        // selected after a change to 6 GHz, but its frequency has to move from 5745 to 6695 MHz.
        if (frequency != entry.value(key(kChannelFrequency)).toString()) {
            entry.insert(key(kChannelNumber), channelMenu->itemData(selected, kNumberRole).toString());
            entry.insert(key(kChannelFrequency), frequency);
        }
    }

    auto* widthMenu = qobject_cast<QComboBox*>(cell(row, key(kChannelWidth)));
    {
        const QSignalBlocker blocker(widthMenu);
        widthMenu->clear();
        // Uses the frequency as corrected above, so the widths fit the channel now selected.
        for (std::string_view width :
             channels::widthsForFrequency(entry.value(key(kChannelFrequency)).toString().toInt())) {
            // The length is passed because a string_view need not end in a null character.
            widthMenu->addItem(QString::fromUtf8(width.data(), static_cast<qsizetype>(width.size())));
        }
        int selected = widthMenu->findText(entry.value(key(kChannelWidth)).toString());
        // A width not offered at this frequency is replaced by the first one. If there are no
        // widths at all, the index stays -1 and the entry keeps its value.
        if (selected < 0 && widthMenu->count() > 0) {
            selected = 0;
            entry.insert(key(kChannelWidth), widthMenu->itemText(0));
        }
        widthMenu->setCurrentIndex(selected);
    }

    // Covers all rows, not just this one, because adding a second source must enable the button of
    // the first. The last remaining row cannot be removed. During reloadData() the later rows have
    // no button yet, hence the null test.
    for (int other = 0; other < tableView_->rowCount(); ++other) {
        if (QWidget* remove = cell(other, key(kRemove))) remove->setEnabled(tableView_->rowCount() > 1);
    }
    // entry is a copy, so the corrections take effect only through this assignment.
    sources_[row] = entry;
}

}  // namespace pallex
