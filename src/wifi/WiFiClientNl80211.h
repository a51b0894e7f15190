// The Wi-Fi client over nl80211: finds the default wireless interface once, and turns the kernel's interface
// events into delegate calls. Threads: created, used and destroyed on the main thread; events are read on the
// "wifi-events" thread and delivered to the delegate on the main thread.
#pragma once

#include <memory>
#include <set>

#include "wifi/Nl80211EventMonitor.h"
#include "wifi/WiFiClient.h"
#include "wifi/WiFiInterfaceNl80211.h"

namespace pallex {

class WiFiClientNl80211 final : public WiFiClient {
public:
    // A null interface: this machine has no Wi-Fi (no nl80211, or no wireless interface).
    explicit WiFiClientNl80211(std::unique_ptr<WiFiInterfaceNl80211> interface);
    ~WiFiClientNl80211() override;

    WiFiInterface* interface() override { return interface_.get(); }
    void setDelegate(WiFiClientDelegate* delegate) override;
    // Starts reading the kernel's events with the first type. Without an interface there is nothing to watch
    // and it succeeds; an error when the kernel's notifications cannot be joined.
    Result<void> startMonitoringEventWithType(WiFiEventType type) override;

private:
    // Shared with the events posted to the main thread, which hold it weakly: the client may go first.
    struct Events {
        WiFiClientDelegate* delegate = nullptr;
        QString interfaceName;
        std::set<WiFiEventType> monitored;
        void deliver(WiFiEventType type) const;  // main thread
    };

    std::shared_ptr<Events> events_;
    std::unique_ptr<WiFiInterfaceNl80211> interface_;
    std::unique_ptr<Nl80211EventMonitor> monitor_;  // last: no more events once the rest starts to go
};

}  // namespace pallex
