// The StatusNotifierItem host watch. Main thread.
#include "app/TrayHostWatch.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>

namespace pallex {

// Turns ownership of one D-Bus name into a yes-or-no answer: a service watcher passes on each
// registration and loss as hostChanged, while hostPresent() asks the bus on demand. The watcher
// reports changes only, so a host already running at construction has to be found through
// hostPresent().
TrayHostWatch::TrayHostWatch(const QDBusConnection& bus, QObject* parent)
    : QObject(parent),
      bus_(bus),
      watcher_(new QDBusServiceWatcher(QString::fromLatin1(kWatcherService), bus_,
                                       QDBusServiceWatcher::WatchForRegistration |
                                           QDBusServiceWatcher::WatchForUnregistration,
                                       this)) {
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { emit hostChanged(true); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { emit hostChanged(false); });
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::hostPresent() const {
    if (!bus_.isConnected()) return false;
    const QDBusConnectionInterface* interface = bus_.interface();
    if (interface == nullptr) return false;
    const QDBusReply<bool> owned = interface->isServiceRegistered(QString::fromLatin1(kWatcherService));
    // An invalid reply, such as a failed bus call, counts as no host.
    return owned.isValid() && owned.value();
}

}  // namespace pallex
