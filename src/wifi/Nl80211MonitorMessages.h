// The nl80211 requests that create, switch and tune a monitor interface, and the reading of the kernel's
// answers about interfaces and adapters, kept apart from the socket so they can be checked without a Wi-Fi
// kernel. Qt-free, pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "wifi/WiFiChannel.h"

struct nl_msg;

namespace pallex {

// One network interface as NL80211_CMD_GET_INTERFACE (or NEW_INTERFACE) describes it.
struct WirelessInterface {
    std::string name;
    int ifindex = 0;
    std::uint32_t wiphy = 0;
    int iftype = 0;  // enum nl80211_iftype
    std::optional<int> frequency;
    std::optional<int> channelWidth;  // enum nl80211_chan_width
    std::optional<int> centerFrequency1;
};

// None for a message that names no network interface (a P2P or NAN device has a wdev but no netdev).
std::optional<WirelessInterface> wirelessInterfaceFromMessage(nl_msg* message);

// The interface types an adapter supports, from the NL80211_CMD_NEW_WIPHY messages of a dump about `wiphy`
// (a split dump sends them in one early message; the others add nothing).
void addSupportedInterfaceTypes(nl_msg* message, std::uint32_t wiphy, std::set<int>& types);

// A channel as nl80211 takes it: control frequency, enum nl80211_chan_width and the centre of the whole
// channel.
struct Nl80211ChannelDefinition {
    int frequency = 0;
    int width = 0;
    int centerFrequency1 = 0;
};

// None when the channel has no centre at its width (or no width nl80211 can name).
std::optional<Nl80211ChannelDefinition> channelDefinitionFor(const WiFiChannel& channel);

// The monitor flags every request to become a monitor carries: control frames and frames of other BSSes,
// which is what "iw … type monitor" asks for by default; no fcsfail (corrupt frames) and no cooked frames.
void putMonitorFlags(nl_msg* message);
// NL80211_CMD_NEW_INTERFACE: a monitor interface `name` on the adapter, owned by the sending socket.
void putNewMonitorInterface(nl_msg* message, std::uint32_t wiphy, const std::string& name);
// NL80211_CMD_SET_INTERFACE: a new type for an interface that is down (monitor flags with monitor).
void putInterfaceType(nl_msg* message, int ifindex, int iftype);
// NL80211_CMD_SET_CHANNEL on an interface, with the deprecated channel type too where it has a word for it.
void putChannel(nl_msg* message, int ifindex, const Nl80211ChannelDefinition& channel);

// Why what the interface reports is not the channel asked for, comparing only what the driver reported
// (frequency always, width and centre when present); none when it matches.
std::optional<std::string> channelMismatch(const Nl80211ChannelDefinition& wanted,
                                           const WirelessInterface& reported);

// A short lowercase name for an interface type, as the list command reports it.
const char* interfaceTypeName(int iftype);

}  // namespace pallex
