// Announcing delivered files and answering the user's clicks on those announcements; opening a delivered file
// in the chosen application. Posting runs on the caller's thread and hops to the main thread; answers arrive
// on the main thread.
#include <QDir>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "app/AppDelegate.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {
// Joins with one slash whether or not the base path ends in one: "/x" and "/x/" both give
// "/x/captures". An empty path becomes "/captures".
void appendPathComponent(QUrl& url, const QString& component) {
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    url.setPath(path + component);
}
}  // namespace

// The extra map travels as userInfo and comes back in didReceiveResponse, so it must hold the key
// that the uploader's branch reads there, such as "path" for LocalSingle.
void AppDelegate::postCaptureNotification(const QString& uploader, const QString& subtitle, const QString& body,
                                          const QVariantMap& extra, const QString& title) {
    if (services_.notifications == nullptr) return;
    NotificationRequest request;
    request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.categoryIdentifier = QString::fromLatin1(kCaptureDoneCategory);
    request.title = title;
    request.subtitle = subtitle;
    request.body = body;
    request.userInfo = extra;
    // Inserted after the copy, so it replaces an "uploader" entry that extra may already hold.
    request.userInfo.insert(QStringLiteral("uploader"), uploader);
    // The block can run after this call has returned and the delegate is gone, hence the guarded
    // pointer, the copied request and the second check of the service.
    QPointer<AppDelegate> self(this);
    dispatchMain([self, request] {
        if (self && self->services_.notifications != nullptr) self->services_.notifications->post(request);
    });
}

void AppDelegate::openInApplication(const QString& destination) {
    const QString application = preferences_.stringForKey(PreferenceKey::OpenInApplicationPath);
    if (services_.workspace == nullptr) {
        logFormat("Failed to open file: %s", "no desktop to open it on");
        return;
    }
    // A failure is only logged; the caller gets no result to act on.
    Result<qint64> opened = services_.workspace->openFileWithApplication(destination, application);
    if (!opened) logFormat("Failed to open file: %s", opened.error().message.c_str());
}

void AppDelegate::didReceiveResponse(const QString&, const QString& categoryIdentifier, const QVariantMap& userInfo,
                                     const QString& actionIdentifier) {
    // Whatever comes to the front now must not pop the status menu through a reopen.
    suppressMenuOnReopen_ = true;
    // The workspace check here covers the branches below, which use the pointer untested.
    if (categoryIdentifier != QLatin1String(kCaptureDoneCategory) ||
        actionIdentifier != QLatin1String(kNotificationDefaultActionIdentifier) || services_.workspace == nullptr) {
        return;
    }
    const QString uploader = userInfo.value(QStringLiteral("uploader")).toString();
    // An uploader without a branch, such as the "ExternalApplication" that sessionDidEnd posts,
    // opens nothing.
    if (uploader == QLatin1String("CloudShark")) {
        QUrl url(preferences_.stringForKey(PreferenceKey::CloudSharkApplianceURL));
        // The order of the two calls builds the path: base "/x" with id "7" ends as
        // "/x/captures/7".
        appendPathComponent(url, QStringLiteral("captures"));
        appendPathComponent(url, userInfo.value(QStringLiteral("id")).toString());
        services_.workspace->openUrl(url);
    } else if (uploader == QLatin1String("AristaPackets")) {
        QUrl url(preferences_.stringForKey(PreferenceKey::AristaPacketsServiceURL));
        // Unlike the branch above, this replaces any path in the configured URL, and setQuery
        // below likewise replaces its query.
        url.setPath(QStringLiteral("/dashboard/dashboard"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("trace_id"), userInfo.value(QStringLiteral("trace_id")).toString());
        url.setQuery(query);
        services_.workspace->openUrl(url);
    } else if (uploader == QLatin1String("LocalMultiple")) {
        // didSaveCaptureFile stores the folder of the destination here: "/caps" for
        // "/caps/a.pcap".
        const QString location = userInfo.value(QStringLiteral("location")).toString();
        Result<qint64> opened = services_.workspace->openFolder(location);
        if (!opened) {
            logFormat("Failed to open %s in the file manager: %s", qPrintable(location),
                      opened.error().message.c_str());
        }
    } else if (uploader == QLatin1String("LocalSingle")) {
        // The path is the delivered file or, when posted by showSaveFailure, the place where the
        // unsaved capture was kept.
        services_.workspace->revealInFileManager(userInfo.value(QStringLiteral("path")).toString());
    }
}

}  // namespace pallex
