// An access point the simulated radio hears: its network, its fixed channel and how often it transmits, and
// the default neighbourhood and adapter. Plain values, used on every thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wifi/WiFiChannel.h"

namespace pallex {

using MacAddress = std::array<std::uint8_t, 6>;

struct SimulatedAccessPoint {
    std::string ssid;  // at most 32 bytes of UTF-8
    MacAddress bssid{};
    // Primary channel (number and band) the access point beacons on, and the width of its network.
    WiFiChannel channel;
    // In time units of 1024 µs: the usual 100 gives 9.8 beacons a second.
    int beaconIntervalTU = 100;
    // Protected QoS data frames sent to one station; 0 for none.
    double dataFramesPerSecond = 0.0;
    // Bytes after the 26-byte QoS data header and before the FCS (CCMP header, payload, MIC); at least 16.
    int dataFrameBodyLength = 1400;
    // Mean received signal; each frame varies by a few dB around it.
    int signalDbm = -55;
};

// A small neighbourhood: two networks on 5 GHz channel 36, one each on 2.4 GHz channels 1 and 6, one on
// 5 GHz channel 149 and one on 6 GHz channel 37 (a preferred scanning channel).
std::vector<SimulatedAccessPoint> defaultSimulatedAccessPoints();

// What the default simulated adapter can tune to, one entry per (number, band, width): a 2x2 Wi-Fi 6E adapter
// with 2.4 GHz channels 1–13 at 20 and 40 MHz; 5 GHz channels 36–64, 100–144 and 149–165, and every 6 GHz
// channel, each at the widths of 20 to 160 MHz its frequency can carry.
std::vector<WiFiChannel> defaultSimulatedAdapterChannels();

}  // namespace pallex
