// Parsing of CC2540 transfers; pure, any thread.
#include "devices/PallexCaptureDeviceIEEE80215CC2540Packet.h"

#include <algorithm>

namespace pallex {

// Turns one raw transfer into a capture record in two steps. initWithBytes copies the fields out
// of the buffer, so the result does not depend on it afterwards; record() then puts a
// pseudo-header in front of the copied payload.
std::optional<PallexCaptureDeviceIEEE80215CC2540Packet> PallexCaptureDeviceIEEE80215CC2540Packet::initWithBytes(
    std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < kMinimumTransfer || b[0] != 0) return std::nullopt;
    PallexCaptureDeviceIEEE80215CC2540Packet p;
    p.ticks_ = static_cast<std::uint32_t>(b[3]) | static_cast<std::uint32_t>(b[4]) << 8 |
               static_cast<std::uint32_t>(b[5]) << 16 | static_cast<std::uint32_t>(b[6]) << 24;
    // The last two bytes are left out: a 10-byte transfer gives an empty payload, a 30-byte one
    // gives 20 bytes.
    p.payload_.assign(b.begin() + kPayloadOffset, b.begin() + static_cast<std::ptrdiff_t>(n - 2));
    p.rssi_ = static_cast<std::int8_t>(b[n - 2]) - 94;
    // The last byte holds two fields: 0xA5 gives channel 37 and status 1.
    p.channel_ = b[n - 1] & 0x7F;
    p.status_ = b[n - 1] >> 7;
    p.pduType_ = p.payload_.size() >= 6 ? b[13] >> 4 : 0;
    return p;
}

std::uint8_t PallexCaptureDeviceIEEE80215CC2540Packet::rfChannel(std::int32_t channel) {
    switch (channel) {
        case 37: return 0;
        case 38: return 12;
        case 39: return 39;
        default: return static_cast<std::uint8_t>(channel);
    }
}

std::vector<std::uint8_t> PallexCaptureDeviceIEEE80215CC2540Packet::record() const {
    std::vector<std::uint8_t> r(kPseudoHeaderLength, 0);
    r.reserve(kPseudoHeaderLength + payload_.size());
    r[0] = rfChannel(channel_);
    // rssi_ can run from -222 to 33; without the clamp, -150 would wrap to 106 in the signed byte.
    r[1] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(rssi_, -128, 127)));
    r[8] = 0x03;  // flags, little-endian: dewhitened, signal power valid
    r.insert(r.end(), payload_.begin(), payload_.end());
    return r;
}

}  // namespace pallex
