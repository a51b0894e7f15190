// Building nl80211 monitor requests and reading interface answers. Pure: any thread.
#include "wifi/Nl80211MonitorMessages.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include "wifi/ChannelArithmetic.h"
#include "wifi/Nl80211Attributes.h"
#include "wifi/Nl80211Channel.h"

namespace pallex {
namespace {

using nl80211::attributeValue;

std::optional<int> intAttribute(const nlattr* attribute) {
    if (const auto value = attributeValue<std::uint32_t>(attribute)) return static_cast<int>(*value);
    return std::nullopt;
}

const char* widthLabel(WiFiWidth width) {
    switch (width) {
        case WiFiWidth::Width40MHz:
            return channels::kWidth40MHz;
        case WiFiWidth::Width80MHz:
            return channels::kWidth80MHz;
        case WiFiWidth::Width160MHz:
            return channels::kWidth160MHz;
        default:
            return channels::kWidth20MHz;
    }
}

int widthMHz(int nl80211Width) {
    switch (nl80211Width) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20:
            return 20;
        case NL80211_CHAN_WIDTH_40:
            return 40;
        case NL80211_CHAN_WIDTH_80:
            return 80;
        case NL80211_CHAN_WIDTH_80P80:
            return 8080;
        case NL80211_CHAN_WIDTH_160:
            return 160;
        case NL80211_CHAN_WIDTH_320:
            return 320;
        default:
            return -nl80211Width;  // a width the channel model has no word for: never equal to one it has
    }
}

std::string widthText(int nl80211Width) {
    const int mhz = widthMHz(nl80211Width);
    if (mhz == 8080) return "80+80 MHz";
    if (mhz > 0) return std::to_string(mhz) + " MHz";
    return "width code " + std::to_string(nl80211Width);
}

}  // namespace

std::optional<WirelessInterface> wirelessInterfaceFromMessage(nl_msg* message) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const auto ifindex = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX]);
    if (!ifindex || *ifindex == 0) return std::nullopt;
    WirelessInterface info;
    info.ifindex = static_cast<int>(*ifindex);
    const std::string name = nl80211::attributeBytes(attributes[NL80211_ATTR_IFNAME]);
    info.name = name.substr(0, name.find('\0'));
    info.wiphy = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]).value_or(0);
    info.iftype = intAttribute(attributes[NL80211_ATTR_IFTYPE]).value_or(NL80211_IFTYPE_UNSPECIFIED);
    // The kernel sends the channel only when the driver can say it: a chanctx driver has none for a monitor
    // interface that is down, and some drivers never report one.
    info.frequency = intAttribute(attributes[NL80211_ATTR_WIPHY_FREQ]);
    info.channelWidth = intAttribute(attributes[NL80211_ATTR_CHANNEL_WIDTH]);
    info.centerFrequency1 = intAttribute(attributes[NL80211_ATTR_CENTER_FREQ1]);
    return info;
}

void addSupportedInterfaceTypes(nl_msg* message, std::uint32_t wiphy, std::set<int>& types) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    if (attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]) != wiphy) return;
    // Each nested attribute is a flag whose type is an interface type.
    nl80211::forEachNested(attributes[NL80211_ATTR_SUPPORTED_IFTYPES],
                           [&types](const nlattr* type) { types.insert(nla_type(type)); });
}

std::optional<Nl80211ChannelDefinition> channelDefinitionFor(const WiFiChannel& channel) {
    const std::optional<int> width = nl80211WidthForWidth(channel.channelWidth);
    const int frequency = channel.channelFrequency();
    if (!width || frequency <= 0) return std::nullopt;
    const int centre = channels::centerFrequencyForFrequency(frequency, widthLabel(channel.channelWidth));
    if (centre <= 0) return std::nullopt;
    return Nl80211ChannelDefinition{frequency, *width, centre};
}

void putMonitorFlags(nl_msg* message) {
    // Given explicitly rather than left to mac80211's default: the same choice on every driver, and an empty
    // nest ("flags none") would drop control frames and filter other BSSes in hardware.
    nlattr* flags = nla_nest_start(message, NL80211_ATTR_MNTR_FLAGS);
    if (flags == nullptr) return;
    nla_put_flag(message, NL80211_MNTR_FLAG_CONTROL);
    nla_put_flag(message, NL80211_MNTR_FLAG_OTHER_BSS);
    nla_nest_end(message, flags);
}

