// The simulated Wi-Fi client and interface. The client lives on the main thread; interface operations come
// from any thread and post their events to the main thread.
#include "wifi/SimulatedWiFiClient.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/Dispatch.h"
#include "wifi/NetworkInterfaceName.h"

namespace pallex {

// Plays the part of a Wi-Fi adapter and its client in memory: joining, leaving and switching power
// only change fields, and the resulting events go to a delegate. An interface changes its state
// under its mutex, releases it and then calls the callback it got from plugIn(). That callback
// leads to the client's post(), which moves the event to the main thread, where it is filtered by
// the monitored types. The client owns its interfaces and keeps unplugged ones too, so pointers it
// handed out stay valid as long as it lives.
std::vector<WiFiChannel> SimulatedRadioConfig::defaultSimulatedAdapterChannels() {
    // The qualification is needed: unqualified, the name would find this member and recurse
    // without end.
    return pallex::defaultSimulatedAdapterChannels();
}

// --- Interface ---

SimulatedWiFiInterface::SimulatedWiFiInterface(const SimulatedRadioConfig& config, WiFiChannel channel,
                                               std::function<void(WiFiEventType)> postEvent)
    : interfaceName_(config.interfaceName),
      accessPoints_(config.accessPoints),
      supportedChannels_(config.supportedChannels),
      networkManager_(config.networkManager),
      supportsMonitor_(config.supportsMonitor),
      postEvent_(std::move(postEvent)),
      channel_(channel),
      associated_(config.associatedAccessPoint) {}

QString SimulatedWiFiInterface::interfaceName() const {
    return interfaceName_;
}

std::optional<WiFiChannel> SimulatedWiFiInterface::wlanChannel() const {
    std::lock_guard lock(mutex_);
    // channel_ survives a power-off, so the last channel is reported again once the power is back.
    if (!powerOn_) return std::nullopt;
    return channel_;
}

std::vector<WiFiChannel> SimulatedWiFiInterface::supportedWLANChannels() const {
    return supportedChannels_;
}

// Leaves the network and returns what reconnect() needs to join it again. channel_ stays where it
// was. When nothing is joined, the result is a default WiFiDisconnection and no event is posted.
WiFiDisconnection SimulatedWiFiInterface::disassociate() {
    WiFiDisconnection left;
    {
        std::lock_guard lock(mutex_);
        if (!associated_) return left;
        // Must come before the reset, as associated_ is the index that leads to the name.
        left.networkName = QString::fromStdString(accessPoints_[*associated_].ssid);
        associated_.reset();
    }
    if (networkManager_) {
        left.devicePath = interfaceName();
        left.connectionPath =
            left.networkName;  // the simulated network service keeps one profile per network
        left.canReconnect = true;
    }
    // Posted after the block has released mutex_, so the callback does not run under the lock.
    postEvent_(WiFiEventType::BSSID);
    postEvent_(WiFiEventType::SSID);
    return left;
}

Result<void> SimulatedWiFiInterface::reconnect(const WiFiDisconnection& left) {
    // Without a simulated network service the base class decides what reconnecting means.
    if (!left.canReconnect || !networkManager_) return WiFiInterface::reconnect(left);
    if (isAssociated()) return {};  // joined elsewhere meanwhile: left alone
    // connectionPath holds the SSID that disassociate() stored, which is why it can be looked up
    // as a network name. The join fails if the power has been switched off since.
    Result<void> joined = associate(left.connectionPath);
    // Counts only joins made through here; the early return for an interface that is already
    // associated leaves the counter alone.
    if (joined) {
        std::lock_guard lock(mutex_);
        ++reconnections_;
    }
    return joined;
}

int SimulatedWiFiInterface::reconnections() const {
    std::lock_guard lock(mutex_);
    return reconnections_;
}

bool SimulatedWiFiInterface::isAssociated() const {
    std::lock_guard lock(mutex_);
    return associated_.has_value();
}

bool SimulatedWiFiInterface::powerOn() const {
    std::lock_guard lock(mutex_);
    return powerOn_;
}

std::optional<QString> SimulatedWiFiInterface::ssid() const {
    std::lock_guard lock(mutex_);
    // Also the case after a power-off, as setPower(false) clears associated_.
    if (!associated_) return std::nullopt;
    return QString::fromStdString(accessPoints_[*associated_].ssid);
}

WiFiInterfaceMode SimulatedWiFiInterface::interfaceMode() const {
    return WiFiInterfaceMode::Station;
}

// Joins by exact, case-sensitive name. If several access points share an SSID, the first in the
// list is taken. An unknown name is reported before the power is checked, so it gives ENOENT even
// on an adapter that is off.
Result<void> SimulatedWiFiInterface::associate(const QString& ssid) {
    const std::vector<SimulatedAccessPoint>& accessPoints = accessPoints_;
    const auto found =
        std::find_if(accessPoints.begin(), accessPoints.end(),
                     [&](const SimulatedAccessPoint& ap) { return ap.ssid == ssid.toStdString(); });
    if (found == accessPoints.end()) {
        return Error{ENOENT, "No network named \"" + ssid.toStdString() + "\" is in range."};
    }
    const auto index = static_cast<std::size_t>(found - accessPoints.begin());
    {
        std::lock_guard lock(mutex_);
        if (!powerOn_)
            return Error{ENETDOWN, "The Wi-Fi adapter " + interfaceName().toStdString() + " is powered off."};
        // An empty associated_ never equals an index, so this matches only the network already
        // joined: success, but no events. Moving from one network to another needs no
        // disassociate() first and posts a single pair of events.
        if (associated_ == index) return {};
        // The adapter follows its network: joining "Guest" of the default neighbourhood puts it on
        // 2.4 GHz channel 1 at 20 MHz.
        channel_ = found->channel;
        associated_ = index;
    }
    postEvent_(WiFiEventType::BSSID);
    postEvent_(WiFiEventType::SSID);
    return {};
}

// Switching off also leaves the network; switching on again does not rejoin it. A call that
// changes nothing posts nothing.
void SimulatedWiFiInterface::setPower(bool on) {
    bool leftNetwork = false;
    {
        std::lock_guard lock(mutex_);
        if (powerOn_ == on) return;
        powerOn_ = on;
        if (!on) {
            // Remembered here because the events are posted after the lock is released, when
            // associated_ is already empty.
            leftNetwork = associated_.has_value();
            associated_.reset();
        }
    }
    postEvent_(WiFiEventType::Power);
    if (leftNetwork) {
        postEvent_(WiFiEventType::BSSID);
        postEvent_(WiFiEventType::SSID);
    }
}

// --- Client ---

// Main thread only: what the delegate should hear. Posted events reach it through a weak pointer, so an
// event that arrives after the client has gone is dropped.
struct SimulatedWiFiClient::Events {
    // Not owned: it has to be cleared through setDelegate(nullptr) before the delegate is
    // destroyed.
    WiFiClientDelegate* delegate = nullptr;
    // Empty at first, so nothing is delivered until startMonitoringEventWithType() adds a type.
    std::set<WiFiEventType> monitored;

