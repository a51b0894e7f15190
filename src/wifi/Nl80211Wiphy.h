// What a Wi-Fi adapter (an nl80211 wiphy) can do: the channels it can tune to and whether it can be a
// monitor. Each call opens its own netlink socket: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Result.h"
#include "wifi/WiFiChannel.h"

struct nl_msg;

namespace pallex {

// A split dump of one adapter: NL80211_ATTR_SPLIT_WIPHY_DUMP makes the kernel send every band and frequency.
Result<void> dumpWiphy(std::uint32_t wiphy, const std::function<void(nl_msg*)>& onMessage);
// What the adapter can tune to, one entry per (number, band, width).
Result<std::vector<WiFiChannel>> supportedChannels(std::uint32_t wiphy);
// Whether the adapter lists monitor among its supported interface types.
Result<bool> supportsMonitor(std::uint32_t wiphy);

}  // namespace pallex
