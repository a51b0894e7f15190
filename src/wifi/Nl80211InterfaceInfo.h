// One wireless network interface as NL80211_CMD_GET_INTERFACE describes it, the choice of the default one,
// and the mapping between nl80211's values and the channel model's. Pure: any thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "wifi/Nl80211Channel.h"
#include "wifi/WiFiChannel.h"
#include "wifi/WiFiInterface.h"

struct nl_msg;

namespace pallex {

struct Nl80211InterfaceInfo {
    int ifindex = 0;
    QString name;
    int iftype = 0;  // enum nl80211_iftype
    std::uint32_t wiphy = 0;
    std::optional<int> frequency;     // MHz of the control channel, when tuned
    std::optional<int> channelWidth;  // enum nl80211_chan_width
    QByteArray ssid;                  // empty when not associated, or withheld

    // None for a message that names no network interface (a P2P device has no netdev).
    static std::optional<Nl80211InterfaceInfo> fromMessage(nl_msg* message);

    WiFiInterfaceMode interfaceMode() const;
    // The tuned channel; none when not tuned or on a frequency the channel model cannot name.
    std::optional<WiFiChannel> channel() const;
};

WiFiInterfaceMode interfaceModeForNl80211Type(int iftype);
// The default Wi-Fi interface among those listed: a station that is up, else any station, else any interface
// that is up, else the first; lowest interface index first within each. None for an empty list.
std::optional<std::size_t> chooseDefaultInterface(const std::vector<Nl80211InterfaceInfo>& interfaces,
                                                  const std::function<bool(const QString& name)>& isUp);

}  // namespace pallex
