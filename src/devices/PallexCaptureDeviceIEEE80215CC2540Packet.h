// One bulk transfer of the CC2540 sniffer parsed: a Bluetooth LE link-layer packet (access address, PDU,
// CRC) with the signal strength and channel the dongle adds, and the record written for it under link type
// 256 (Bluetooth LE link layer with pseudo-header). The dongle's time field is a free-running 32 MHz tick
// counter, kept raw here (CC2540TickClock turns it into times). Pure, any thread (the capture thread; the
// fuzz target).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pallex {

class PallexCaptureDeviceIEEE80215CC2540Packet {
public:
    static constexpr std::size_t kMinimumTransfer = 10;
    static constexpr std::size_t kPayloadOffset = 8;
    static constexpr std::size_t kPseudoHeaderLength = 10;

    // Nothing for a transfer shorter than 10 bytes or not of kind 0.
    static std::optional<PallexCaptureDeviceIEEE80215CC2540Packet> initWithBytes(std::span<const std::uint8_t> b);

    std::uint32_t ticks() const { return ticks_; }
    std::uint32_t length() const { return static_cast<std::uint32_t>(payload_.size()); }
    std::int32_t rssi() const { return rssi_; }        // dBm
    std::int32_t channel() const { return channel_; }  // as the dongle reports it (7 bits)
    std::int32_t status() const { return status_; }    // bit 7 of the last byte
    std::int32_t pduType() const { return pduType_; }
    const std::vector<std::uint8_t>& payload() const { return payload_; }

    // The 10-byte pseudo-header (RF channel, signal power, no noise or access-address information, flags
    // "dewhitened" and "signal power valid") followed by the payload.
    std::vector<std::uint8_t> record() const;
    // The RF channel number of an advertising channel index (37 → 0, 38 → 12, 39 → 39); others unchanged.
    static std::uint8_t rfChannel(std::int32_t channel);

private:
    std::uint32_t ticks_ = 0;
    std::int32_t rssi_ = 0;
    std::int32_t channel_ = 0;
    std::int32_t status_ = 0;
    std::int32_t pduType_ = 0;
    std::vector<std::uint8_t> payload_;
};

}  // namespace pallex
