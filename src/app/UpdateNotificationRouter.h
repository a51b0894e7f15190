// Sits between the notification service and the capture controller: every call and answer passes through
// unchanged, and a click on the "UpdateNotification" also starts the user's update check. Main thread only.
#pragma once

#include <functional>

#include "platform/UserNotifications.h"

namespace pallex {

class UpdateNotificationRouter final : public UserNotifications, public UserNotificationsDelegate {
public:
    // service: the real notifications (not owned; outlives this). onUpdateClicked: the update check.
    UpdateNotificationRouter(UserNotifications& service, std::function<void()> onUpdateClicked);
    ~UpdateNotificationRouter() override;

    void setDelegate(UserNotificationsDelegate* delegate) override { delegate_ = delegate; }
    void requestAuthorization(unsigned options, std::function<void(bool)> completion) override {
        service_.requestAuthorization(options, std::move(completion));
    }
    void registerCategory(const NotificationCategory& category) override {
        service_.registerCategory(category);
    }
    void post(const NotificationRequest& request) override { service_.post(request); }
    void removeDeliveredNotification(const QString& identifier) override {
        service_.removeDeliveredNotification(identifier);
    }

    void didReceiveResponse(const QString& identifier, const QString& categoryIdentifier,
                            const QVariantMap& userInfo, const QString& actionIdentifier) override;

private:
    UserNotifications& service_;
    std::function<void()> onUpdateClicked_;
    UserNotificationsDelegate* delegate_ = nullptr;
};

}  // namespace pallex
