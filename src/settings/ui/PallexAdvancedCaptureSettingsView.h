// The capture form for sensors that also name their Wi-Fi interface: the band, channel and width of
// PallexCaptureSettingsView plus an interface-name field that accepts letters, digits, "-" and "_".
// Main thread.
#pragma once

#include <QAbstractButton>
#include <QPointer>

#include "settings/ui/PallexCaptureSettingsView.h"

class QLineEdit;

namespace pallex {

class PallexAdvancedCaptureSettingsView final : public PallexCaptureSettingsView {
    Q_OBJECT

public:
    explicit PallexAdvancedCaptureSettingsView(QWidget* parent = nullptr);
    ~PallexAdvancedCaptureSettingsView() override;

    // Sets the interface field (empty means automatic), then the band, channel and width.
    void populateWithInterface(const QString& interface, const QString& band, const QString& channel,
                               const QString& channelWidth);
    // The interface field's text changed: characters other than letters, digits, "-" and "_" are removed.
    void controlTextDidChange();

    QVariant valueForKeyPath(const QString& keyPath) const override;
    bool hasAlertButton() const override { return true; }
    void setAlertButton(QAbstractButton* button) override { alertButton_ = button; }
    QAbstractButton* alertButton() const { return alertButton_; }
    QLineEdit* interfaceTextField() const { return interfaceTextField_; }

private:
    QPointer<QAbstractButton> alertButton_;  // the alert's confirming button; not owned
    QLineEdit* interfaceTextField_;
};

}  // namespace pallex
