// Parsing of Ubertooth packet records; pure, any thread.
#include "devices/UbertoothPacketRecord.h"

#include <algorithm>

namespace pallex {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

std::optional<UbertoothPacketRecord> UbertoothPacketRecord::initWithBytes(std::span<const std::uint8_t> b) {
    if (b.size() != kLength) return std::nullopt;
    UbertoothPacketRecord r;
    r.channelField_ = b[2];
    r.clock_ = le32(b, 4);
    r.rawSignal_ = static_cast<std::int8_t>(b[9]);
    r.accessAddress_ = le32(b, kAccessAddressOffset);
    // A corrupt header may claim up to 63 bytes; only what the record holds is taken.
    r.payloadLength_ = std::min<std::size_t>(b[19] & 0x3F, kMaximumPayload);
    const auto begin = b.begin() + static_cast<std::ptrdiff_t>(kAccessAddressOffset);
    r.air_.assign(begin, begin + static_cast<std::ptrdiff_t>(r.payloadLength_ + 9));
    return r;
}

std::int8_t UbertoothPacketRecord::signalDbm(std::int8_t raw) {
    // The firmware's calibration, piecewise linear; integer division truncates toward zero as it does.
    const int r = raw;
    int dbm = 0;
    if (r < -48) {
        dbm = -120;
    } else if (r <= -45) {
        dbm = 6 * (r + 28);
    } else if (r <= 30) {
        dbm = 99 * (r - 62) / 110;
    } else if (r <= 35) {
        dbm = 60 * (r - 35) / 11;
    }
    return static_cast<std::int8_t>(dbm);
}

std::vector<std::uint8_t> UbertoothPacketRecord::record() const {
    std::vector<std::uint8_t> out(kPseudoHeaderLength, 0);
    out.reserve(kPseudoHeaderLength + air_.size());
    out[0] = rfChannel();
    out[1] = static_cast<std::uint8_t>(signalDbm(rawSignal_));
    // out[2] noise power and out[3] access-address offenses: 0.
    for (std::size_t i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(kAdvertisingAccessAddress >> (8 * i));
    }
    out[8] = static_cast<std::uint8_t>(kFlags);
    out[9] = static_cast<std::uint8_t>(kFlags >> 8);
    out.insert(out.end(), air_.begin(), air_.end());
    return out;
}

}  // namespace pallex
