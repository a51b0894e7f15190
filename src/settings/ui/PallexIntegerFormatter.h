// The integer fields of the settings panes: while editing, only decimal digits (or nothing) may be typed.
// Main thread (a validator of a line edit).
#pragma once

#include <QValidator>

namespace pallex {

class PallexIntegerFormatter final : public QValidator {
    Q_OBJECT

public:
    explicit PallexIntegerFormatter(QObject* parent = nullptr) : QValidator(parent) {}

    // Acceptable when the text is empty or all decimal digits, otherwise Invalid; never changes the text.
    State validate(QString& input, int& pos) const override;
    // Proposes no replacement text.
    void fixup(QString& input) const override { (void)input; }
};

}  // namespace pallex
