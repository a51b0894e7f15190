// Parsing of CC2531 transfers; pure, any thread.
#include "devices/CC2531Transfer.h"

#include "devices/Ieee802154Fcs.h"

namespace pallex {

// Checks each length before reading the bytes it covers, then copies the frame without its last
// two bytes and appends an FCS computed over what was copied.
std::optional<CC2531Transfer> CC2531Transfer::parse(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < kFrameOffset || b[0] != 0) return std::nullopt;
    const std::size_t announced = static_cast<std::size_t>(b[1]) | static_cast<std::size_t>(b[2]) << 8;
    if (n < announced + 3) return std::nullopt;
    const std::size_t f = b[7];
    if (f < kMinimumFrameLength || n < f + kFrameOffset) return std::nullopt;

    CC2531Transfer parsed;
    // With f = 5 the body is b[8] to b[10], the signal strength b[11] and the status b[12], so a
    // transfer needs at least 13 bytes.
    const std::span<const std::uint8_t> body = b.subspan(kFrameOffset, f - 2);
    const std::uint8_t status = b[kFrameOffset + f - 1];
    parsed.rssi_ = static_cast<std::int8_t>(b[kFrameOffset + f - 2]);
    parsed.crcOk_ = (status & 0x80) != 0;
    parsed.linkQuality_ = status & 0x7F;
    std::uint16_t fcs = ieee802154Fcs(body);
    // Inverting all 16 bits guarantees a mismatch with the body: 0x1234 becomes 0xEDCB, appended
    // as CB ED.
    if (!parsed.crcOk_) fcs = static_cast<std::uint16_t>(~fcs);
    parsed.frame_.reserve(f);
    parsed.frame_.assign(body.begin(), body.end());
    parsed.frame_.push_back(static_cast<std::uint8_t>(fcs));
    parsed.frame_.push_back(static_cast<std::uint8_t>(fcs >> 8));
    return parsed;
}

}  // namespace pallex
