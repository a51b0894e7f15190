// New versions of Pallex: reads the appcast (an RSS feed named by the "UpdateFeedURL" preference) over
// HTTPS, compares its newest item with this build, and tells the user — a notification for a scheduled check,
// an alert for one the user asked for, whose "Download" opens the item's page. Off when no feed is set.
// Main thread only (the network replies arrive there).
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Result.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace pallex {

class Preferences;
class Presenter;
class UserNotifications;

// One release announced by the appcast.
struct AppcastItem {
    QString title;
    QString version;         // compared with this build's version
    QString displayVersion;  // shown to the user (the version when the item has none of its own)
    QUrl link;               // the release's page, which "Download" opens
    QString releaseNotes;
};

// The newest item of an appcast (RSS 2.0, versions in the pallex namespace or the enclosure); none when it
// announces nothing. An error for a document that is not such a feed.
Result<std::optional<AppcastItem>> newestAppcastItem(const QByteArray& document);

class Updater final : public QObject {
    Q_OBJECT

public:
    static constexpr char kNotificationIdentifier[] = "UpdateNotification";
    static constexpr char kNamespace[] = "https://quorvane.com/xml-namespaces/pallex-appcast";

    // currentVersion: this build's version. openUrl: opens a web page for "Download".
    Updater(Preferences& preferences, Presenter& presenter, UserNotifications* notifications,
            std::function<void(const QUrl&)> openUrl, QString currentVersion, QObject* parent = nullptr);
    ~Updater() override;

    // The feed to read: https, or http to this machine only (an update offer must not be forged on the
    // way); invalid when none is set or it is not allowed.
    QUrl feedUrl() const;
    bool isEnabled() const { return feedUrl().isValid(); }

    // Schedules the background checks: the first after firstDelaySeconds, then every intervalSeconds.
    void start(double firstDelaySeconds = 60, double intervalSeconds = 24 * 3600);
    // The user's "Check for Updates…": every outcome is shown.
    void checkForUpdates();
    // A scheduled check: only a newer version is announced, gently, by a notification.
    void checkForUpdatesInBackground();

    // --- The hooks the standard update interface asks (main thread) ---
    // A background check is being scheduled: ask for permission to notify (alert, sound and badge).
    void updaterWillScheduleUpdateCheck();
    bool supportsGentleScheduledUpdateReminders() const { return true; }
    // An update is about to be shown; one found by a scheduled check is announced by a notification.
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem& update,
                                                   bool userInitiated);
    // The user now looks at the update: the announcement has done its work.
    void standardUserDriverDidReceiveUserAttention(const AppcastItem& update);

    // The item of the last check that found a newer version.
    const std::optional<AppcastItem>& availableUpdate() const { return availableUpdate_; }
    // Appcasts larger than this are refused (a feed is a few kilobytes).
    static constexpr qint64 kMaximumFeedBytes = 1024 * 1024;

signals:
    // A check has ended: an update found or not, or an error (for tests and the menu's state).
    void checkFinished(bool updateFound);

private:
    void check(bool userInitiated);
    void finishCheck(QNetworkReply* reply, bool userInitiated);
    void showUpdate(const AppcastItem& update, bool userInitiated);
    bool isNewer(const QString& version) const;

    Preferences& preferences_;
    Presenter& presenter_;
    UserNotifications* notifications_;
    std::function<void(const QUrl&)> openUrl_;
    QString currentVersion_;
    std::unique_ptr<QNetworkAccessManager> network_;
    QPointer<QNetworkReply> pending_;
    QTimer schedule_;
    QMetaObject::Connection rescheduling_;
    std::optional<AppcastItem> availableUpdate_;
};

}  // namespace pallex
