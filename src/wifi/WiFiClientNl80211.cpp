// The nl80211 Wi-Fi client and makeWiFiClient(). Main thread, except the event sink (the "wifi-events"
// thread), which only posts to the main thread.
#include "wifi/WiFiClientNl80211.h"

#include <linux/nl80211.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "wifi/LinkState.h"
#include "wifi/Nl80211Wiphy.h"

namespace pallex {
namespace {

// Neither query can keep an interface off the list: a failure to read the channels is logged and
// leaves an empty list, and a failed monitor query is logged and counts as support.
std::unique_ptr<WiFiInterfaceNl80211> makeInterface(const Nl80211InterfaceInfo& info) {
    Result<std::vector<WiFiChannel>> channels = supportedChannels(info.wiphy);
    const Result<bool> monitorSupport = supportsMonitor(info.wiphy);
    if (!monitorSupport) logLine(monitorSupport.error().message + " (" + info.name.toStdString() + ")");
    // When the adapter cannot say, trying is the way to find out.
    const bool monitor = monitorSupport ? *monitorSupport : true;
    if (channels) {
        logFormat("Wi-Fi interface %s (phy%u): %zu supported channels, monitor mode %s",
                  qPrintable(info.name), info.wiphy, channels->size(),
                  monitor ? "supported" : "not supported");
    } else {
        logLine(channels.error().message + " (" + info.name.toStdString() + ")");
    }
    return std::make_unique<WiFiInterfaceNl80211>(
        info, channels ? std::move(*channels) : std::vector<WiFiChannel>{}, RfkillPaths{}, monitor);
}

// The wireless interfaces with a network device, the default one first; empty without nl80211.
std::vector<Nl80211InterfaceInfo> listInterfaces(const Nl80211Socket& socket) {
    Result<std::vector<Nl80211InterfaceInfo>> interfaces = listNl80211Interfaces(socket);
    if (!interfaces) {
        logLine("no Wi-Fi support: " + interfaces.error().message);
        return {};
    }
    // The index refers to the unfiltered list, so the loop below compares it with i before
    // anything is dropped or reordered. A link state that cannot be read counts as down.
    const std::optional<std::size_t> chosen = chooseDefaultInterface(
        *interfaces, [](const QString& name) { return isLinkUp(name).value_or(false); });
    std::vector<Nl80211InterfaceInfo> listed;
    for (std::size_t i = 0; i < interfaces->size(); ++i) {
        Nl80211InterfaceInfo& info = (*interfaces)[i];
        // Monitor interfaces beside another one of their adapter are the capture helper's, not adapters.
        const bool helperMonitor =
            info.iftype == NL80211_IFTYPE_MONITOR &&
            std::any_of(interfaces->begin(), interfaces->end(), [&](const Nl80211InterfaceInfo& other) {
                // With a station and a monitor interface on one wiphy, only the station is listed;
                // a monitor interface that is alone on its wiphy stays.
                return other.wiphy == info.wiphy && other.iftype != NL80211_IFTYPE_MONITOR;
            });
        if (helperMonitor) continue;
        if (i == chosen) {
            // The constructor and refresh() take the front element as the default, so the chosen
            // interface has to be put there.
            listed.insert(listed.begin(), std::move(info));
        } else {
            listed.push_back(std::move(info));
        }
    }
    if (listed.empty()) logLine("no Wi-Fi interface");
    return listed;
}

std::optional<Nl80211Socket> openSocket() {
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (socket) return std::move(*socket);
    logLine(socket.error().code == kNl80211Missing ? std::string("no Wi-Fi support (nl80211 not available)")
                                                   : "no Wi-Fi support: " + socket.error().message);
    return std::nullopt;
}

}  // namespace

// Runs for rfkill and nl80211 events alike. A changed interface list is handled even if that type
// was never monitored or no delegate is set, because the client's own list must stay current.
void WiFiClientNl80211::Events::deliver(WiFiEventType type, int ifindex) const {
    if (client == nullptr) return;
    if (type == WiFiEventType::InterfacesChanged) {
        // The list is renewed first, so a delegate that asks for the interfaces in its handler
        // sees the new ones.
        client->refresh();
        if (delegate != nullptr) deliverWiFiEvent(*delegate, type, QString());
        return;
    }
    if (delegate == nullptr || !monitored.contains(type)) return;
    // The name is looked up on delivery, not when the event was posted. An interface that has left
    // the list by then gives an empty name, and its event is dropped.
    const QString name = client->nameOf(ifindex);
    if (!name.isEmpty()) deliverWiFiEvent(*delegate, type, name);
}

WiFiClientNl80211::WiFiClientNl80211(std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces)
    : events_(std::make_shared<Events>()), interfaces_(std::move(interfaces)) {
    events_->client = this;
    default_ = interfaces_.empty() ? nullptr : interfaces_.front().get();
}

WiFiClientNl80211::~WiFiClientNl80211() {
    monitor_.reset();  // joins the event thread before anything it could post to goes
    events_->client = nullptr;
}

std::vector<WiFiInterface*> WiFiClientNl80211::interfaces() {
    std::vector<WiFiInterface*> out;
    for (const auto& interface : interfaces_) out.push_back(interface.get());
    return out;
}

void WiFiClientNl80211::setDelegate(WiFiClientDelegate* delegate) {
    events_->delegate = delegate;
}

QString WiFiClientNl80211::nameOf(int ifindex) const {
    for (const auto& interface : interfaces_) {
        if (interface->ifindex() == ifindex) return interface->interfaceName();
    }
    return {};
}

// The handler captures the index and a weak reference, never the client or the interface. The
// reference is locked only in the task on the main thread, where the client is also destroyed, so
// a task that runs after the client has gone does nothing.
void WiFiClientNl80211::followPower(WiFiInterfaceNl80211& interface) {
    std::weak_ptr<Events> events = events_;
    const int ifindex = interface.ifindex();
    interface.setPowerChangeHandler([events, ifindex] {
        dispatchMain([events, ifindex] {
            if (const std::shared_ptr<Events> alive = events.lock())
                alive->deliver(WiFiEventType::Power, ifindex);
        });
    });
}

// Builds the new list by moving known objects over from the old one. Their addresses do not
// change, so pointers held elsewhere stay valid. When no socket can be opened the new list is
// empty, and every interface goes to gone_.
void WiFiClientNl80211::refresh() {
    const std::optional<Nl80211Socket> socket = openSocket();
    std::vector<std::unique_ptr<WiFiInterfaceNl80211>> now;
    for (const Nl80211InterfaceInfo& info :
         socket ? listInterfaces(*socket) : std::vector<Nl80211InterfaceInfo>{}) {
        const auto known = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& interface) {
            // Entries already moved to the new list are null here, hence the first test. Index and
            // name must both match, so a renamed interface gets a new object and the old one is
            // set aside.
            return interface && interface->ifindex() == info.ifindex &&
                   interface->interfaceName() == info.name;
        });
        if (known != interfaces_.end()) {
            now.push_back(std::move(*known));
        } else {
            now.push_back(makeInterface(info));
            // Power is followed per interface, so one that appears after monitoring began has to
            // be hooked up here.
            if (events_->monitored.contains(WiFiEventType::Power)) followPower(*now.back());
        }
    }
    // What is still non-null was not matched by the new listing.
    for (auto& interface : interfaces_) {
        if (interface) gone_.push_back(std::move(interface));
    }
    interfaces_ = std::move(now);
    default_ = interfaces_.empty() ? nullptr : interfaces_.front().get();
}

