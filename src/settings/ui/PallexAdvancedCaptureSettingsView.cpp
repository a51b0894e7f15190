// The sensor capture form with an interface-name field. Main thread.
#include "settings/ui/PallexAdvancedCaptureSettingsView.h"

#include <QFormLayout>
#include <QLineEdit>

namespace pallex {

// Adds an interface name to the band, channel and width form it derives from. Each change of the
// field's text, typed or set by populateWithInterface, passes through one filter, so both routes
// leave the same kind of text. Value lookups try the field's own key path first and then the base
// form's.
PallexAdvancedCaptureSettingsView::PallexAdvancedCaptureSettingsView(QWidget* parent)
    : PallexCaptureSettingsView(parent), interfaceTextField_(new QLineEdit(this)) {
    // The base constructor has already added its rows, so row 0 puts this one above the band.
    form()->insertRow(0, tr("Interface:"), interfaceTextField_);
    interfaceTextField_->setPlaceholderText(QStringLiteral("Automatic"));
    connect(interfaceTextField_, &QLineEdit::textChanged, this,
            &PallexAdvancedCaptureSettingsView::controlTextDidChange);
}

PallexAdvancedCaptureSettingsView::~PallexAdvancedCaptureSettingsView() = default;

void PallexAdvancedCaptureSettingsView::populateWithInterface(const QString& interface, const QString& band,
                                                              const QString& channel,
                                                              const QString& channelWidth) {
    interfaceTextField_->setText(interface.isEmpty() ? QString() : interface);
    populateWithBand(band, channel, channelWidth);
}

void PallexAdvancedCaptureSettingsView::controlTextDidChange() {
    const QString text = interfaceTextField_->text();
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        // The name reaches a command line on the sensor: nothing but letters, digits, "-" and "_".
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) kept += c;
    }
    // setText moves the cursor to the end, so it runs only when something was dropped: "en0;x"
    // becomes "en0x", while an unchanged name keeps its cursor position.
    if (kept != text) interfaceTextField_->setText(kept);  // re-enters once with nothing left to remove
}

QVariant PallexAdvancedCaptureSettingsView::valueForKeyPath(const QString& keyPath) const {
    if (keyPath == QLatin1String("interfaceTextField.stringValue")) return interfaceTextField_->text();
    return PallexCaptureSettingsView::valueForKeyPath(keyPath);
}

}  // namespace pallex
