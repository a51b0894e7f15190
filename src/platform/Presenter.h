// Everything that asks the user something: alerts, folder choosers and save panels. The tray answers with
// dialogs, the command-line tool from its flags or its terminal, tests from a script. Modal calls run on the
// main thread and return the answer; post() may be called from any thread and returns at once.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace pallex {

struct Alert {
    enum class Style { Informational, Warning, Critical };
    Style style = Style::Warning;
    QString messageText;
    QString informativeText;
    QStringList buttons{QStringLiteral("OK")};  // in order; the first is the default
    // A "Don't show this message again"-style check box, when set: its title and initial state.
    std::optional<QString> suppressionTitle;
    bool suppressionState = false;
};

struct AlertAnswer {
    int button = 0;  // index into Alert::buttons
    bool suppressed = false;
};

struct FolderRequest {
    QString prompt;                 // the confirming button, e.g. "Select"
    bool canCreateDirectories = true;
};

struct SaveRequest {
    QString prompt;                 // e.g. "Save"
    QString suggestedName;          // the file name field
    QString allowedExtension;       // e.g. "pcapng"
    QString nameFieldLabel{};       // the label before the name field, when not the toolkit's own
    bool otherTypesAllowed = false; // files of other types may be chosen too
};

class Presenter {
public:
    virtual ~Presenter() = default;

    // Main thread: shows the alert and waits for the answer.
    virtual AlertAnswer runModal(const Alert& alert) = 0;
    // Any thread: shows the alert on the main thread without waiting for it; `answered`, when given, is
    // called on the main thread with the answer.
    virtual void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered = {}) = 0;
    // Main thread: a folder chooser; nullopt when the user cancelled.
    virtual std::optional<QString> chooseFolder(const FolderRequest& request) = 0;
    // Main thread: a save panel; the chosen path, or nullopt when the user cancelled.
    virtual std::optional<QString> chooseSaveDestination(const SaveRequest& request) = 0;
    // Main thread: bring the application to the front before a modal question.
    virtual void activate() {}
    // Main thread: the settings window on the given pane (0 = the first).
    virtual void showSettings(int pane) { (void)pane; }
};

}  // namespace pallex
