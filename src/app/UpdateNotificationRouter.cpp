// Routes the answer to the update notification to the updater. Main thread only.
#include "app/UpdateNotificationRouter.h"

#include "app/Updater.h"

namespace pallex {

UpdateNotificationRouter::UpdateNotificationRouter(UserNotifications& service,
                                                   std::function<void()> onUpdateClicked)
    : service_(service), onUpdateClicked_(std::move(onUpdateClicked)) {
    service_.setDelegate(this);
}

UpdateNotificationRouter::~UpdateNotificationRouter() {
    service_.setDelegate(nullptr);
}

void UpdateNotificationRouter::didReceiveResponse(const QString& identifier,
                                                  const QString& categoryIdentifier,
                                                  const QVariantMap& userInfo,
                                                  const QString& actionIdentifier) {
    // The controller hears every answer (it notes that another application may come to the front).
    if (delegate_ != nullptr)
        delegate_->didReceiveResponse(identifier, categoryIdentifier, userInfo, actionIdentifier);
    if (identifier == QLatin1String(Updater::kNotificationIdentifier) &&
        actionIdentifier == QLatin1String(kNotificationDefaultActionIdentifier) && onUpdateClicked_) {
        onUpdateClicked_();
    }
}

}  // namespace pallex
