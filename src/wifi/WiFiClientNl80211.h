// The Wi-Fi client over nl80211: lists the wireless interfaces, follows adapters that are plugged in or
// removed, and turns the kernel's interface events into delegate calls. Threads: created, used and destroyed
// on the main thread; events are read on the "wifi-events" thread and delivered to the delegate on the main
// thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "wifi/Nl80211EventMonitor.h"
#include "wifi/WiFiClient.h"
#include "wifi/WiFiInterfaceNl80211.h"

namespace pallex {

class WiFiClientNl80211 final : public WiFiClient {
public:
    // No interfaces: this machine has no Wi-Fi now (no nl80211, or no wireless interface); an adapter plugged
    // in later still appears once events are monitored.
    explicit WiFiClientNl80211(std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces);
    ~WiFiClientNl80211() override;

    // The default among the interfaces (see chooseDefaultInterface); null when there is none.
    WiFiInterface* interface() override { return default_; }
    std::vector<WiFiInterface*> interfaces() override;
    void setDelegate(WiFiClientDelegate* delegate) override;
    // Starts reading the kernel's events with the first type; an error when the kernel's notifications cannot
    // be joined.
    Result<void> startMonitoringEventWithType(WiFiEventType type) override;

private:
    // Shared with the events posted to the main thread, which hold it weakly: the client may go first.
    struct Events {
        WiFiClientNl80211* client = nullptr;
        WiFiClientDelegate* delegate = nullptr;
        std::set<WiFiEventType> monitored;
        void deliver(WiFiEventType type, int ifindex) const;  // main thread
    };
    // Lists the interfaces again: new ones are added, gone ones are kept aside (never destroyed while the
    // client lives). Main thread.
    void refresh();
    QString nameOf(int ifindex) const;
    // Power changes of this interface (its rfkill switches) reach the delegate.
    void followPower(WiFiInterfaceNl80211& interface);

    std::shared_ptr<Events> events_;
    std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces_;  // listed now
    std::vector<std::unique_ptr<WiFiInterfaceNl80211>> gone_;        // removed since, kept alive
    WiFiInterface* default_ = nullptr;
    std::unique_ptr<Nl80211EventMonitor> monitor_;  // last: no more events once the rest starts to go
};

}  // namespace pallex
