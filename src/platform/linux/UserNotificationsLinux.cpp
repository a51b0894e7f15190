// org.freedesktop.Notifications over QtDBus: Notify/CloseNotification out, ActionInvoked/NotificationClosed
// in. Main thread only; every call is asynchronous, so a missing or stuck service never blocks the main loop.
#include "platform/linux/UserNotificationsLinux.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "platform/Log.h"

namespace pallex {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The installed desktop entry's name without ".desktop": lets the daemon group and configure our
// notifications.
const QString kDesktopEntry = QStringLiteral("com.quorvane.pallex");
// Long enough for a service that has to be started on demand, short enough that a hung one is noticed.
constexpr int kCallTimeoutMs = 10000;

QDBusMessage methodCall(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The service has no subtitle: it becomes the first line of the body.
QString bodyText(const NotificationRequest& request, bool markup) {
    QStringList lines;
    for (const QString& part : {request.subtitle, request.body}) {
        if (!part.isEmpty()) lines << (markup ? part.toHtmlEscaped() : part);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

UserNotificationsLinux::UserNotificationsLinux(QDBusConnection sessionBus, QString appIcon, QObject* parent)
    : QObject(parent), bus_(std::move(sessionBus)), appIcon_(std::move(appIcon)) {
    // Matched on the service name, so the subscription follows the service when it is (re)started later.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
    // A service that was replaced (a restarted daemon, another one installed) numbers its notifications anew
    // and may read bodies differently: what we knew of the old one must not be applied to the new one.
    auto* ownerWatcher =
        new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        delivered_.clear();
        early_.clear();
        if (capabilities_ == Capabilities::Known) capabilities_ = Capabilities::Unknown;
    });
}

UserNotificationsLinux::~UserNotificationsLinux() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(onNotificationClosed(uint, uint)));
}

void UserNotificationsLinux::setDelegate(UserNotificationsDelegate* delegate) {
    delegate_ = delegate;
}

void UserNotificationsLinux::requestAuthorization(unsigned /*options*/,
                                                  std::function<void(bool granted)> completion) {
    // The freedesktop service has no permission step: notifications are always allowed.
    if (!completion) return;
    QTimer::singleShot(0, this, [completion = std::move(completion)] { completion(true); });
}

void UserNotificationsLinux::registerCategory(const NotificationCategory& category) {
    categories_.insert(category.identifier, category);
}

void UserNotificationsLinux::post(const NotificationRequest& request) {
    // A connection that never came up stays down, and its calls would never be answered at all.
    if (!bus_.isConnected()) {
        reportUnavailable(bus_.lastError());
        return;
    }
    if (capabilities_ == Capabilities::Known) {
        send(request);
        return;
    }
    waitingForCapabilities_.push_back(request);
    if (capabilities_ == Capabilities::Unknown) queryCapabilities();
}

void UserNotificationsLinux::removeDeliveredNotification(const QString& identifier) {
    std::erase_if(waitingForCapabilities_,
                  [&](const NotificationRequest& request) { return request.identifier == identifier; });
    for (auto it = sending_.cbegin(); it != sending_.cend(); ++it) {
        if (it.value() == identifier) removedWhileSending_.insert(it.key());
    }
    for (auto it = delivered_.begin(); it != delivered_.end();) {
        if (it->identifier == identifier) {
            closeOnServer(it.key());
            it = delivered_.erase(it);
        } else {
            ++it;
        }
    }
}

void UserNotificationsLinux::queryCapabilities() {
    capabilities_ = Capabilities::Asking;
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(methodCall(QStringLiteral("GetCapabilities")), kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        if (reply.isError()) {
            // Asked again with the next post: a service may appear later. The posts waiting now are still
            // sent, and fail or succeed on their own.
            capabilities_ = Capabilities::Unknown;
            bodyMarkup_ = false;
        } else {
            capabilities_ = Capabilities::Known;
            bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
        }
        for (const NotificationRequest& request : std::exchange(waitingForCapabilities_, {})) send(request);
    });
}

