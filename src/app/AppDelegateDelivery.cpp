// Delivery of closed capture files: the move into place, the completion notice and the after-saving action.
// saveCaptureFile runs on its caller's thread (packet queue, source thread or main thread); alerts go to the
// main thread; the after-saving command runs on a pool thread.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThreadPool>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

QString AppDelegate::commandForDestination(const QString& commandString, const QString& destination) {
    // The path is quoted for the shell, so no file or folder name can change what the command does.
    QString quoted = destination;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    quoted = QLatin1Char('\'') + quoted + QLatin1Char('\'');
    QString command = commandString;
    command.replace(QLatin1String("%F"), quoted);
    return command;
}

QString AppDelegate::droppedSuffix() const {
    const std::uint64_t dropped = droppedFrames_.load();
    return dropped > 0 ? QStringLiteral(", %1 dropped").arg(dropped) : QString();
}

void AppDelegate::showSaveAlertWithMessage(const QString& text) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Failed to save capture file.");
    alert.informativeText = text;
    presenter_.post(alert);
}

bool AppDelegate::saveCaptureFile(const QString& source, const QString& destination) {
    if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) {
        QFile existing(destination);
        if (!existing.remove()) {
            showSaveAlertWithMessage(existing.errorString());
            return false;
        }
    }
    QFile file(source);
    // rename() where it can; across file systems QFile copies and then removes the source.
    if (!file.rename(destination)) {
        showSaveAlertWithMessage(file.errorString());
        return false;
    }
    const bool multiple = isMultipleFileCapture();
    {
        std::lock_guard lock(countsMutex_);
        if (multiple) {
            multipleFileFolder_ = QFileInfo(destination).absolutePath();
        } else {
            deliveredFiles_.append(destination);
        }
    }
    if (preferences_.boolForKey(PreferenceKey::ShowCaptureCompleteNotification)) {
        if (!multiple) {
            postCaptureNotification(QStringLiteral("LocalSingle"), QFileInfo(destination).fileName(),
                                    QStringLiteral("%1 frames (%2)").arg(totalFrames()).arg(formatByteCount(totalBytes())) +
                                        droppedSuffix(),
                                    {{QStringLiteral("path"), destination}});
        } else if (!running_) {
            const QString files = totalCaptureFiles_ < 2 ? QStringLiteral("file") : QStringLiteral("files");
            postCaptureNotification(QStringLiteral("LocalMultiple"), captureFilePrefix_,
                                    QStringLiteral("%1 %2, %3 frames (%4)")
                                        .arg(totalCaptureFiles_)
                                        .arg(files)
                                        .arg(totalFrames())
                                        .arg(formatByteCount(totalBytes())) +
                                        droppedSuffix(),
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
    return true;
}

// Pool thread.
void AppDelegate::runCommandOnFile(const QString& destination) {
    const QString command =
        commandForDestination(preferences_.stringForKey(PreferenceKey::RunCommandString), destination);
    QProcess process;
    if (preferences_.boolForKey(PreferenceKey::RunCommandSaveOutput)) {
        process.setStandardOutputFile(destination + QStringLiteral(".txt"));
    } else {
        process.setStandardOutputFile(QProcess::nullDevice());
    }
    process.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), command});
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
