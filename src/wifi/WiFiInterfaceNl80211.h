// The computer's Wi-Fi interface through nl80211: state read afresh from the kernel on each call, tuning,
// leaving and rejoining the network (through NetworkManager when it manages the interface), and the radio's
// power from rfkill. Thread-safe: every operation opens its own netlink socket or bus call and the members are
// fixed at construction (main, capture and hopper threads call it); rfkill is followed on "pallex-rfkill".
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "wifi/Nl80211InterfaceInfo.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/RfkillMonitor.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

class WiFiInterfaceNl80211 final : public WiFiInterface {
public:
    // `info` as the interface was found; `supportedChannels` and monitor support as its adapter reported
    // them. Starts following the adapter's rfkill switches at `rfkill`.
    WiFiInterfaceNl80211(Nl80211InterfaceInfo info, std::vector<WiFiChannel> supportedChannels,
                         const RfkillPaths& rfkill = {}, bool supportsMonitor = true);

    QString interfaceName() const override { return info_.name; }
    std::optional<WiFiChannel> wlanChannel() const override;
    std::vector<WiFiChannel> supportedWLANChannels() const override { return supportedChannels_; }
    // Through NetworkManager when it manages the interface (it then blocks autoconnect until reconnect()),
    // else NL80211_CMD_DISCONNECT, which this program cannot undo. Failures are logged.
    WiFiDisconnection disassociate() override;
    // NetworkManager's ActivateConnection of what was left, unless the device is activated by then.
    Result<void> reconnect(const WiFiDisconnection& left) override;
    bool canReconnect() const override;
    // NetworkManager's device State is "activated"; without NetworkManager, the kernel has a BSS marked
    // associated for the interface (the answer of `iw dev X link`).
    bool isAssociated() const override;
    // No rfkill switch of the adapter blocks it (no switch, or no rfkill in the kernel: on).
    bool powerOn() const override;
    std::optional<QString> ssid() const override;
    WiFiInterfaceMode interfaceMode() const override;
    std::optional<QString> systemSSID() const override;
    bool supportsMonitorMode() const override { return supportsMonitor_; }

    int ifindex() const { return info_.ifindex; }
    // Called on "pallex-rfkill" whenever powerOn() changes. Any thread; null for none.
    void setPowerChangeHandler(std::function<void()> handler);

private:
    // The interface as the kernel describes it now.
    Result<Nl80211InterfaceInfo> current() const;

    const Nl80211InterfaceInfo info_;
    const std::vector<WiFiChannel> supportedChannels_;
    const std::unique_ptr<RfkillMonitor> rfkill_;  // null when the kernel has no rfkill
    const bool supportsMonitor_;
};

// Every network interface nl80211 knows (NL80211_CMD_GET_INTERFACE dump).
Result<std::vector<Nl80211InterfaceInfo>> listNl80211Interfaces(const Nl80211Socket& socket);

}  // namespace pallex
