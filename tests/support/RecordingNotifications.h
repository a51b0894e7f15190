// Notifications for tests: keeps every request posted, answers authorization at once. Main thread.
#pragma once

#include <vector>

#include "platform/UserNotifications.h"

namespace pallex::test {

class RecordingNotifications final : public UserNotifications {
public:
    void setDelegate(UserNotificationsDelegate*) override {}
    void requestAuthorization(unsigned, std::function<void(bool)> done) override { done(true); }
    void registerCategory(const NotificationCategory&) override {}
    void post(const NotificationRequest& request) override { posted.push_back(request); }
    void removeDeliveredNotification(const QString&) override {}
    std::vector<NotificationRequest> posted;
};

}  // namespace pallex::test
