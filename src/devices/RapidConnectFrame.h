// The serial framing of the RapidConnect Zigbee stick: long frames (start byte 0xF1, primary and secondary
// header, sequence number, payload length, payload, checksum) and short frames (0xFE, no sequence number).
// The checksum is the 16-bit sum of every byte after the start byte, low byte first. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pallex {

struct RapidConnectFrame {
    static constexpr std::uint8_t kLongStart = 0xF1;
    static constexpr std::uint8_t kShortStart = 0xFE;
    static constexpr std::size_t kMaxPayload = 255;
    // Start byte, two header bytes, sequence number, length, the largest payload, checksum.
    static constexpr std::size_t kMaxFrameLength = 5 + kMaxPayload + 2;

    bool isLong = false;
    std::uint8_t primary = 0;
    std::uint8_t secondary = 0;
    std::uint8_t sequence = 0;  // long frames only
    std::vector<std::uint8_t> payload;

    // The bytes on the line. A payload longer than kMaxPayload cannot be framed: it is cut there.
    static std::vector<std::uint8_t> encodeLong(std::uint8_t primary, std::uint8_t secondary,
                                                std::uint8_t sequence, std::span<const std::uint8_t> payload);
    static std::vector<std::uint8_t> encodeShort(std::uint8_t primary, std::uint8_t secondary,
                                                 std::span<const std::uint8_t> payload);
    // The sum the frame carries: every byte after the start byte.
    static std::uint16_t checksum(std::span<const std::uint8_t> bytesAfterStart);
};

}  // namespace pallex
