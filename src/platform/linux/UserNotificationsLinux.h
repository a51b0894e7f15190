// User notifications through the freedesktop notification service (org.freedesktop.Notifications) on the
// session bus. Main thread only: the object lives there and receives the service's signals there.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <vector>

#include "platform/UserNotifications.h"

class QDBusError;

namespace pallex {

class UserNotificationsLinux final : public QObject, public UserNotifications {
    Q_OBJECT

public:
    // `appIcon`: an icon name or file path shown with every notification (may be empty).
    UserNotificationsLinux(QDBusConnection sessionBus, QString appIcon, QObject* parent = nullptr);
    ~UserNotificationsLinux() override;

    void setDelegate(UserNotificationsDelegate* delegate) override;
    void requestAuthorization(unsigned options, std::function<void(bool granted)> completion) override;
    void registerCategory(const NotificationCategory& category) override;
    void post(const NotificationRequest& request) override;
    void removeDeliveredNotification(const QString& identifier) override;

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& actionKey);
    void onNotificationClosed(uint serverId, uint reason);

private:
    struct Delivered {
        QString identifier;
        QString categoryIdentifier;
        QVariantMap userInfo;
    };

    // A signal about a notification whose id no answer to Notify has named yet.
    struct EarlySignal {
        QString actionKey;
        bool closed = false;
    };

    void queryCapabilities();
    void send(const NotificationRequest& request);
    void respond(uint serverId, const QString& actionKey);
    void closeOnServer(uint serverId);
    void reportUnavailable(const QDBusError& error);

    QDBusConnection bus_;
    QString appIcon_;
    UserNotificationsDelegate* delegate_ = nullptr;
    QHash<QString, NotificationCategory> categories_;

    // Whether the service interprets markup in bodies decides whether a file name like "a&b.pcapng" must be
    // escaped; it is asked once, and posts made before the answer wait for it.
    enum class Capabilities { Unknown, Asking, Known };
    Capabilities capabilities_ = Capabilities::Unknown;
    bool bodyMarkup_ = false;
    std::vector<NotificationRequest> waitingForCapabilities_;

    // Notify calls not yet answered, by a sequence number of ours, and those removed while under way.
    quint64 lastSend_ = 0;
    QHash<quint64, QString> sending_;
    QSet<quint64> removedWhileSending_;

    QHash<uint, Delivered> delivered_;  // by the service's id; forgotten when the service closes it
    // Qt may hand us the service's signals before the answer to the Notify that named the id (the answer
    // reaches us through more event-loop turns): kept while a Notify is unanswered, dropped once none is.
    QHash<uint, std::vector<EarlySignal>> early_;
    bool unavailableLogged_ = false;  // one log line per outage, not one per post
};

}  // namespace pallex