void putNewMonitorInterface(nl_msg* message, std::uint32_t wiphy, const std::string& name) {
    nla_put_u32(message, NL80211_ATTR_WIPHY, wiphy);
    nla_put_string(message, NL80211_ATTR_IFNAME, name.c_str());
    nla_put_u32(message, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR);
    putMonitorFlags(message);
    // The kernel deletes the interface when the socket that created it closes: a helper killed with SIGKILL
    // leaves no monitor interface behind.
    nla_put_flag(message, NL80211_ATTR_SOCKET_OWNER);
}

void putInterfaceType(nl_msg* message, int ifindex, int iftype) {
    nla_put_u32(message, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    nla_put_u32(message, NL80211_ATTR_IFTYPE, static_cast<std::uint32_t>(iftype));
    if (iftype == NL80211_IFTYPE_MONITOR) putMonitorFlags(message);
}

void putChannel(nl_msg* message, int ifindex, const Nl80211ChannelDefinition& channel) {
    nla_put_u32(message, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    nla_put_u32(message, NL80211_ATTR_WIPHY_FREQ, static_cast<std::uint32_t>(channel.frequency));
    nla_put_u32(message, NL80211_ATTR_CHANNEL_WIDTH, static_cast<std::uint32_t>(channel.width));
    // The deprecated channel type, for kernels older than the width attributes; a current kernel prefers it
    // when present, and checks that CENTER_FREQ1 agrees, so it is derived from the same centre.
    switch (channel.width) {
        case NL80211_CHAN_WIDTH_20_NOHT:
            nla_put_u32(message, NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_NO_HT);
            break;
        case NL80211_CHAN_WIDTH_20:
            nla_put_u32(message, NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_HT20);
            break;
        case NL80211_CHAN_WIDTH_40:
            nla_put_u32(message, NL80211_ATTR_WIPHY_CHANNEL_TYPE,
                        channel.centerFrequency1 > channel.frequency ? NL80211_CHAN_HT40PLUS
                                                                     : NL80211_CHAN_HT40MINUS);
            break;
        default:  // 80 MHz and wider have no channel type: the width and centre alone say it
            break;
    }
    // Only for wider than 20 MHz, as documented ("used for anything but 20 MHz bandwidth").
    if (channel.width != NL80211_CHAN_WIDTH_20 && channel.width != NL80211_CHAN_WIDTH_20_NOHT) {
        nla_put_u32(message, NL80211_ATTR_CENTER_FREQ1, static_cast<std::uint32_t>(channel.centerFrequency1));
    }
}

std::optional<std::string> channelMismatch(const Nl80211ChannelDefinition& wanted,
                                           const WirelessInterface& reported) {
    if (!reported.frequency) return "the driver reported no channel for " + reported.name;
    if (*reported.frequency != wanted.frequency) {
        return reported.name + " is on " + std::to_string(*reported.frequency) + " MHz instead of " +
               std::to_string(wanted.frequency) + " MHz";
    }
    if (reported.channelWidth && widthMHz(*reported.channelWidth) != widthMHz(wanted.width)) {
        return reported.name + " is " + widthText(*reported.channelWidth) + " wide instead of " +
               widthText(wanted.width);
    }
    // A 20 MHz channel's centre is its frequency; the kernel may or may not send it.
    if (reported.centerFrequency1 && widthMHz(wanted.width) > 20 &&
        *reported.centerFrequency1 != wanted.centerFrequency1) {
        return reported.name + " is centred on " + std::to_string(*reported.centerFrequency1) +
               " MHz instead of " + std::to_string(wanted.centerFrequency1) + " MHz";
    }
    return std::nullopt;
}

const char* interfaceTypeName(int iftype) {
    switch (iftype) {
        case NL80211_IFTYPE_ADHOC:
            return "ibss";
        case NL80211_IFTYPE_STATION:
            return "station";
        case NL80211_IFTYPE_AP:
            return "ap";
        case NL80211_IFTYPE_AP_VLAN:
            return "ap-vlan";
        case NL80211_IFTYPE_WDS:
            return "wds";
        case NL80211_IFTYPE_MONITOR:
            return "monitor";
        case NL80211_IFTYPE_MESH_POINT:
            return "mesh";
        case NL80211_IFTYPE_P2P_CLIENT:
            return "p2p-client";
        case NL80211_IFTYPE_P2P_GO:
            return "p2p-go";
        case NL80211_IFTYPE_P2P_DEVICE:
            return "p2p-device";
        case NL80211_IFTYPE_OCB:
            return "ocb";
        case NL80211_IFTYPE_NAN:
            return "nan";
        default:
            return "other";
    }
}

}  // namespace pallex
