// The tray's presenter over QMessageBox and QFileDialog. Main thread, except post().
#include "ui/WidgetPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "platform/Dispatch.h"
#include "settings/ui/SettingsHelper.h"
#include "ui/FileDialogLayout.h"

namespace pallex {
namespace {
// Each button carries its index in Alert::buttons under this property. makeMessageBox() writes it
// and answerOf() reads it back, because a message box arranges its buttons by role and platform,
// not in the order they were added.
constexpr char kButtonIndexProperty[] = "pallexButtonIndex";

QMessageBox::Icon iconFor(Alert::Style style) {
    switch (style) {
        case Alert::Style::Informational:
            return QMessageBox::Information;
        case Alert::Style::Warning:
            return QMessageBox::Warning;
        case Alert::Style::Critical:
            return QMessageBox::Critical;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new style is not handled.
    return QMessageBox::Warning;
}
}  // namespace

WidgetPresenter::WidgetPresenter(QWidget* parent) : parent_(parent) {}

// Shared by runModal() and showSheet(), which differ only in how they show the box. The caller
// owns the result.
std::unique_ptr<QMessageBox> WidgetPresenter::makeMessageBox(const Alert& alert, QWidget* parent) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setIcon(iconFor(alert.style));
    box->setWindowTitle(QStringLiteral("Pallex"));
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    // Alert texts are plain text: a file name with "<" must not turn into markup.
    box->setTextFormat(Qt::PlainText);
    // An alert without buttons gets a single "OK" with index 0.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    QAbstractButton* escape = nullptr;
    for (int i = 0; i < titles.size(); ++i) {
        const QString& title = titles[i];
        const bool cancel = title == QLatin1String("Cancel");
        // Position decides first, then the title: "Delete", "Cancel", "Keep" become accept, reject
        // and action with indexes 0, 1 and 2. The comparison is with the literal "Cancel", so a
        // translated title would not get the reject role or the Escape key.
        const QMessageBox::ButtonRole role =
            i == 0 ? QMessageBox::AcceptRole : (cancel ? QMessageBox::RejectRole : QMessageBox::ActionRole);
        QPushButton* button = box->addButton(title, role);
        button->setProperty(kButtonIndexProperty, i);
        if (i == 0) box->setDefaultButton(button);
        if (cancel) escape = button;
    }
    // Escape answers "Cancel" where there is one; a lone button is also what closing the box means.
    if (escape == nullptr && titles.size() == 1) escape = box->buttons().value(0);
    if (escape != nullptr) box->setEscapeButton(escape);
    if (alert.suppressionTitle) {
        auto* check = new QCheckBox(*alert.suppressionTitle);  // owned by the box
        check->setChecked(alert.suppressionState);
        box->setCheckBox(check);
    }
    return box;
}

// Works only on boxes from makeMessageBox(), whose buttons carry the index. When no button was
// clicked the escape button counts as the answer; without one, AlertAnswer keeps its default
// button. The checkbox is read whichever button was used.
AlertAnswer WidgetPresenter::answerOf(const QMessageBox& box) {
    AlertAnswer answer;
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) clicked = box.escapeButton();
    if (clicked != nullptr) answer.button = clicked->property(kButtonIndexProperty).toInt();
    if (const QCheckBox* check = box.checkBox()) answer.suppressed = check->isChecked();
    return answer;
}

// Blocks in a nested event loop until the box is answered. The box outlives exec(), so its clicked
// button and checkbox can still be read.
AlertAnswer WidgetPresenter::runModal(const Alert& alert) {
    activate();
    const std::unique_ptr<QMessageBox> box = makeMessageBox(alert, parent_);
    box->exec();
    return answerOf(*box);
}

// Returns at once; the answer comes through the callback, which may be empty.
void WidgetPresenter::showSheet(const Alert& alert, QWidget* parent,
                                std::function<void(const AlertAnswer&)> answered) {
    // Ownership passes from the unique_ptr to Qt: WA_DeleteOnClose deletes the box once it closes.
    // That deletion is deferred, so the finished() handler can still read the answer from it.
    QMessageBox* box = makeMessageBox(alert, parent).release();
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (parent != nullptr) box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, box, [box, answered = std::move(answered)](int) {
        if (answered) answered(answerOf(*box));
    });
    box->open();
}

// Captures copies and nothing of the presenter itself, so the alert is shown even if the presenter
// is gone by then. The guarded parent becomes null if its window is destroyed meanwhile, and the
// box then opens without a parent.
void WidgetPresenter::post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) {
    QPointer<QWidget> parent = parent_;
    dispatchMain([alert, parent, answered = std::move(answered)]() mutable {
        showSheet(alert, parent, std::move(answered));
    });
}

// Blocks until the dialog is closed; nullopt means the user cancelled.
std::optional<QString> WidgetPresenter::chooseFolder(const FolderRequest& request) {
    activate();
    QFileDialog dialog(parent_);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog, !useNativeDialogs_);
    // A read-only dialog offers no "New Folder".
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
    if (!request.prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, request.prompt);
    // Has an effect only when native dialogs are off, as apply() returns early otherwise.
    FileDialogLayout::apply(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> WidgetPresenter::chooseSaveDestination(const SaveRequest& request) {
    activate();
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, as a save needs.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, !useNativeDialogs_);
    if (!request.prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (!request.allowedExtension.isEmpty()) {
        // For the extension "pcapng" the filter is "*.pcapng", joined by "All Files (*)" if other
        // types are allowed. The default suffix turns a typed "trace" into "trace.pcapng".
        QStringList filters{QStringLiteral("*.%1").arg(request.allowedExtension)};
        if (request.otherTypesAllowed) filters << QFileDialog::tr("All Files (*)");
        dialog.setNameFilters(filters);
        dialog.setDefaultSuffix(request.allowedExtension);
    }
    if (!request.nameFieldLabel.isEmpty()) dialog.setLabelText(QFileDialog::FileName, request.nameFieldLabel);
    if (!request.suggestedName.isEmpty()) dialog.selectFile(request.suggestedName);
    FileDialogLayout::apply(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Brings the parent window forward before a blocking dialog, so the dialog does not open behind
// other windows. Posted alerts skip this and leave the window order alone.
void WidgetPresenter::activate() {
    if (parent_ != nullptr) {
        parent_->raise();
        parent_->activateWindow();
    }
}

void WidgetPresenter::showSettings(int pane) {
    SettingsHelper::showSettings(pane);
}

}  // namespace pallex
