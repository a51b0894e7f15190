// Uploads to CloudShark and Arista Packets: after a capture, from the menu, and the answers to their results.
// Uploaders live on the main thread; startUploadAfterCapture waits for the network on its caller's thread,
// and a "Save As..." rescue copies on the main thread when the destination is on another file system.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <thread>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "app/FileDelivery.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "sharing/AristaPacketsUploader.h"
#include "sharing/CloudSharkUploader.h"
#include "wifi/WiFiInterface.h"

namespace pallex {
namespace {

// The "N frames (X)" text of the capture that made an uploaded file, kept on its uploader: by the time the
// upload ends, the controller's counters may belong to the next capture. Empty for a file from the menu.
constexpr char kCaptureSummaryProperty[] = "pallexCaptureSummary";

// Whether path lies in the private capture folder: only a file there is the controller's own, to delete once
// uploaded or to rescue with "Save As...". A file the user chose lives elsewhere and is never touched.
bool isInCaptureTemporaryDirectory(const QString& path) {
    if (path.isEmpty()) return false;
    const Result<QString> directory = captureTemporaryDirectory();
    if (!directory) return false;
    const QString folder = QFileInfo(path).absoluteDir().canonicalPath();
    return !folder.isEmpty() && folder == QDir(*directory).canonicalPath();
}

}  // namespace

void AppDelegate::waitToReconnect() {
    using namespace std::chrono;
    // A capture that never left the network (a device, a file, an interface that was not associated) has
    // nothing to wait for.
    if (!awaitingReconnect_.exchange(false)) return;
    const auto associated = [this] {
        return isAssociated_ ? isAssociated_() : airport_ == nullptr || airport_->isAssociated();
    };
    const auto deadline = steady_clock::now() + milliseconds(6250);
    while (!associated() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(250));
    // Associated or not, give the address configuration a moment before the upload starts.
    std::this_thread::sleep_for(duration<double>(reconnectSettleSeconds_));
}

// Packet-queue worker or source thread. Everything the upload needs comes in the arguments: a following
// capture may change the controller's members while this waits.
void AppDelegate::startUploadAfterCapture(QString service, QString path, QString summary) {
    waitToReconnect();
    QPointer<AppDelegate> self(this);
    dispatchMain([self, service = std::move(service), path = std::move(path), summary = std::move(summary)] {
        if (!self) return;
        std::unique_ptr<PallexUploader> uploader;
        if (service == QLatin1String("CloudShark")) {
            uploader = CloudSharkUploader::initWithFile(path);
        } else {
            uploader = AristaPacketsUploader::initWithFile(path);
        }
        uploader->setProperty(kCaptureSummaryProperty, summary);
        self->startUpload(std::move(uploader));
    });
}

void AppDelegate::onUploadToCloudShark(const QString& path, const QString& tags, const QString& comments) {
    startUpload(CloudSharkUploader::initWithFile(path, tags, comments));
}

void AppDelegate::onUploadToAristaPackets(const QString& path) {
    startUpload(AristaPacketsUploader::initWithFile(path));
}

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

void AppDelegate::didUploadFile(PallexUploader& uploader, const QVariantMap& userInfo) {
    uploadProgress_ = -1;
    display_.updateStatusItem();
    // An upload that follows a capture leaves nothing behind in the private folder. Only the file this
    // uploader sent goes: the "filename" of the answer is the service's name for it, not a local file.
    const QString path = uploader.pathToFile();
    if (isInCaptureTemporaryDirectory(path) && !QFile::remove(path)) {
        logFormat("Failed to remove the uploaded file %s", qPrintable(path));
    }

    const QString service = userInfo.value(QStringLiteral("uploader")).toString();
    QString title;
    if (service == QLatin1String("CloudShark")) {
        title = QStringLiteral("Capture uploaded to CloudShark");
    } else if (service == QLatin1String("AristaPackets")) {
        title = QStringLiteral("Capture uploaded to Packets");
    } else {
        return;
    }
    QVariantMap info = userInfo;
    info.remove(QStringLiteral("uploader"));
    postCaptureNotification(service, userInfo.value(QStringLiteral("filename")).toString(),
                            uploader.property(kCaptureSummaryProperty).toString(), info, title);
}

void AppDelegate::didFail(PallexUploader& uploader, const QVariantMap& userInfo) {
    uploadProgress_ = -1;
    display_.updateStatusItem();
    const QString path = uploader.pathToFile();
    // The failed uploader's own class decides the service named and the one a retry goes to.
    const auto* cloudSharkUploader = qobject_cast<const CloudSharkUploader*>(&uploader);
    const bool cloudShark = cloudSharkUploader != nullptr;

    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = cloudShark ? QStringLiteral("Failed to upload capture to CloudShark.")
                                   : QStringLiteral("Failed to upload capture to Packets.");
    alert.informativeText = userInfo.value(QStringLiteral("error")).toString();
    alert.buttons = {QStringLiteral("Retry"), QStringLiteral("Cancel")};
    // A capture file still in the private folder can be rescued; say where it is, for whoever cannot click.
    if (isInCaptureTemporaryDirectory(path)) {
        alert.buttons << QStringLiteral("Save As...");
        alert.informativeText += QStringLiteral("\nThe capture is kept at %1").arg(path);
    }
    presenter_.activate();
    QPointer<AppDelegate> self(this);
    const QString tags = cloudShark ? cloudSharkUploader->tags() : QString();
    const QString comments = cloudShark ? cloudSharkUploader->comments() : QString();
    const QString summary = uploader.property(kCaptureSummaryProperty).toString();
    presenter_.post(alert, [self, cloudShark, path, tags, comments, summary](const AlertAnswer& answer) {
        if (!self) return;
        if (answer.button == 0) {
            std::unique_ptr<PallexUploader> retry;
            if (cloudShark) {
                retry = CloudSharkUploader::initWithFile(path, tags, comments);
            } else {
                retry = AristaPacketsUploader::initWithFile(path);
            }
            retry->setProperty(kCaptureSummaryProperty, summary);
            self->startUpload(std::move(retry));
        } else if (answer.button == 2) {
            SaveRequest request;
            request.prompt = QStringLiteral("Save");
            request.suggestedName = QFileInfo(path).fileName();
            request.allowedExtension = QFileInfo(path).suffix();
            const std::optional<QString> destination = self->presenter_.chooseSaveDestination(request);
            if (!destination) return;
            // The save panel has already asked before replacing a file.
            if (Result<QString> moved = FileDelivery::moveFile(path, *destination, FileDelivery::Existing::Replace);
                !moved) {
                self->showSaveFailure(QString::fromStdString(moved.error().message), path);
            }
        }
    });
}

void AppDelegate::didUpdateProgress(PallexUploader&, int completed) {
    uploadProgress_ = completed;
    display_.updateStatusItem();
}

}  // namespace pallex