Result<void> WiFiClientNl80211::startMonitoringEventWithType(WiFiEventType type) {
    switch (type) {
        case WiFiEventType::Power:
        case WiFiEventType::SSID:
        case WiFiEventType::BSSID:
        case WiFiEventType::ModeChange:
        case WiFiEventType::InterfacesChanged:
            break;
        default:
            return Error{EINVAL, "Unknown Wi-Fi event type " + std::to_string(static_cast<int>(type)) + "."};
    }
    if (type == WiFiEventType::Power) {
        // The radio's power is rfkill's, followed apart from nl80211's events.
        events_->monitored.insert(type);  // even when nl80211's events below cannot be joined
        for (const auto& interface : interfaces_) followPower(*interface);
    }
    // One event monitor serves all types: the first call starts it, and later calls only add to
    // the monitored set that deliver() checks.
    if (!monitor_) {
        std::weak_ptr<Events> events = events_;
        Result<std::unique_ptr<Nl80211EventMonitor>> monitor =
            Nl80211EventMonitor::start([events](WiFiEventType event, int ifindex) {
                dispatchMain([events, event, ifindex] {
                    if (const std::shared_ptr<Events> alive = events.lock()) alive->deliver(event, ifindex);
                });
            });
        // monitor_ stays null after a failure, so the next call tries to start it again.
        if (!monitor) return monitor.error();
        monitor_ = std::move(*monitor);
    }
    // For Power this repeats the insertion above, which changes nothing in a set.
    events_->monitored.insert(type);
    return {};
}

// Without a socket the client is still created, with an empty list. The socket is only needed for
// the listing and closes with this scope; refresh() opens its own.
std::unique_ptr<WiFiClient> makeWiFiClient() {
    std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces;
    if (const std::optional<Nl80211Socket> socket = openSocket()) {
        for (const Nl80211InterfaceInfo& info : listInterfaces(*socket))
            interfaces.push_back(makeInterface(info));
    }
    return std::make_unique<WiFiClientNl80211>(std::move(interfaces));
}

}  // namespace pallex
