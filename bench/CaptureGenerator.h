// Synthetic radiotap captures with the frame mix of a busy Wi-Fi channel, written through libpcap, for the
// benchmarks. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace pallex::bench {

// Writes a classic pcap (DLT 127) of frames frames: 55 % QoS data (half with a correct FCS, some with data
// padding), 35 % ACK/CTS/RTS, 10 % beacons, under radiotap headers of one to three presence words. The file
// is the same byte for byte for the same frames and seed.
std::optional<Error> generateCapture(const std::string& path, std::uint64_t frames, std::uint64_t seed);

}  // namespace pallex::bench
