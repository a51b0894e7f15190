// CRC-16/KERMIT, bit by bit: frames are at most 127 bytes, a table would buy nothing. Any thread.
#include "devices/Ieee802154Fcs.h"

namespace pallex {

std::uint16_t ieee802154Fcs(std::span<const std::uint8_t> frame) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

}  // namespace pallex
