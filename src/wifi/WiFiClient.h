// The Wi-Fi client: lists the Wi-Fi interfaces (adapters come and go: USB adapters are plugged in and out) and
// reports their events. Created and used on the main thread; delegate calls arrive on the main thread.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

// Event types, numbered as the platform numbers them; monitoring is started for 3, 1, 7 and 2 in that order.
// InterfacesChanged is ours: an adapter or interface appeared or went (nl80211's new/del wiphy and interface).
enum class WiFiEventType : int { Power = 1, SSID = 2, BSSID = 3, ModeChange = 7, InterfacesChanged = 100 };

class WiFiClientDelegate {
public:
    virtual ~WiFiClientDelegate() = default;
    virtual void bssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
    virtual void powerStateDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
    virtual void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
    // The list of interfaces changed; the pointers of interfaces that went stay valid until the client goes.
    virtual void wifiInterfacesDidChange() {}
};

class WiFiClient {
public:
    virtual ~WiFiClient() = default;

    // The default Wi-Fi interface; null when this machine has none (no nl80211, no wireless device).
    virtual WiFiInterface* interface() = 0;
    // Every Wi-Fi interface the machine has now, in the kernel's order. An interface object is never destroyed
    // before the client, even when its adapter goes, so a pointer held by a capture stays valid.
    virtual std::vector<WiFiInterface*> interfaces() {
        WiFiInterface* only = interface();
        return only != nullptr ? std::vector<WiFiInterface*>{only} : std::vector<WiFiInterface*>{};
    }
    // Not owned; must outlive the client or be reset to null first.
    virtual void setDelegate(WiFiClientDelegate* delegate) = 0;
    virtual Result<void> startMonitoringEventWithType(WiFiEventType type) = 0;
};

// Calls the delegate's handler for an event type (mode changes have none). Main thread.
void deliverWiFiEvent(WiFiClientDelegate& delegate, WiFiEventType type, const QString& interfaceName);

// The platform's client: nl80211. When the kernel has no nl80211, interface() is null and nothing else fails.
std::unique_ptr<WiFiClient> makeWiFiClient();

}  // namespace pallex
