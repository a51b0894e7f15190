// A Wi-Fi interface of the computer as the application sees it: its state, its supported channels, and
// leaving and rejoining the network. Tuning and monitor mode are the capture helper's (it holds the rights).
// Implementations keep no capture state: every operation may be called from any thread (they are
// thread-safe), except systemSSID(), which runs a query and is only called on the main thread before a
// capture.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "platform/Result.h"
#include "wifi/WiFiChannel.h"
#include "wifi/WiFiDisconnection.h"

namespace pallex {

// Interface modes as the platform reports them; only Station matters to us.
enum class WiFiInterfaceMode : int { None = 0, Station = 1, IBSS = 2, HostAP = 3, Monitor = 4 };

class WiFiInterface {
public:
    virtual ~WiFiInterface() = default;

    // The kernel name used to open the capture handle ("wlan0").
    virtual QString interfaceName() const = 0;
    // The current channel; none when the interface is off or not tuned.
    virtual std::optional<WiFiChannel> wlanChannel() const = 0;
    // One entry per (number, band, width) the adapter supports, disabled frequencies left out.
    virtual std::vector<WiFiChannel> supportedWLANChannels() const = 0;
    // Leaves the current network and says what was left, so reconnect() can join it again. The system's
    // network service does not rejoin by itself afterwards (NetworkManager blocks autoconnect on a device the
    // user disconnected). Failures are logged.
    virtual WiFiDisconnection disassociate() = 0;
    // Joins the network that disassociate() left, unless the interface is associated again by then (the user
    // chose a network meanwhile: it is left alone). An error when it cannot be asked for.
    virtual Result<void> reconnect(const WiFiDisconnection& left);
    // Whether disassociate() will be undone by reconnect() (the system's network service manages the
    // interface). Blocks for a query: main thread, before a capture.
    virtual bool canReconnect() const { return false; }
    // Joined to a network: for nl80211 a managed interface is in station mode whether or not it has joined
    // one, so the mode alone does not say it. This default takes a station that reports a network name (an
    // empty one for a hidden network) as associated.
    virtual bool isAssociated() const;
    virtual bool powerOn() const = 0;
    // The current network name; none when the platform withholds it.
    virtual std::optional<QString> ssid() const = 0;
    virtual WiFiInterfaceMode interfaceMode() const = 0;
    // The network name from the system's own network service (NetworkManager); none when it cannot say.
    // Blocks for a query: main thread, before a capture.
    virtual std::optional<QString> systemSSID() const { return std::nullopt; }
    // True for the simulated adapter: the capture helper then creates the simulated radio to capture from.
    virtual bool isSimulated() const { return false; }
    // Whether the adapter can be put into monitor mode at all (nl80211 lists the monitor interface type).
    virtual bool supportsMonitorMode() const { return true; }

    // --- Derived answers, the same for every implementation ---
    // ssid(), else systemSSID().
    std::optional<QString> networkName() const;
    // 0 when there is no channel (an interface that is not associated and not tuned has none).
    std::int64_t channelNumber() const;
    // GHz: no channel or band code 0 → −1.0, 1 → 2.4, 2 → 5.0, 3 → 6.0, any other code → 2.4.
    double channelBand() const;
    // MHz: 20, 40, 80, 160; −1 for no channel or any other width code.
    int channelWidth() const;
};

}  // namespace pallex
