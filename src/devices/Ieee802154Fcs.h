// The frame check sequence of IEEE 802.15.4: CRC-16/KERMIT (ITU-T polynomial, reflected, initial value 0),
// sent least significant byte first. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>

namespace pallex {

std::uint16_t ieee802154Fcs(std::span<const std::uint8_t> frame);

}  // namespace pallex
