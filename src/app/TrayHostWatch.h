// Whether a StatusNotifierItem host (org.kde.StatusNotifierWatcher) is on the session bus, and a signal each
// time one comes or goes, so the tray application can move its menu between the tray and a window at once
// rather than only at launch. Main thread.
#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusServiceWatcher;

namespace pallex {

class TrayHostWatch final : public QObject {
    Q_OBJECT

public:
    static constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

    explicit TrayHostWatch(const QDBusConnection& bus, QObject* parent = nullptr);
    ~TrayHostWatch() override;

    // Asks the bus; false without a bus.
    bool hostPresent() const;

signals:
    // The watcher's name was taken or let go.
    void hostChanged(bool present);

private:
    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_;
};

}  // namespace pallex