void UserNotificationsLinux::send(const NotificationRequest& request) {
    // Pairs of action key and label; "default" is the click on the notification and shows no button.
    QStringList actions{QString::fromLatin1(kNotificationDefaultActionIdentifier), QString()};
    const auto category = categories_.constFind(request.categoryIdentifier);
    if (!request.categoryIdentifier.isEmpty() && category != categories_.cend()) {
        for (const NotificationAction& action : category->actions)
            actions << action.identifier << action.title;
    }
    QDBusMessage call = methodCall(QStringLiteral("Notify"));
    call << QStringLiteral("Pallex") << uint{0} << appIcon_ << request.title << bodyText(request, bodyMarkup_)
         << actions << QVariantMap{{QStringLiteral("desktop-entry"), kDesktopEntry}} << -1;

    const quint64 sequence = ++lastSend_;
    sending_.insert(sequence, request.identifier);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, sequence,
             delivered = Delivered{request.identifier, request.categoryIdentifier, request.userInfo}](
                QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                sending_.remove(sequence);
                const bool removed = removedWhileSending_.remove(sequence);
                const QDBusPendingReply<uint> reply = *finished;
                const uint serverId = reply.isError() ? 0 : reply.value();
                const std::vector<EarlySignal> early = early_.take(serverId);
                // With no Notify unanswered, the rest concern notifications of other clients.
                if (sending_.isEmpty()) early_.clear();
                if (reply.isError()) {
                    reportUnavailable(reply.error());
                    return;
                }
                unavailableLogged_ = false;
                if (removed) {
                    closeOnServer(serverId);
                    return;
                }
                delivered_.insert(serverId, delivered);
                for (const EarlySignal& signal : early) {
                    if (signal.closed) {
                        delivered_.remove(serverId);
                        break;
                    }
                    respond(serverId, signal.actionKey);
                }
            });
}

void UserNotificationsLinux::closeOnServer(uint serverId) {
    QDBusMessage call = methodCall(QStringLiteral("CloseNotification"));
    call << serverId;
    // Fire and forget: the only failure is a notification that has already gone.
    bus_.asyncCall(call, kCallTimeoutMs);
}

void UserNotificationsLinux::reportUnavailable(const QDBusError& error) {
    if (unavailableLogged_) return;
    unavailableLogged_ = true;
    logLine(
        (QStringLiteral("Notifications are not shown: no notification service answers on the session bus (") +
         error.name() + QStringLiteral(": ") + error.message() + QStringLiteral(")."))
            .toStdString());
}

void UserNotificationsLinux::respond(uint serverId, const QString& actionKey) {
    const auto it = delivered_.constFind(serverId);
    if (it == delivered_.cend()) return;  // removed meanwhile
    const Delivered delivered = *it;      // the delegate may post or remove, changing delivered_
    if (delegate_) {
        delegate_->didReceiveResponse(delivered.identifier, delivered.categoryIdentifier, delivered.userInfo,
                                      actionKey);
    }
}

void UserNotificationsLinux::onActionInvoked(uint serverId, const QString& actionKey) {
    if (delivered_.contains(serverId)) {
        respond(serverId, actionKey);
    } else if (!sending_.isEmpty()) {
        early_[serverId].push_back({actionKey, false});
    }  // else not ours, or removed
}

void UserNotificationsLinux::onNotificationClosed(uint serverId, uint /*reason*/) {
    if (!delivered_.remove(serverId) && !sending_.isEmpty()) early_[serverId].push_back({QString(), true});
}

std::unique_ptr<UserNotifications> makeUserNotifications() {
    // The icon name the application's desktop entry installs.
    return std::make_unique<UserNotificationsLinux>(QDBusConnection::sessionBus(),
                                                    QStringLiteral("com.quorvane.pallex"));
}

}  // namespace pallex
