// What follows the move of a capture file into place: the completion notice, the after-saving action, and
// what is said when a file could not be delivered. Called on the session's packet-queue worker or the main
// thread; alerts and notifications go to the main thread; the after-saving command runs on a pool thread.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QThreadPool>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

QString AppDelegate::commandForDestination(const QString& commandString) {
    // The path never becomes part of the command text: bash gets it as "$1", so no file or folder name can
    // change what the command does. %F becomes whatever expands to exactly "$1" where it stands: "$1" outside
    // quotes, $1 inside double quotes, and '"$1"' (close, insert, reopen) inside single quotes.
    enum class Quote { None, Single, Double } quote = Quote::None;
    QString command;
    command.reserve(commandString.size() + 16);
    for (qsizetype i = 0; i < commandString.size(); ++i) {
        const QChar c = commandString[i];
        if (c == QLatin1Char('%') && i + 1 < commandString.size() &&
            commandString[i + 1] == QLatin1Char('F')) {
            switch (quote) {
                case Quote::None:
                    command += QLatin1String("\"$1\"");
                    break;
                case Quote::Double:
                    command += QLatin1String("$1");
                    break;
                case Quote::Single:
                    command += QLatin1String("'\"$1\"'");
                    break;
            }
            ++i;
            continue;
        }
        command += c;
        if (quote == Quote::Single) {
            if (c == QLatin1Char('\'')) quote = Quote::None;
        } else if (c == QLatin1Char('\\') && i + 1 < commandString.size()) {
            command += commandString[++i];  // an escaped character opens or closes nothing
        } else if (c == QLatin1Char('"')) {
            quote = quote == Quote::Double ? Quote::None : Quote::Double;
        } else if (c == QLatin1Char('\'') && quote == Quote::None) {
            quote = Quote::Single;
        }
    }
    return command;
}

void AppDelegate::showSaveAlertWithMessage(const QString& text) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Failed to save capture file.");
    alert.informativeText = text;
    presenter_.post(alert);
}

// Any thread.
void AppDelegate::showSaveFailure(const QString& reason, const QString& keptAt) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Failed to save capture file.");
    alert.informativeText = reason + QStringLiteral("\nThe complete capture is kept at %1").arg(keptAt);
    alert.buttons = {QStringLiteral("OK"), QStringLiteral("Show")};
    QPointer<AppDelegate> self(this);
    presenter_.post(alert, [self, keptAt](const AlertAnswer& answer) {
        if (self && answer.button == 1 && self->services_.workspace != nullptr) {
            self->services_.workspace->revealInFileManager(keptAt);
        }
    });
    postCaptureNotification(QStringLiteral("LocalSingle"), QFileInfo(keptAt).fileName(),
                            QStringLiteral("Not saved: kept at %1").arg(keptAt),
                            {{QStringLiteral("path"), keptAt}}, QStringLiteral("Capture not saved"));
}

// Main thread: the save panel was cancelled.
void AppDelegate::announceKeptFile(const QString& path) {
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.messageText = QStringLiteral("The capture was not saved.");
    alert.informativeText = QStringLiteral("It is kept at %1").arg(path);
    alert.buttons = {QStringLiteral("OK"), QStringLiteral("Show")};
    QPointer<AppDelegate> self(this);
    presenter_.post(alert, [self, path](const AlertAnswer& answer) {
        if (self && answer.button == 1 && self->services_.workspace != nullptr) {
            self->services_.workspace->revealInFileManager(path);
        }
    });
}

// Session's packet-queue worker or main thread.
void AppDelegate::didSaveCaptureFile(CaptureSession& session, const QString& destination) {
    const bool multiple = session.isMultipleFileCapture();
    if (preferences_.boolForKey(PreferenceKey::ShowCaptureCompleteNotification)) {
        if (!multiple) {
            postCaptureNotification(QStringLiteral("LocalSingle"), QFileInfo(destination).fileName(),
                                    session.summary(), {{QStringLiteral("path"), destination}});
        } else if (!session.running()) {
            const std::int64_t files = session.totalCaptureFiles();
            postCaptureNotification(QStringLiteral("LocalMultiple"), session.captureFilePrefix(),
                                    QStringLiteral("%1 %2, ").arg(files).arg(
                                        files < 2 ? QStringLiteral("file") : QStringLiteral("files")) +
                                        session.summary(),
                                    {{QStringLiteral("location"), QFileInfo(destination).absolutePath()}});
        }
    }
    if (!multiple) {
        const QString application = preferences_.stringForKey(PreferenceKey::OpenInApplicationPath);
        if (preferences_.boolForKey(PreferenceKey::OpenInApplication) && !application.isEmpty()) {
            openInApplication(destination);
        } else if (preferences_.boolForKey(PreferenceKey::RunCommand)) {
            QThreadPool::globalInstance()->start([this, destination] { runCommandOnFile(destination); });
        }
    }
}

// Pool thread.
void AppDelegate::runCommandOnFile(const QString& destination) {
    const QString command = commandForDestination(preferences_.stringForKey(PreferenceKey::RunCommandString));
    QProcess process;
    if (preferences_.boolForKey(PreferenceKey::RunCommandSaveOutput)) {
        process.setStandardOutputFile(destination + QStringLiteral(".txt"));
    } else {
        process.setStandardOutputFile(QProcess::nullDevice());
    }
    // bash -c COMMAND NAME PATH: the path is "$1" inside the command, never part of its text.
    process.start(QStringLiteral("/bin/bash"),
                  {QStringLiteral("-c"), command, QStringLiteral("pallex"), destination});
    QByteArray errors;
    if (process.waitForStarted(-1)) {
        while (!process.waitForFinished(100)) errors += process.readAllStandardError();
        errors += process.readAllStandardError();
    }
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (process.error() == QProcess::FailedToStart) errors = process.errorString().toUtf8();
    if (status == 0 && process.error() != QProcess::FailedToStart) return;

    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("The command failed with error %1.").arg(status);
    alert.informativeText = QString::fromUtf8(errors);
    alert.buttons = {QStringLiteral("OK"), QStringLiteral("Settings…")};
    Presenter& presenter = presenter_;
    presenter_.post(alert, [&presenter](const AlertAnswer& answer) {
        if (answer.button == 1) presenter.showSettings(0);
    });
}

}  // namespace pallex
