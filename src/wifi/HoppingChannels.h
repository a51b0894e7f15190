// The ordered channel lists the built-in adapter hops over: one band's list (widest variant of each number,
// U-NII sub-bands the user turned off left out) and the lists of the capture commands. Pure functions of
// their arguments and the preferences read at each call; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "wifi/WiFiChannel.h"

namespace pallex {

class Preferences;

// Channels of one band to hop over: each number once, as its widest supported variant, widest first and then
// by number; 5 and 6 GHz numbers of a U-NII sub-band whose CaptureUNII key is off are left out.
std::vector<WiFiChannel> hoppingChannelsForBand(const std::vector<WiFiChannel>& supported, WiFiBand band,
                                                const Preferences& preferences);

// Capture command modes, as hoppingChannelsForMode() takes them.
namespace HoppingMode {
inline constexpr int All2GHz = 1;
inline constexpr int All5GHz = 2;
inline constexpr int All2GHz5GHz = 3;
inline constexpr int All2GHz6GHz = 4;
inline constexpr int All5GHz6GHz = 5;
inline constexpr int All6GHz = 6;
inline constexpr int All6GHzPSC = 7;
inline constexpr int All = 8;
inline constexpr int Custom = 9;
}  // namespace HoppingMode

// The list of a capture command: band lists in the order 2.4, 5, 6 GHz (mode 7 keeps only preferred scanning
// channels); mode 9 takes every supported 20 MHz channel whose number is in customChannels, in the adapter's
// order and unfiltered. Empty for any other mode.
std::vector<WiFiChannel> hoppingChannelsForMode(const std::vector<WiFiChannel>& supported, int mode,
                                                const std::vector<std::int64_t>& customChannels,
                                                const Preferences& preferences);

}  // namespace pallex
