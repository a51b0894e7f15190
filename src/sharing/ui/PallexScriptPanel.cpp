// The script panel. Main thread only.
#include "sharing/ui/PallexScriptPanel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "ui/FileDialogLayout.h"

namespace pallex {
namespace {
// These markers sit in the same item data slot as the script paths, so one look at the data tells
// an action from a script. Paths added by onChoose() are absolute and so cannot equal a marker.
constexpr char kClearMarker[] = "pallex:clear";
constexpr char kChooseMarker[] = "pallex:choose";
}

// The pop-up stays empty until showPanelWithTitle() or another call of populatePopUpButton() fills
// it. The widgets are children of the panel, so Qt deletes them with it and the raw pointers need
// no cleanup.
PallexScriptPanel::PallexScriptPanel(QString capturePath, Preferences& preferences, Presenter& presenter,
                                     QString python, QWidget* parent)
    : QWidget(parent, Qt::Window),
      capture_(std::move(capturePath)),
      preferences_(preferences),
      presenter_(presenter),
      python_(python.isEmpty() ? QString::fromLatin1(PallexAnalyzer::kDefaultPython) : std::move(python)),
      scriptsPopUpButton_(new QComboBox(this)),
      runButton_(new QPushButton(QStringLiteral("Launch"), this)),
      activityIndicator_(new QProgressBar(this)),
      outputTextView_(new QPlainTextEdit(this)),
      closeButton_(new QPushButton(QStringLiteral("Close"), this)) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Script:"), this));
    row->addWidget(scriptsPopUpButton_, 1);
    row->addWidget(activityIndicator_);
    row->addWidget(runButton_);
    layout->addLayout(row);
    layout->addWidget(outputTextView_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(closeButton_);
    layout->addLayout(bottom);
    scriptsPopUpButton_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    scriptsPopUpButton_->setMinimumContentsLength(40);
    activityIndicator_->setRange(0, 0);  // busy, without a percentage
    activityIndicator_->setMaximumWidth(60);
    activityIndicator_->setTextVisible(false);
    activityIndicator_->hide();
    outputTextView_->setReadOnly(true);
    runButton_->setDefault(true);
    resize(620, 320);

    // One button serves both ways: running_ decides at the moment of the click, and setRunning()
    // keeps the label in step with it.
    connect(runButton_, &QPushButton::clicked, this, [this] { running_ ? onStop() : onRun(); });
    // Going through close() rather than hide() matters: closeEvent() is where a running script
    // gets stopped.
    connect(closeButton_, &QPushButton::clicked, this, &QWidget::close);
    // activated() fires for the user's choice only, not for setCurrentIndex(). The selection
    // changes made in this class therefore never open the chooser or clear the list by themselves.
    connect(scriptsPopUpButton_, &QComboBox::activated, this, [this](int index) {
        const QString chosen = scriptsPopUpButton_->itemData(index).toString();
        if (chosen == QLatin1String(kClearMarker)) {
            onClear();
        } else if (chosen == QLatin1String(kChooseMarker)) {
            onChoose();
        } else {
            // Only real scripts are remembered; after "Choose…" the previous one is still here for
            // onChoose() to go back to.
            lastSelected_ = chosen;
        }
    });
}

PallexScriptPanel::~PallexScriptPanel() = default;

void PallexScriptPanel::showPanelWithTitle(const QString& title) {
    setWindowTitle(title);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centres by subtracting half the panel's size. At 620 × 320 on an available area of 1920
        // × 1080 at the origin, (959, 539) minus (309, 159) puts the corner at (650, 380).
        move(screen->availableGeometry().center() - rect().center());
    }
    populatePopUpButton();
    const QString last = preferences_.stringForKey(PreferenceKey::LastUsedScript);
    // The lookup needs the filled pop-up, so it follows populatePopUpButton(). It gives -1 when
    // the script has left the list or its file is gone, and the selection then stays as it was.
    const int lastIndex = last.isEmpty() ? -1 : scriptsPopUpButton_->findData(last);
    if (lastIndex >= 0) scriptsPopUpButton_->setCurrentIndex(lastIndex);
    if (scriptsPopUpButton_->currentIndex() < 0 && !sanitizedScrips().isEmpty()) {
        scriptsPopUpButton_->setCurrentIndex(0);
    }
    lastSelected_ = selectedScript();
    show();
    raise();
    activateWindow();
    // Comes after show() because the chooser's dialog is modal to this window and blocks until it
    // is answered.
    if (selectedScript().isEmpty()) onChoose();
}

// Empty when nothing is selected or when the current item is one of the two actions, so callers
// need a single test for "no script".
QString PallexScriptPanel::selectedScript() const {
    const QString path = scriptsPopUpButton_->currentData().toString();
    return path == QLatin1String(kClearMarker) || path == QLatin1String(kChooseMarker) ? QString() : path;
}

