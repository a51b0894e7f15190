// The "Capture on <sensor>" dialog of a single-sensor capture: band, channel and width (and, for a sensor that
// is not a WLAN Pi, the interface), prefilled with what was chosen last time for that sensor. Main thread.
#pragma once

#include <QDialog>
#include <QVariantMap>
#include <optional>

#include "sensors/SingleSensorCaptureSource.h"

class QPushButton;

namespace pallex {

class PallexCaptureSettingsView;

class SensorCaptureDialog final : public QDialog {
    Q_OBJECT

public:
    SensorCaptureDialog(const QVariantMap& sensor, bool isGoSensor,
                        const std::optional<SensorCaptureOptions>& remembered, QWidget* parent = nullptr);

    // The options as the view shows them now.
    SensorCaptureOptions options() const;
    QPushButton* startButton() const { return startButton_; }
    PallexCaptureSettingsView* view() const { return view_; }

    // Runs the dialog; the chosen options, or none when cancelled.
    static std::optional<SensorCaptureOptions> run(const QVariantMap& sensor, bool isGoSensor,
                                                   const std::optional<SensorCaptureOptions>& remembered);

private:
    bool isGoSensor_;
    PallexCaptureSettingsView* view_;
    QPushButton* startButton_;
};

}  // namespace pallex
