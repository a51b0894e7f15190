// Event delivery shared by every Wi-Fi client. Main thread.
#include "wifi/WiFiClient.h"

namespace pallex {

void deliverWiFiEvent(WiFiClientDelegate& delegate, WiFiEventType type, const QString& interfaceName) {
    switch (type) {
        case WiFiEventType::BSSID:
            delegate.bssidDidChangeForWiFiInterfaceWithName(interfaceName);
            break;
        case WiFiEventType::Power:
            delegate.powerStateDidChangeForWiFiInterfaceWithName(interfaceName);
            break;
        case WiFiEventType::SSID:
            delegate.ssidDidChangeForWiFiInterfaceWithName(interfaceName);
            break;
        case WiFiEventType::ModeChange:  // monitored, but the delegate has no handler for it
            break;
        case WiFiEventType::InterfacesChanged:
            delegate.wifiInterfacesDidChange();
            break;
    }
}

}  // namespace pallex
