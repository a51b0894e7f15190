// The common shape of a settings pane: a widget that refreshes itself each time it appears and saves pending
// edits when the settings window loses the focus. Main thread.
#pragma once

#include <QWidget>

namespace pallex {

class SettingsViewController : public QWidget {
    Q_OBJECT

public:
    explicit SettingsViewController(QWidget* parent = nullptr) : QWidget(parent) {}
    // Cuts the pane's ties to its controls and the application before QWidget deletes the controls: a field
    // that loses the focus while it goes would otherwise call into a pane that no longer exists.
    ~SettingsViewController() override;

    // Fills the controls from the preferences; run each time the pane is shown.
    virtual void viewWillAppear() {}
    // The settings window stopped being the active window: commit what is being edited.
    virtual void windowDidResignKey() {}

protected:
    void showEvent(QShowEvent* event) override;
};

}  // namespace pallex
