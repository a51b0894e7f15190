// The tray's presenter: alerts as QMessageBox (the suppression box is its check box), folder choosers and
// save panels as QFileDialog, the settings window through SettingsHelper. Modal calls on the main thread;
// post() from any thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/Presenter.h"

class QMessageBox;

namespace pallex {

class WidgetPresenter final : public Presenter {
public:
    // parent: the window alerts are attached to (none: application-modal boxes of their own).
    explicit WidgetPresenter(QWidget* parent = nullptr);

    AlertAnswer runModal(const Alert& alert) override;
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered = {}) override;
    std::optional<QString> chooseFolder(const FolderRequest& request) override;
    std::optional<QString> chooseSaveDestination(const SaveRequest& request) override;
    void activate() override;
    void showSettings(int pane) override;

    // Main thread: the box an alert is shown in, unshown, with its buttons in the alert's order. Exposed so
    // that panels can show an alert as a sheet of their own window.
    static std::unique_ptr<QMessageBox> makeMessageBox(const Alert& alert, QWidget* parent);
    // The answer a finished box gives: the index of the clicked button (the escape button when it was
    // closed otherwise) and the check box's state.
    static AlertAnswer answerOf(const QMessageBox& box);
    // Main thread: shows the alert as a window-modal sheet of parent and returns at once.
    static void showSheet(const Alert& alert, QWidget* parent,
                          std::function<void(const AlertAnswer&)> answered);

    // Native dialogs cannot be driven by tests or run offscreen; on by default only where no desktop offers
    // its own.
    void setUseNativeDialogs(bool use) { useNativeDialogs_ = use; }

private:
    QPointer<QWidget> parent_;
    bool useNativeDialogs_ = false;
};

}  // namespace pallex
