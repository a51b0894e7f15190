// One bulk transfer of the CC2531 sniffer parsed into the 802.15.4 frame it carries. The dongle replaces the
// frame's last two bytes (its FCS) with the signal strength and a byte holding the CRC-OK bit and the link
// quality; the frame made here carries a real FCS again, computed from the bytes before it: correct when
// the radio saw a good CRC, deliberately wrong (inverted) when it did not, so analysers flag the frame as
// bad as they would with the original. Pure, any thread (the read thread; the fuzz target).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pallex {

class CC2531Transfer {
public:
    // Offsets in a transfer: kind, 16-bit length of what follows, 32-bit dongle time, frame length f, frame.
    static constexpr std::size_t kFrameOffset = 8;
    static constexpr std::size_t kMinimumFrameLength = 5;

    // Nothing unless: at least 8 bytes, kind 0, the announced length fits the transfer, f >= 5 and the f
    // frame bytes fit the transfer.
    static std::optional<CC2531Transfer> parse(std::span<const std::uint8_t> transfer);

    // The f frame bytes, the last two of them the FCS.
    const std::vector<std::uint8_t>& frame() const { return frame_; }
    bool crcOk() const { return crcOk_; }
    std::int8_t rssi() const { return rssi_; }
    std::uint8_t linkQuality() const { return linkQuality_; }

private:
    std::vector<std::uint8_t> frame_;
    bool crcOk_ = false;
    std::int8_t rssi_ = 0;
    std::uint8_t linkQuality_ = 0;
};

}  // namespace pallex
