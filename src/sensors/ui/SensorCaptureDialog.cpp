/*
 * Asks for the settings of a capture on a single sensor and returns them as a value. run() shows
 * the dialog modally and, once it is accepted, reads the settings with options() while the
 * controls still exist; any other ending gives nullopt. The kind of sensor, fixed at construction,
 * decides which settings view is embedded and whether an interface name is asked for and returned.
 * The settings live in that view alone, so options() reflects whatever it shows at the time of the
 * call.
 */
#include "sensors/ui/SensorCaptureDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "sensors/PallexSensors.h"
#include "settings/ui/PallexAdvancedCaptureSettingsView.h"
#include "settings/ui/PallexCaptureSettingsView.h"

namespace pallex {

SensorCaptureDialog::SensorCaptureDialog(const QVariantMap& sensor, bool isGoSensor,
                                         const std::optional<SensorCaptureOptions>& remembered, QWidget* parent)
    : QDialog(parent), isGoSensor_(isGoSensor) {
    const QString name = sensor.value(SensorKey::Name).toString();
    setWindowTitle(tr("Capture on %1").arg(name));
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(tr("Capture on %1").arg(name), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    layout->addWidget(new QLabel(isGoSensor ? tr("Select the channel and channel width.")
                                            : tr("Select the interface name, channel, and channel width."),
                                 this));
    // Keeps the derived type at hand, because filling in an interface name needs it while view_
    // serves both kinds. Stays null for a Go sensor, and the test further down relies on that.
    PallexAdvancedCaptureSettingsView* advanced = nullptr;
    if (isGoSensor) {
        view_ = new PallexCaptureSettingsView(this);
    } else {
        advanced = new PallexAdvancedCaptureSettingsView(this);
        view_ = advanced;
    }
    layout->addWidget(view_);
    auto* buttons = new QDialogButtonBox(this);
    startButton_ = buttons->addButton(tr("Start Capture"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    startButton_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    if (view_->hasAlertButton()) view_->setAlertButton(startButton_);
    // Without remembered settings nothing is filled in, and the view keeps the values it starts
    // with.
    if (remembered) {
        if (advanced != nullptr) {
            advanced->populateWithInterface(remembered->interfaceName, remembered->band, remembered->channelNumber,
                                            remembered->channelWidth);
        } else {
            view_->populateWithBand(remembered->band, remembered->channelNumber, remembered->channelWidth);
        }
    }
}

SensorCaptureOptions SensorCaptureDialog::options() const {
    SensorCaptureOptions options;
    // For a Go sensor the interface name keeps its default, as the view built for it is not the
    // one with that field.
    if (!isGoSensor_)
        options.interfaceName = view_->valueForKeyPath(QStringLiteral("interfaceTextField.stringValue")).toString();
    options.band = view_->valueForKeyPath(QStringLiteral("bandPopUpButton.titleOfSelectedItem")).toString();
    options.channelNumber = view_->valueForKeyPath(QStringLiteral("channelPopUpButton.titleOfSelectedItem")).toString();
    options.channelWidth =
        view_->valueForKeyPath(QStringLiteral("channelWidthPopUpButton.titleOfSelectedItem")).toString();
    // Read from the same pop-up as the channel number, so both describe one selected item. A value
    // that is not a number would give 0.
    options.frequency = view_->valueForKeyPath(QStringLiteral("channelPopUpButton.selectedTag")).toInt();
    return options;
}

std::optional<SensorCaptureOptions> SensorCaptureDialog::run(const QVariantMap& sensor, bool isGoSensor,
                                                             const std::optional<SensorCaptureOptions>& remembered) {
    SensorCaptureDialog dialog(sensor, isGoSensor, remembered);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.options();
}

}  // namespace pallex
