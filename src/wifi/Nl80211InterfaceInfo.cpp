// nl80211 interface answers and value mappings. Pure: any thread.
#include "wifi/Nl80211InterfaceInfo.h"

#include <linux/nl80211.h>

#include "wifi/Nl80211Attributes.h"

namespace pallex {

using nl80211::attributeValue;

// Only the index and the name are required. A missing type or wiphy becomes 0, while a missing
// frequency or width stays empty so that "not reported" can be told from a value.
std::optional<Nl80211InterfaceInfo> Nl80211InterfaceInfo::fromMessage(nl_msg* message) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const auto ifindex = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX]);
    const QByteArray name = QByteArray::fromStdString(nl80211::attributeBytes(attributes[NL80211_ATTR_IFNAME]));
    if (!ifindex || *ifindex == 0 || name.isEmpty()) return std::nullopt;

    Nl80211InterfaceInfo info;
    info.ifindex = static_cast<int>(*ifindex);
    // The kernel sends the name NUL-terminated; stop at the first NUL whatever the length says.
    const qsizetype end = name.indexOf('\0');
    // The six bytes of "wlan0" and its NUL give end = 5 and the name "wlan0"; without a NUL the
    // whole array is used.
    info.name = QString::fromUtf8(end < 0 ? name : name.left(end));
    info.iftype =
        static_cast<int>(attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFTYPE]).value_or(0));
    info.wiphy = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]).value_or(0);
    if (const auto frequency = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY_FREQ])) {
        info.frequency = static_cast<int>(*frequency);
    }
    if (const auto width = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_CHANNEL_WIDTH])) {
        info.channelWidth = static_cast<int>(*width);
    }
    // 32 bytes is the longest SSID 802.11 allows. It stays a byte array because an SSID need not
    // be valid UTF-8.
    info.ssid = QByteArray::fromStdString(nl80211::attributeBytes(attributes[NL80211_ATTR_SSID])).left(32);
    return info;
}

WiFiInterfaceMode Nl80211InterfaceInfo::interfaceMode() const {
    return interfaceModeForNl80211Type(iftype);
}

// Without a frequency there is no channel, but a missing width is passed on and gives a channel
// with WiFiWidth::None.
std::optional<WiFiChannel> Nl80211InterfaceInfo::channel() const {
    if (!frequency) return std::nullopt;
    return channelForNl80211(*frequency, channelWidth);
}

// The default also takes in P2P clients, mesh points, AP VLANs and the unspecified type 0 that
// fromMessage fills in.
WiFiInterfaceMode interfaceModeForNl80211Type(int iftype) {
    switch (iftype) {
        case NL80211_IFTYPE_STATION:
            return WiFiInterfaceMode::Station;
        case NL80211_IFTYPE_ADHOC:
            return WiFiInterfaceMode::IBSS;
        case NL80211_IFTYPE_AP:
        case NL80211_IFTYPE_P2P_GO:
            return WiFiInterfaceMode::HostAP;
        case NL80211_IFTYPE_MONITOR:
            return WiFiInterfaceMode::Monitor;
        default:
            return WiFiInterfaceMode::None;
    }
}

// The result is a position in the vector, not an interface index. Take an AP that is up (index 5,
// rank 2), a station that is down (index 7, rank 3) and another station that is down (index 3,
// rank 3): the third wins the tie on its lower index, so 2 is returned.
std::optional<std::size_t> chooseDefaultInterface(const std::vector<Nl80211InterfaceInfo>& interfaces,
                                                  const std::function<bool(const QString& name)>& isUp) {
    std::optional<std::size_t> best;
    int bestRank = 0;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const Nl80211InterfaceInfo& candidate = interfaces[i];
        const bool station = candidate.iftype == NL80211_IFTYPE_STATION;
        const bool up = isUp(candidate.name);
        const int rank = station && up ? 4 : station ? 3 : up ? 2 : 1;
        // The !best test must come first: it accepts the first candidate and keeps *best from
        // being read while empty.
        if (!best || rank > bestRank || (rank == bestRank && candidate.ifindex < interfaces[*best].ifindex)) {
            best = i;
            bestRank = rank;
        }
    }
    return best;
}

}  // namespace pallex
