// nl80211 interface answers and value mappings. Pure: any thread.
#include "wifi/Nl80211InterfaceInfo.h"

#include <linux/nl80211.h>

#include "wifi/Nl80211Attributes.h"
#include "wifi/PallexUtils.h"

namespace pallex {

using nl80211::attributeValue;

std::optional<Nl80211InterfaceInfo> Nl80211InterfaceInfo::fromMessage(nl_msg* message) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const auto ifindex = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX]);
    const QByteArray name = nl80211::attributeBytes(attributes[NL80211_ATTR_IFNAME]);
    if (!ifindex || *ifindex == 0 || name.isEmpty()) return std::nullopt;

    Nl80211InterfaceInfo info;
    info.ifindex = static_cast<int>(*ifindex);
    // The kernel sends the name NUL-terminated; stop at the first NUL whatever the length says.
    const qsizetype end = name.indexOf('\0');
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
    info.ssid = nl80211::attributeBytes(attributes[NL80211_ATTR_SSID]).left(32);
    return info;
}

WiFiInterfaceMode Nl80211InterfaceInfo::interfaceMode() const {
    return interfaceModeForNl80211Type(iftype);
}

std::optional<WiFiChannel> Nl80211InterfaceInfo::channel() const {
    if (!frequency) return std::nullopt;
    return channelForNl80211(*frequency, channelWidth);
}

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

std::optional<WiFiChannel> channelForNl80211(int frequency, std::optional<int> nl80211Width) {
    double bandGHz = 0;
    const int number = PallexUtils::frequencyToChannel(frequency, &bandGHz);
    WiFiBand band = WiFiBand::None;
    if (bandGHz == 2.4)
        band = WiFiBand::Band2GHz;
    else if (bandGHz == 5.0)
        band = WiFiBand::Band5GHz;
    else if (bandGHz == 6.0)
        band = WiFiBand::Band6GHz;
    if (band == WiFiBand::None || number < 1) return std::nullopt;

    WiFiWidth width = WiFiWidth::None;
    switch (nl80211Width.value_or(-1)) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20:
            width = WiFiWidth::Width20MHz;
            break;
        case NL80211_CHAN_WIDTH_40:
            width = WiFiWidth::Width40MHz;
            break;
        case NL80211_CHAN_WIDTH_80:
            width = WiFiWidth::Width80MHz;
            break;
        case NL80211_CHAN_WIDTH_160:
            width = WiFiWidth::Width160MHz;
            break;
        default:  // 5, 10, 80+80, 320 MHz and sub-1 GHz widths have no width code
            break;
    }
    return WiFiChannel{number, band, width};
}

std::optional<int> nl80211WidthForWidth(WiFiWidth width) {
    switch (width) {
        case WiFiWidth::Width20MHz:
            return NL80211_CHAN_WIDTH_20;
        case WiFiWidth::Width40MHz:
            return NL80211_CHAN_WIDTH_40;
        case WiFiWidth::Width80MHz:
            return NL80211_CHAN_WIDTH_80;
        case WiFiWidth::Width160MHz:
            return NL80211_CHAN_WIDTH_160;
        case WiFiWidth::None:
            break;
    }
    return std::nullopt;
}

std::optional<std::size_t> chooseDefaultInterface(const std::vector<Nl80211InterfaceInfo>& interfaces,
                                                  const std::function<bool(const QString& name)>& isUp) {
    std::optional<std::size_t> best;
    int bestRank = 0;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const Nl80211InterfaceInfo& candidate = interfaces[i];
        const bool station = candidate.iftype == NL80211_IFTYPE_STATION;
        const bool up = isUp(candidate.name);
        const int rank = station && up ? 4 : station ? 3 : up ? 2 : 1;
        if (!best || rank > bestRank || (rank == bestRank && candidate.ifindex < interfaces[*best].ifindex)) {
            best = i;
            bestRank = rank;
        }
    }
    return best;
}

}  // namespace pallex
