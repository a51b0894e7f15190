// The computer's Wi-Fi interface through nl80211: state read afresh from the kernel on each call, tuning,
// leaving the network, and the network name from NetworkManager. Thread-safe: every operation opens its own
// netlink socket and the members are fixed at construction (main, capture and hopper threads call it).
#pragma once

#include <QString>
#include <vector>

#include "platform/Result.h"
#include "wifi/Nl80211InterfaceInfo.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

class WiFiInterfaceNl80211 final : public WiFiInterface {
public:
    // `info` as the interface was found; `supportedChannels` as its adapter reported them.
    WiFiInterfaceNl80211(Nl80211InterfaceInfo info, std::vector<WiFiChannel> supportedChannels);

    QString interfaceName() const override { return info_.name; }
    std::optional<WiFiChannel> wlanChannel() const override;
    std::vector<WiFiChannel> supportedWLANChannels() const override { return supportedChannels_; }
    // NL80211_CMD_SET_CHANNEL with the wide channel's centre. A station interface cannot be tuned itself:
    // then the monitor interfaces on the same adapter (the one libpcap's monitor mode creates) are tuned
    // instead.
    Result<void> setWLANChannel(const WiFiChannel& channel) override;
    // Through NetworkManager when it manages the interface (so it does not reconnect at once), else
    // NL80211_CMD_DISCONNECT. Failures are logged.
    void disassociate() override;
    bool powerOn() const override;
    std::optional<QString> ssid() const override;
    WiFiInterfaceMode interfaceMode() const override;
    std::optional<QString> systemSSID() const override;
    bool isMonitorInterface() const override;

    int ifindex() const { return info_.ifindex; }

private:
    // The interface as the kernel describes it now.
    Result<Nl80211InterfaceInfo> current() const;

    const Nl80211InterfaceInfo info_;
    const std::vector<WiFiChannel> supportedChannels_;
};

// Every network interface nl80211 knows (NL80211_CMD_GET_INTERFACE dump).
Result<std::vector<Nl80211InterfaceInfo>> listNl80211Interfaces(const Nl80211Socket& socket);
// The channels adapter `wiphy` supports (NL80211_CMD_GET_WIPHY split dump).
Result<std::vector<WiFiChannel>> readSupportedChannels(const Nl80211Socket& socket, std::uint32_t wiphy);

}  // namespace pallex
