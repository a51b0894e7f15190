// Adaptive slicing: the captured length a Wi-Fi frame is cut to so that only its link-layer pseudo-header and
// 802.11 header are kept for data frames, while management and control frames stay whole.
// Pure functions, thread-safe; they never read outside [data, data + capturedLength).
#pragma once

#include <cstdint>

namespace pallex {

// Link types that are sliced: radiotap and PPI (libpcap DLT numbers).
inline constexpr std::int64_t kDltIeee80211Radiotap = 127;
inline constexpr std::int64_t kDltPpi = 192;

// The new captured length for a frame of capturedLength bytes (originalLength on the air): never more than
// capturedLength. Link types other than radiotap and PPI keep their length.
std::uint32_t adaptiveSlicedLength(const std::uint8_t* data, std::uint32_t capturedLength,
                                   std::uint32_t originalLength, std::int64_t dlt);

}  // namespace pallex
