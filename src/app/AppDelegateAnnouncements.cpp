// Announcing delivered files and handing them on: completion notices, opening in an application, uploads.
// Runs on the caller's thread (see AppDelegateDelivery.cpp).
#include "app/AppDelegate.h"
#include "platform/Log.h"

namespace pallex {

void AppDelegate::postCaptureNotification(const QString& uploader, const QString& subtitle, const QString& body,
                                          const QVariantMap& extra) {
    (void)extra;
    logFormat("Capture completed (%s): %s, %s", qPrintable(uploader), qPrintable(subtitle), qPrintable(body));
}

void AppDelegate::openInApplication(const QString& destination) {
    logFormat("Failed to open file: %s", qPrintable(destination));
}

void AppDelegate::startUploadAfterCapture(const QString& service, const QString& path) {
    logFormat("Upload to %s of %s is not available", qPrintable(service), qPrintable(path));
}

}  // namespace pallex