// The file system is asked on each call, so the result can shrink between two calls. Empty entries
// and repeats are dropped; the first occurrence keeps its place.
QStringList PallexScriptPanel::sanitizedScrips() const {
    QStringList scripts;
    for (const QVariant& entry : preferences_.arrayForKey(PreferenceKey::ScriptList)) {
        const QString path = entry.toString();
        if (!path.isEmpty() && QFileInfo(path).isFile() && !scripts.contains(path)) scripts.append(path);
    }
    return scripts;
}

// Rebuilds the pop-up from the stored list. Two scripts give indexes 0 and 1, a separator at 2,
// "Choose…" at 3 and "Clear" at 4; with no scripts, "Choose…" alone is at 0.
void PallexScriptPanel::populatePopUpButton() {
    const QStringList scripts = sanitizedScrips();
    scriptsPopUpButton_->clear();
    const QIcon scriptIcon = QIcon::fromTheme(QStringLiteral("text-x-script"));
    for (const QString& path : scripts) scriptsPopUpButton_->addItem(scriptIcon, path, path);
    if (!scripts.isEmpty()) scriptsPopUpButton_->insertSeparator(scriptsPopUpButton_->count());
    // Another script can always be added, also once the list has been cleared.
    scriptsPopUpButton_->addItem(QStringLiteral("Choose\u2026"), QString::fromLatin1(kChooseMarker));
    if (!scripts.isEmpty()) {
        scriptsPopUpButton_->addItem(QStringLiteral("Clear"), QString::fromLatin1(kClearMarker));
    }
    const bool any = !scripts.isEmpty();
    // During a run the button means "Stop" and has to stay usable even when the list has become
    // empty.
    runButton_->setEnabled(any || running_);
    // clear() lost the selection, so it is restored by path; indexes may have shifted. If the path
    // is gone, the combo box stays on the first item, which it selects by itself when filled.
    const int last = lastSelected_.isEmpty() ? -1 : scriptsPopUpButton_->findData(lastSelected_);
    if (last >= 0) scriptsPopUpButton_->setCurrentIndex(last);
    // Scripts that no longer exist are forgotten.
    QVariantList stored;
    for (const QString& path : scripts) stored.append(path);
    // Written only when something changed. A stored a.py, b.py, a.py with b.py deleted becomes
    // just a.py; an intact list causes no write.
    if (preferences_.arrayForKey(PreferenceKey::ScriptList) != stored) {
        preferences_.setObject(PreferenceKey::ScriptList, stored);
    }
}

