// The window in which the user picks an analysis script from the remembered list (or adds one with "Choose…",
// always offered), launches or stops it on a capture, watches its output as it arrives, and from which the
// output is saved beside the capture (x.pcapng.out). "Close" dismisses it. Main thread only; the analyzer's
// results arrive there.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "sharing/PallexAnalyzer.h"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace pallex {

class Preferences;
class Presenter;

class PallexScriptPanel final : public QWidget, public PallexAnalyzerDelegate {
    Q_OBJECT

public:
    // capturePath: the capture the scripts run on. python: the interpreter (empty: the analyzer's default).
    PallexScriptPanel(QString capturePath, Preferences& preferences, Presenter& presenter,
                      QString python = {}, QWidget* parent = nullptr);
    ~PallexScriptPanel() override;

    // Chooses a script to add; empty: an open panel ("Launch", Python scripts). Tests script it.
    using ScriptChooser = std::function<std::optional<QString>()>;
    void setScriptChooser(ScriptChooser chooser) { chooser_ = std::move(chooser); }

    const QString& capture() const { return capture_; }
    void setCapture(const QString& capturePath) { capture_ = capturePath; }

    // Titles and centres the window, fills the pop-up, preselects the last script run, shows the window, and
    // asks for a script at once when none is known.
    void showPanelWithTitle(const QString& title);

    // Actions.
    void onChoose();
    void onRun();
    void onStop();
    void onClear();
    void populatePopUpButton();
    // The entries of "ScriptList" that exist as files, in list order.
    QStringList sanitizedScrips() const;

    void analyzerDidReceiveOutput(PallexAnalyzer& analyzer, const QString& output) override;
    void analyzerDidTerminateWithOutput(PallexAnalyzer& analyzer, const QString& output) override;
    void analyzerDidTerminateWithError(PallexAnalyzer& analyzer, const QString& error) override;

    QComboBox* scriptsPopUpButton() const { return scriptsPopUpButton_; }
    QPushButton* runButton() const { return runButton_; }
    QPushButton* closeButton() const { return closeButton_; }
    QProgressBar* activityIndicator() const { return activityIndicator_; }
    QPlainTextEdit* outputTextView() const { return outputTextView_; }
    PallexAnalyzer* analyzer() const { return analyzer_.get(); }
    bool isRunning() const { return running_; }
    // The script the pop-up has selected, or an empty string.
    QString selectedScript() const;
    // How long after a missing script the open panel follows when no script is left.
    static constexpr int kChooseAfterMissingMs = 500;

signals:
    // A run has ended and its outcome (file, alert) is handled.
    void runFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setRunning(bool running);
    void closePanelIfAutoClose();
    std::optional<QString> chooseScriptWithOpenPanel();

    QString capture_;
    Preferences& preferences_;
    Presenter& presenter_;
    QString python_;
    ScriptChooser chooser_;
    std::unique_ptr<PallexAnalyzer> analyzer_;
    bool running_ = false;

    QComboBox* scriptsPopUpButton_;
    QPushButton* runButton_;
    QProgressBar* activityIndicator_;
    QPlainTextEdit* outputTextView_;
    QPushButton* closeButton_;
    QString lastSelected_;  // what "Choose…" returns to when nothing is chosen
};

}  // namespace pallex
