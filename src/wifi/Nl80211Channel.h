// The mapping between nl80211's channel values (control frequency, enum nl80211_chan_width) and the channel
// model's. Qt-free: the capture helper tunes with it too. Pure: any thread.
#pragma once

#include <optional>

#include "wifi/WiFiChannel.h"

namespace pallex {

// A channel from the kernel's control frequency and width (80+80 and 320 MHz have no width code: None).
std::optional<WiFiChannel> channelForNl80211(int frequency, std::optional<int> nl80211Width);
// The kernel's width value for a width code; none for WiFiWidth::None.
std::optional<int> nl80211WidthForWidth(WiFiWidth width);

}  // namespace pallex