std::optional<QString> PallexScriptPanel::chooseScriptWithOpenPanel() {
    QFileDialog dialog(this, QStringLiteral("Choose a Script"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Must be set before FileDialogLayout::apply(), which leaves a dialog without this option
    // untouched.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QStringLiteral("Python scripts (*.py)"));
    // The accept button says "Launch" because onChoose() runs the chosen script straight away.
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Launch"));
    FileDialogLayout::apply(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Adds a script to the list and runs it at once. An injected chooser_ takes the place of the
// dialog; both report a cancelled choice as nullopt.
void PallexScriptPanel::onChoose() {
    const std::optional<QString> chosen = chooser_ ? chooser_() : chooseScriptWithOpenPanel();
    if (!chosen || chosen->isEmpty()) {
        // Back to the script selected before, not left on "Choose…".
        const int last = lastSelected_.isEmpty() ? -1 : scriptsPopUpButton_->findData(lastSelected_);
        // Index 0 is the first script, or "Choose…" itself when the list is empty;
        // selectedScript() is then empty and onRun() does nothing.
        scriptsPopUpButton_->setCurrentIndex(last >= 0 ? last : 0);
        return;
    }
    // The absolute form lets the duplicate check below compare like with like, and keeps the entry
    // valid if the working directory changes.
    const QString path = QFileInfo(*chosen).absoluteFilePath();
    QVariantList scripts = preferences_.arrayForKey(PreferenceKey::ScriptList);
    if (!scripts.contains(path)) {
        scripts.append(path);
        preferences_.setObject(PreferenceKey::ScriptList, scripts);
    }
    populatePopUpButton();
    const int index = scriptsPopUpButton_->findData(path);
    if (index >= 0) scriptsPopUpButton_->setCurrentIndex(index);
    lastSelected_ = path;
    onRun();
}

void PallexScriptPanel::onRun() {
    const QString path = selectedScript();
    if (path.isEmpty()) return;
    // Checked again here because the file may have been deleted since the pop-up was filled.
    if (!QFileInfo(path).isFile()) {
        Alert alert;
        alert.style = Alert::Style::Warning;
        alert.messageText = QStringLiteral("The script does not exist.");
        alert.informativeText = QStringLiteral("The script '%1' cannot be found.").arg(path);
        // The alert is answered later, when the panel may be gone. The guarded pointer turns null
        // then, and the handler does nothing.
        QPointer<PallexScriptPanel> self(this);
        presenter_.post(alert, [self](const AlertAnswer&) {
            if (!self) return;
            self->populatePopUpButton();
            // Refilling dropped the missing script. If others remain, one of them is now selected
            // and the user can launch it; the chooser follows only when none is left.
            if (self->selectedScript().isEmpty()) {
                QTimer::singleShot(kChooseAfterMissingMs, self, [self] {
                    if (self) self->onChoose();
                });
            }
        });
        return;
    }
    // A new run replaces the previous analyzer (which cancels a run still going).
    analyzer_ = std::make_unique<PallexAnalyzer>(python_);
    // The delegate, the running state and the emptied view are all in place before
    // analyzeCapture(), so whatever it reports meets a panel ready for it.
    analyzer_->setDelegate(this);
    setRunning(true);
    outputTextView_->clear();
    lastSelected_ = path;
    // Kept across panels: showPanelWithTitle() preselects this script the next time.
    preferences_.setString(PreferenceKey::LastUsedScript, path);
    analyzer_->analyzeCapture(capture_, path);
}

// Used by the button and by closeEvent(). The state is reset here, as a cancelled run brings no
// result that would do it. runFinished() is not emitted on this path.
void PallexScriptPanel::onStop() {
    if (analyzer_) analyzer_->cancel();
    setRunning(false);
}

// Forgets the list but not a run in progress, which goes on and can still be stopped.
// LastUsedScript also stays, and simply finds no match in the empty list.
void PallexScriptPanel::onClear() {
    preferences_.setObject(PreferenceKey::ScriptList, QVariantList{});
    populatePopUpButton();
}

// The one place where running_ changes, so label, enabled state and indicator cannot drift apart.
// If the list is cleared during a run, "Stop" stays enabled; when the run ends, the button turns
// into a disabled "Launch".
void PallexScriptPanel::setRunning(bool running) {
    running_ = running;
    runButton_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Launch"));
    runButton_->setEnabled(running || !sanitizedScrips().isEmpty());
    activityIndicator_->setVisible(running);
}

void PallexScriptPanel::closePanelIfAutoClose() {
    if (preferences_.boolForKey(PreferenceKey::ScriptPanelAutoClose)) close();
}

void PallexScriptPanel::analyzerDidReceiveOutput(PallexAnalyzer&, const QString& output) {
    // Appended at the end, whatever the user has clicked on meanwhile, and kept in view.
    outputTextView_->moveCursor(QTextCursor::End);
    // insertPlainText() continues a line that an earlier piece left unfinished; appendPlainText()
    // would start a new paragraph each time.
    outputTextView_->insertPlainText(output);
    outputTextView_->ensureCursorVisible();
}

// Three endings: output saved, output not saved, and no output. Each emits runFinished() once, but
// only the last can wait for an alert's answer before doing so.
void PallexScriptPanel::analyzerDidTerminateWithOutput(PallexAnalyzer&, const QString& output) {
    setRunning(false);
    if (!output.isEmpty()) {
        // The complete output replaces the pieces shown so far, so the view holds the same text
        // that is saved.
        outputTextView_->setPlainText(output);
        const Result<QString> saved = PallexAnalyzer::saveOutput(capture_, output);
        if (!saved) {
            // Keep the panel open with the output in view, so nothing is lost.
            Alert alert;
            alert.style = Alert::Style::Warning;
            alert.messageText = QStringLiteral("The output could not be saved.");
            alert.informativeText = QString::fromStdString(saved.error().message);
            presenter_.post(alert, [](const AlertAnswer&) {});
            emit runFinished();
            return;
        }
        // Output stays in view until the user closes the panel, whatever ScriptPanelAutoClose says: closing
        // at once would take it away before it could be read. The preference still closes a silent run.
        emit runFinished();
        return;
    }
    // With the alert suppressed there is nothing to wait for, so closing and runFinished() follow
    // at once.
    if (preferences_.boolForKey(PreferenceKey::SuppressNoOutputAlert)) {
        closePanelIfAutoClose();
        emit runFinished();
        return;
    }
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.messageText = QStringLiteral("No output was produced.");
    alert.informativeText = QStringLiteral("The script terminated successfully but no output was produced.");
    alert.suppressionTitle = QStringLiteral("Don't show this message again");
    QPointer<PallexScriptPanel> self(this);
    presenter_.post(alert, [self](const AlertAnswer& answer) {
        if (!self) return;
        // Stores the checkbox as answered, so leaving it unticked writes false and the alert
        // appears again after the next silent run.
        self->preferences_.setBool(PreferenceKey::SuppressNoOutputAlert, answer.suppressed);
        self->closePanelIfAutoClose();
        emit self->runFinished();
    });
}

// The error text replaces any output already in view. The panel stays open whatever
// ScriptPanelAutoClose says, and runFinished() waits until the alert is answered.
void PallexScriptPanel::analyzerDidTerminateWithError(PallexAnalyzer&, const QString& error) {
    setRunning(false);
    outputTextView_->setPlainText(error);
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = QStringLiteral("The script failed to run.");
    alert.informativeText = error;
    QPointer<PallexScriptPanel> self(this);
    presenter_.post(alert, [self](const AlertAnswer&) {
        if (self) emit self->runFinished();
    });
}

void PallexScriptPanel::closeEvent(QCloseEvent* event) {
    // Closing the window stops the script; no result follows.
    if (running_) onStop();
    QWidget::closeEvent(event);
}

}  // namespace pallex
