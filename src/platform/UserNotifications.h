// User notifications with actions: posting, removing, categories, and the user's answers. Main thread only:
// every call, and every answer delivered to the delegate.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace pallex {

// The action of a click on the notification itself.
inline constexpr char kNotificationDefaultActionIdentifier[] = "default";
// The action the "com.quorvane.pallex.notification.capture-done" category offers.
inline constexpr char kNotificationDismissActionIdentifier[] = "dismiss";

struct NotificationAction {
    QString identifier;
    QString title;  // the button's text
};

// A category names the actions offered beside the default one by every notification that carries it.
struct NotificationCategory {
    QString identifier;
    QList<NotificationAction> actions;
};

struct NotificationRequest {
    QString identifier;          // the caller's name for it, usually a fresh UUID string
    QString categoryIdentifier;  // empty: no category, only the default action
    QString title;
    QString subtitle;      // may be empty
    QString body;          // may be empty
    QVariantMap userInfo;  // handed back with the answer
};

// Authorization options, as a bit mask (alert, sound and badge is 7).
enum NotificationAuthorizationOption : unsigned {
    NotificationAuthorizationBadge = 1,
    NotificationAuthorizationSound = 2,
    NotificationAuthorizationAlert = 4,
};

class UserNotificationsDelegate {
public:
    virtual ~UserNotificationsDelegate() = default;
    // The user chose an action on a notification we posted: kNotificationDefaultActionIdentifier for a click,
    // otherwise the identifier of one of its category's actions. Main thread.
    virtual void didReceiveResponse(const QString& identifier, const QString& categoryIdentifier,
                                    const QVariantMap& userInfo, const QString& actionIdentifier) = 0;
};

class UserNotifications {
public:
    virtual ~UserNotifications() = default;

    // Not owned. Answers are delivered directly from the handlers of the service's messages, never posted for
    // later, so a delegate that unsets itself (nullptr) before it goes is never called afterwards.
    virtual void setDelegate(UserNotificationsDelegate* delegate) = 0;

    // Asks permission to show notifications; `completion` runs later on the main thread with the answer,
    // unless this object has gone by then.
    virtual void requestAuthorization(unsigned options, std::function<void(bool granted)> completion) = 0;

    // Registers a category (replacing one of the same identifier) for the requests posted after it.
    virtual void registerCategory(const NotificationCategory& category) = 0;

    // Shows the notification at once. Failures are logged, not returned: a missing notification service
    // must not stop a capture.
    virtual void post(const NotificationRequest& request) = 0;

    // Takes away the notifications posted with this identifier, even one whose posting is still under way;
    // their answers are no longer delivered.
    virtual void removeDeliveredNotification(const QString& identifier) = 0;
};

// The notification service of this platform, on the session bus.
std::unique_ptr<UserNotifications> makeUserNotifications();

}  // namespace pallex
