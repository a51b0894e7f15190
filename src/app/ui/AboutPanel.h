// The about panel: the application's name and version, its icon, and the credits text (a rich-text
// resource). Main thread only.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace pallex {

class AboutPanel final {
public:
    // The credits as rich text.
    static QString credits();
    // Shows the panel, one at a time, without waiting for it to be closed; returns it (tests).
    static QMessageBox* show(QWidget* parent = nullptr);
};

}  // namespace pallex
