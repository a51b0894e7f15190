// 802.11 frames as a Linux driver hands them to a monitor interface (radiotap header, frame, FCS), built for
// the simulated radio. Pure functions: any thread; the generator thread of the simulated radio calls them.
#pragma once

#include <cstdint>
#include <vector>

#include "wifi/SimulatedAccessPoint.h"

namespace pallex::simulated {

// What the receiver adds to each frame in its radiotap header.
struct Reception {
    std::uint64_t tsft = 0;  // the receiver's timer when the frame arrived, µs
    int frequency = 0;       // MHz of the tuned (primary 20 MHz) channel
    WiFiBand band = WiFiBand::None;
    int signalDbm = -55;
};

// Radiotap header layout written by these functions: TSFT, Flags (FCS at end), Rate, Channel, dBm antenna
// signal and RX flags, 26 bytes in all, as mac80211 writes them.
inline constexpr std::size_t kRadiotapLength = 26;
inline constexpr std::size_t kQosDataHeaderLength = 26;

// Appends a beacon of the access point: SSID, supported rates, DS parameter set (its channel), TIM and RSN
// (WPA2-PSK, CCMP). accessPointTsf is the access point's own timer, written into the beacon's timestamp.
void appendBeacon(std::vector<std::uint8_t>& out, const Reception& reception, const SimulatedAccessPoint& ap,
                  std::uint16_t sequenceNumber, std::uint64_t accessPointTsf);

// Appends a protected QoS data frame from the access point to station: 26-byte header, CCMP header with
// packetNumber, pseudo-random ciphertext and MIC, ap.dataFrameBodyLength bytes between header and FCS.
void appendQosData(std::vector<std::uint8_t>& out, const Reception& reception, const SimulatedAccessPoint& ap,
                   const MacAddress& station, std::uint16_t sequenceNumber, std::uint64_t packetNumber);

}  // namespace pallex::simulated
