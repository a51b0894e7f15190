// The Wi-Fi client: finds the default interface and reports interface events. Created and used on the main
// thread; delegate calls arrive on the main thread.
#pragma once

#include <QString>
#include <memory>

#include "platform/Result.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

// Event types, numbered as the platform numbers them; monitoring is started for 3, 1, 7 and 2 in that order.
enum class WiFiEventType : int { Power = 1, SSID = 2, BSSID = 3, ModeChange = 7 };

class WiFiClientDelegate {
public:
    virtual ~WiFiClientDelegate() = default;
    virtual void bssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
    virtual void powerStateDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
    virtual void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
};

class WiFiClient {
public:
    virtual ~WiFiClient() = default;

    // The default Wi-Fi interface; null when this machine has none (no nl80211, no wireless device).
    virtual WiFiInterface* interface() = 0;
    // Not owned; must outlive the client or be reset to null first.
    virtual void setDelegate(WiFiClientDelegate* delegate) = 0;
    virtual Result<void> startMonitoringEventWithType(WiFiEventType type) = 0;
};

// Calls the delegate's handler for an event type (mode changes have none). Main thread.
void deliverWiFiEvent(WiFiClientDelegate& delegate, WiFiEventType type, const QString& interfaceName);

// The platform's client: nl80211. When the kernel has no nl80211, interface() is null and nothing else fails.
std::unique_ptr<WiFiClient> makeWiFiClient();

}  // namespace pallex
