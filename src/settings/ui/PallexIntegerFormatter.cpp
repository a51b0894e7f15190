// Digits-only validation of the settings panes' integer fields. Main thread.
#include "settings/ui/PallexIntegerFormatter.h"

namespace pallex {

QValidator::State PallexIntegerFormatter::validate(QString& input, int& pos) const {
    (void)pos;
    for (const QChar c : input) {
        // ASCII digits only: other scripts' digits would not read back as a number.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return Invalid;
    }
    return Acceptable;
}

}  // namespace pallex
