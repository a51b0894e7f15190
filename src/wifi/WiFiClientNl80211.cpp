// The nl80211 Wi-Fi client and makeWiFiClient(). Main thread, except the event sink (the "wifi-events"
// thread), which only posts to the main thread.
#include "wifi/WiFiClientNl80211.h"

#include <cerrno>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "wifi/LinkState.h"

namespace pallex {

void WiFiClientNl80211::Events::deliver(WiFiEventType type) const {
    if (delegate == nullptr || !monitored.contains(type)) return;
    deliverWiFiEvent(*delegate, type, interfaceName);
}

WiFiClientNl80211::WiFiClientNl80211(std::unique_ptr<WiFiInterfaceNl80211> interface)
    : events_(std::make_shared<Events>()), interface_(std::move(interface)) {
    if (interface_) events_->interfaceName = interface_->interfaceName();
}

WiFiClientNl80211::~WiFiClientNl80211() {
    monitor_.reset();  // joins the event thread before anything it could post to goes
}

void WiFiClientNl80211::setDelegate(WiFiClientDelegate* delegate) {
    events_->delegate = delegate;
}

Result<void> WiFiClientNl80211::startMonitoringEventWithType(WiFiEventType type) {
    switch (type) {
        case WiFiEventType::Power:
        case WiFiEventType::SSID:
        case WiFiEventType::BSSID:
        case WiFiEventType::ModeChange:
            break;
        default:
            return Error{EINVAL, "Unknown Wi-Fi event type " + std::to_string(static_cast<int>(type)) + "."};
    }
    if (interface_ && type == WiFiEventType::Power) {
        // The radio's power is rfkill's, followed apart from nl80211's events.
        std::weak_ptr<Events> events = events_;
        interface_->setPowerChangeHandler([events] {
            dispatchMain([events] {
                if (const std::shared_ptr<Events> alive = events.lock()) alive->deliver(WiFiEventType::Power);
            });
        });
        events_->monitored.insert(type);  // even when nl80211's events below cannot be joined
    }
    if (interface_ && !monitor_) {
        std::weak_ptr<Events> events = events_;
        Result<std::unique_ptr<Nl80211EventMonitor>> monitor =
            Nl80211EventMonitor::start(interface_->ifindex(), [events](WiFiEventType event) {
                dispatchMain([events, event] {
                    if (const std::shared_ptr<Events> alive = events.lock()) alive->deliver(event);
                });
            });
        if (!monitor) return monitor.error();
        monitor_ = std::move(*monitor);
    }
    events_->monitored.insert(type);
    return {};
}

std::unique_ptr<WiFiClient> makeWiFiClient() {
    const Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) {
        logLine(socket.error().code == kNl80211Missing
                    ? std::string("no Wi-Fi support (nl80211 not available)")
                    : "no Wi-Fi support: " + socket.error().message);
        return std::make_unique<WiFiClientNl80211>(nullptr);
    }
    const Result<std::vector<Nl80211InterfaceInfo>> interfaces = listNl80211Interfaces(*socket);
    if (!interfaces) {
        logLine("no Wi-Fi support: " + interfaces.error().message);
        return std::make_unique<WiFiClientNl80211>(nullptr);
    }
    const std::optional<std::size_t> chosen = chooseDefaultInterface(
        *interfaces, [](const QString& name) { return isLinkUp(name).value_or(false); });
    if (!chosen) {
        logLine("no Wi-Fi support (no wireless interface)");
        return std::make_unique<WiFiClientNl80211>(nullptr);
    }
    const Nl80211InterfaceInfo& info = (*interfaces)[*chosen];
    Result<std::vector<WiFiChannel>> channels = readSupportedChannels(*socket, info.wiphy);
    if (channels) {
        logFormat("Wi-Fi interface %s (phy%u): %zu supported channels", qPrintable(info.name), info.wiphy,
                  channels->size());
    } else {
        logLine(channels.error().message + " (" + info.name.toStdString() + ")");
    }
    return std::make_unique<WiFiClientNl80211>(std::make_unique<WiFiInterfaceNl80211>(
        info, channels ? std::move(*channels) : std::vector<WiFiChannel>{}));
}

}  // namespace pallex