    // Filters on delivery, not on posting: what counts is the delegate and the types set when the
    // event reaches the main thread.
    void deliver(WiFiEventType type, const QString& interfaceName) const {
        if (delegate == nullptr || !monitored.contains(type)) return;
        deliverWiFiEvent(*delegate, type, interfaceName);
    }
};

SimulatedWiFiClient::SimulatedWiFiClient() : events_(std::make_shared<Events>()) {}

SimulatedWiFiClient::~SimulatedWiFiClient() = default;

// The adapter plugged in longest ago; when it is unplugged, the next one takes its place.
SimulatedWiFiInterface* SimulatedWiFiClient::interface() {
    return interfaces_.empty() ? nullptr : interfaces_.front().get();
}

std::vector<WiFiInterface*> SimulatedWiFiClient::interfaces() {
    std::vector<WiFiInterface*> out;
    for (const auto& interface : interfaces_) out.push_back(interface.get());
    return out;
}

void SimulatedWiFiClient::setDelegate(WiFiClientDelegate* delegate) {
    events_->delegate = delegate;
}

Result<void> SimulatedWiFiClient::startMonitoringEventWithType(WiFiEventType type) {
    // Without a default case, a value outside the enumeration falls through to the error below.
    // Asking twice for a type is harmless, as the types form a set.
    switch (type) {
        case WiFiEventType::Power:
        case WiFiEventType::SSID:
        case WiFiEventType::BSSID:
        case WiFiEventType::ModeChange:
        case WiFiEventType::InterfacesChanged:
            events_->monitored.insert(type);
            return {};
    }
    return Error{EINVAL, "Unknown Wi-Fi event type " + std::to_string(static_cast<int>(type)) + "."};
}

void SimulatedWiFiClient::post(WiFiEventType type, const QString& interfaceName) {
    std::weak_ptr<Events> events = events_;
    // Captures copies and not the client itself, so the block can run after the client has been
    // destroyed.
    dispatchMain([events, type, interfaceName] {
        if (const std::shared_ptr<Events> alive = events.lock()) alive->deliver(type, interfaceName);
    });
}

// Checks the whole config before changing anything, so a refused adapter leaves the list as it was
// and posts no event.
Result<SimulatedWiFiInterface*> SimulatedWiFiClient::plugIn(const SimulatedRadioConfig& config) {
    // With six access points, indices 0 to 5 pass. The index is used unchecked from here on, below
    // and in the interface.
    if (config.associatedAccessPoint && *config.associatedAccessPoint >= config.accessPoints.size()) {
        return Error{EINVAL, "The simulated interface cannot start associated with access point " +
                                 std::to_string(*config.associatedAccessPoint) + " of " +
                                 std::to_string(config.accessPoints.size()) + "."};
    }
    // front() below is evaluated even when initialChannel is set, so an empty list must never get
    // that far.
    if (config.supportedChannels.empty()) {
        return Error{EINVAL, "The simulated Wi-Fi adapter needs at least one supported channel."};
    }
    // The capture helper creates a network device of this name: the kernel's rules apply.
    const QByteArray name = config.interfaceName.toUtf8();
    if (!isValidInterfaceName(name.toStdString())) {
        // Appended rather than "literal" + string: GCC 12 at -O3 reports a false -Wrestrict on that form.
        std::string message = "\"";
        message.append(name.toStdString()).append("\" cannot name a network interface.");
        return Error{EINVAL, message};
    }
    // Looks only at adapters now plugged in, so the name of an unplugged one can be used again.
    for (const auto& interface : interfaces_) {
        if (interface->interfaceName() == config.interfaceName) {
            return Error{EEXIST, "An adapter named " + name.toStdString() + " is already plugged in."};
        }
    }
    // The associated access point's channel wins over initialChannel, which wins over the first
    // supported channel.
    WiFiChannel channel = config.initialChannel.value_or(config.supportedChannels.front());
    if (config.associatedAccessPoint) channel = config.accessPoints[*config.associatedAccessPoint].channel;
    // Copied for the callback, which outlives the config reference.
    const QString interfaceName = config.interfaceName;
    interfaces_.push_back(std::unique_ptr<SimulatedWiFiInterface>(new SimulatedWiFiInterface(
        config, channel, [this, interfaceName](WiFiEventType type) { post(type, interfaceName); })));
    post(WiFiEventType::InterfacesChanged, QString());
    return interfaces_.back().get();
}

void SimulatedWiFiClient::unplug(const QString& interfaceName) {
    const auto found = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& interface) {
        return interface->interfaceName() == interfaceName;
    });
    if (found == interfaces_.end()) return;
    // Kept rather than destroyed, since callers may still hold the raw pointer. The move leaves an
    // empty slot, which the next line removes.
    unplugged_.push_back(std::move(*found));
    interfaces_.erase(found);
    post(WiFiEventType::InterfacesChanged, QString());
}

Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig& config) {
    std::unique_ptr<SimulatedWiFiClient> client(new SimulatedWiFiClient());
    Result<SimulatedWiFiInterface*> plugged = client->plugIn(config);
    // On failure the half-built client is destroyed here and the caller gets only the error.
    if (!plugged) return plugged.error();
    return client;
}

}  // namespace pallex
