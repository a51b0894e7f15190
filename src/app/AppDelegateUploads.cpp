// Uploads to CloudShark and Arista Packets: after a capture, from the menu, and the answers to their results.
// Uploaders live on the main thread; startUploadAfterCapture waits for the network on its caller's thread.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <thread>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "sharing/AristaPacketsUploader.h"
#include "sharing/CloudSharkUploader.h"

namespace pallex {

void AppDelegate::waitToReconnect() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(6250);
    while (!isAssociated_() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(250));
    // Associated or not, give the address configuration a moment before the upload starts.
    std::this_thread::sleep_for(duration<double>(reconnectSettleSeconds_));
}

// Packet-queue worker or source thread.
void AppDelegate::startUploadAfterCapture(QString service, QString path, QString) {
    waitToReconnect();
    QPointer<AppDelegate> self(this);
    dispatchMain([self, service, path] {
        if (!self) return;
        if (service == QLatin1String("CloudShark")) {
            self->startUpload(CloudSharkUploader::initWithFile(path));
        } else {
            self->startUpload(AristaPacketsUploader::initWithFile(path));
        }
    });
}

void AppDelegate::onUploadToCloudShark(const QString& path, const QString& tags, const QString& comments) {
    startUpload(CloudSharkUploader::initWithFile(path, tags, comments));
}

void AppDelegate::onUploadToAristaPackets(const QString& path) { startUpload(AristaPacketsUploader::initWithFile(path)); }

void AppDelegate::startUpload(std::unique_ptr<PallexUploader> uploader) {
    if (!uploader) return;
    uploader->setDelegate(this);
    PallexUploader* started = uploader.get();
    // Released after its last notice, through the event loop (never from inside its own signal).
    connect(started, &PallexUploader::finished, this, [this, started] {
        for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
            if (it->get() != started) continue;
            it->release()->deleteLater();
            uploads_.erase(it);
            break;
        }
        emit uploadEnded();
    });
    uploads_.push_back(std::move(uploader));
    started->upload();
}

void AppDelegate::didUploadFile(PallexUploader&, const QVariantMap& userInfo) {
    uploadProgress_ = -1;
    display_.updateStatusItem();
    // An upload that follows a capture leaves nothing behind in the private folder.
    const Result<QString> temporary = captureTemporaryDirectory();
    const QString privateFolder = temporary ? *temporary : QString();
    const QString name = QFileInfo(userInfo.value(QStringLiteral("filename")).toString()).fileName();
    if (!name.isEmpty() && !privateFolder.isEmpty()) QFile::remove(QDir(privateFolder).filePath(name));

    const QString service = userInfo.value(QStringLiteral("uploader")).toString();
    QString title;
    if (service == QLatin1String("CloudShark")) {
        title = QStringLiteral("Capture uploaded to CloudShark");
    } else if (service == QLatin1String("AristaPackets")) {
        title = QStringLiteral("Capture uploaded to Packets");
    } else {
        return;
    }
    const std::uint64_t frames = totalFrames();
    const QString body = frames != 0 ? QStringLiteral("%1 frames (%2)").arg(frames).arg(formatByteCount(totalBytes()))
                                     : QString();
    QVariantMap info = userInfo;
    info.remove(QStringLiteral("uploader"));
    postCaptureNotification(service, userInfo.value(QStringLiteral("filename")).toString(), body, info, title);
}

void AppDelegate::didFail(PallexUploader&, const QVariantMap& userInfo) {
    uploadProgress_ = -1;
    display_.updateStatusItem();
    const QString service = userInfo.value(QStringLiteral("uploader")).toString();
    const QString path = userInfo.value(QStringLiteral("pathtofile")).toString();
    const bool cloudShark = service == QLatin1String("CloudShark");

    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = cloudShark ? QStringLiteral("Failed to upload capture to CloudShark.")
                                   : QStringLiteral("Failed to upload capture to Packets.");
    alert.informativeText = userInfo.value(QStringLiteral("error")).toString();
    alert.buttons = {QStringLiteral("Retry"), QStringLiteral("Cancel")};
    const Result<QString> temporary = captureTemporaryDirectory();
    const QString privateFolder = temporary ? *temporary : QString();
    // A capture file still in the private folder can be rescued.
    const bool rescuable = !privateFolder.isEmpty() && QFileInfo(path).absolutePath() == privateFolder;
    if (rescuable) alert.buttons << QStringLiteral("Save As...");
    presenter_.activate();
    QPointer<AppDelegate> self(this);
    const QString tags = userInfo.value(QStringLiteral("tags")).toString();
    const QString comments = userInfo.value(QStringLiteral("comments")).toString();
    presenter_.post(alert, [self, cloudShark, path, tags, comments](const AlertAnswer& answer) {
        if (!self) return;
        if (answer.button == 0) {
            if (cloudShark) {
                self->startUpload(CloudSharkUploader::initWithFile(path, tags, comments));
            } else {
                self->startUpload(AristaPacketsUploader::initWithFile(path));
            }
        } else if (answer.button == 2) {
            const std::optional<QString> destination = self->presenter_.chooseSaveDestination(
                {QStringLiteral("Save"), QFileInfo(path).fileName(), QFileInfo(path).suffix()});
            if (destination && !QFile::rename(path, *destination)) {
                self->showSaveAlertWithMessage(QStringLiteral("%1 could not be moved to %2.").arg(path, *destination));
            }
        }
    });
}

void AppDelegate::didUpdateProgress(PallexUploader&, int completed) {
    uploadProgress_ = completed;
    display_.updateStatusItem();
}

}  // namespace pallex
