// The modal window in which the user describes the sources of a multi-sensor capture: one row per source
// (sensor, interface, band, channel, width), checked in the background for duplicates and for one machine
// reached under two names, plus the per-frame packet size limit. Main thread; the check resolves host names
// on a pool thread and posts its verdict back.
#pragma once

#include <QDialog>
#include <QList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace pallex {

class PallexSensors;
class Preferences;

class PallexMultiSensorCapturePanel final : public QDialog {
    Q_OBJECT

public:
    // The entries' keys and the band titles.
    static constexpr char kSensor[] = "sensor";
    static constexpr char kInterface[] = "interface";
    static constexpr char kBand[] = "band";
    static constexpr char kChannelNumber[] = "channelNumber";
    static constexpr char kChannelFrequency[] = "channelFrequency";
    static constexpr char kChannelWidth[] = "channelWidth";
    static constexpr char kRemove[] = "remove";
    static constexpr char kBand2GHz5GHz[] = "2.4 / 5 GHz";
    static constexpr char kBand6GHz[] = "6 GHz";

    // sources: the entries to edit. The sensors offered are the registry's main list as it is now.
    PallexMultiSensorCapturePanel(PallexSensors& registry, Preferences& preferences, QVariantList sources,
                                  QWidget* parent = nullptr);
    ~PallexMultiSensorCapturePanel() override;

    // Runs the panel modally: the edited entries on "Start Capture", nullopt on cancel.
    static std::optional<QVariantList> run(PallexSensors& registry, Preferences& preferences,
                                           const QVariantList& sources);

    // A new entry on the registry's first sensor, channel 1 at 20 MHz.
    static QVariantMap newEntry(const QList<QVariantMap>& sensors);

    const QVariantList& sources() const { return sources_; }
    bool invalidConfiguration() const { return invalidConfiguration_; }
    const QString& invalidConfigurationMessage() const { return invalidConfigurationMessage_; }

    QTableWidget* tableView() const { return tableView_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QLineEdit* packetSizeTextField() const { return packetSizeTextField_; }
    QCheckBox* limitPacketSizeCheckBox() const { return limitPacketSizeCheckBox_; }
    QPushButton* startCaptureButton() const { return startCaptureButton_; }
    QPushButton* addSourceButton() const { return addSourceButton_; }
    // The control of a cell by column identifier ("sensor", "interface", …, "remove").
    QWidget* cell(int row, const QString& identifier) const;

    void onStartCapture();
    void onCancel();
    void onAddSource();
    void onRemoveSource(int row);
    // A cell control of the row changed: the entry takes its value.
    void onEditSource(int row, const QString& identifier);
    // Checks a copy of the entries on a pool thread; the verdict arrives on the main thread.
    void checkConfiguration();
    // The field's size, or the stored one when the field is empty or 0, clamped to 32…65535, shown and
    // stored in "MultiSourceMaxPacketSize".
    void validatePacketSize();
    // Fills a channel pop-up with the band's channels: the number as title, the frequency in MHz as data.
    static void populateMenu(QComboBox* menu, const QString& band);

    // Closing the window or Escape outside a text cell cancels.
    void reject() override;

signals:
    // A check's verdict has been applied (main thread).
    void configurationChecked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reloadData();
    void makeRow(int row);
    void updateRow(int row);
    int rowOf(const QWidget* control, int column) const;
    void applyVerdict(quint64 generation, const QString& problem);

    PallexSensors& registry_;
    Preferences& preferences_;
    QVariantList sources_;
    QList<QVariantMap> sensors_;
    bool invalidConfiguration_ = false;
    QString invalidConfigurationMessage_;
    quint64 checkGeneration_ = 0;  // main thread: only the latest check's verdict is applied

    QTableWidget* tableView_;
    QLabel* errorLabel_;
    QLineEdit* packetSizeTextField_;
    QCheckBox* limitPacketSizeCheckBox_;
    QPushButton* addSourceButton_;
    QPushButton* startCaptureButton_;
    QPushButton* cancelButton_;
};

}  // namespace pallex
