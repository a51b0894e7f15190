// The window Pallex shows when its icon cannot be seen (no system tray, or no room in it): the status menu as a
// menu bar, with its keyboard shortcuts, over the status line (what is being captured, else the Wi-Fi state).
// Closing it quits, as there is then no other way back to Pallex. Main thread only.
#pragma once

#include <QMainWindow>
#include <functional>

class QLabel;

namespace pallex {

class StatusMenu;
class TrayDisplay;

class PallexMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Both must outlive the window. onClose: what closing the window does (the Quit command); it answers
    // whether the window may close now (true once the application is quitting, which closes every window).
    PallexMainWindow(StatusMenu& statusMenu, TrayDisplay& display, std::function<bool()> onClose,
                     QWidget* parent = nullptr);
    ~PallexMainWindow() override;

    QString statusLine() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();

    StatusMenu& statusMenu_;
    TrayDisplay& display_;
    std::function<bool()> onClose_;
    QLabel* icon_;
    QLabel* status_;
    QLabel* detail_;
};

}  // namespace pallex
