// One 64-byte packet record of an Ubertooth running its Bluetooth LE sniffing firmware, as its poll request
// returns it, and the record written for it under link type 256 (Bluetooth LE link layer with pseudo-header).
// The unit's clock (100 ns units, 32 bits) is kept raw here; UbertoothClock turns it into times. Pure, any
// thread (the capture thread; the fuzz target).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pallex {

class UbertoothPacketRecord {
public:
    static constexpr std::size_t kLength = 64;
    static constexpr std::size_t kAccessAddressOffset = 14;
    static constexpr std::size_t kPseudoHeaderLength = 10;
    // The longest payload whose access address, header, payload and CRC still fit in the record.
    static constexpr std::size_t kMaximumPayload = 41;
    static constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;
    // Dewhitened, signal power valid, reference access address valid, access-address offenses valid.
    static constexpr std::uint16_t kFlags = 0x0033;

    // Nothing unless the record is exactly 64 bytes.
    static std::optional<UbertoothPacketRecord> initWithBytes(std::span<const std::uint8_t> record);

    // The unit's own report of its radio's signal strength (a signed byte) in dBm.
    static std::int8_t signalDbm(std::int8_t raw);

    std::uint8_t rfChannel() const { return channelField_ / 2; }
    std::uint32_t clock() const { return clock_; }  // 100 ns units
    std::int8_t rawSignal() const { return rawSignal_; }
    std::uint32_t accessAddress() const { return accessAddress_; }
    // The payload length the PDU header gives (its low 6 bits), at most kMaximumPayload.
    std::size_t payloadLength() const { return payloadLength_; }

    // The pseudo-header, then access address, PDU header, payload and CRC: payloadLength() + 19 bytes.
    std::vector<std::uint8_t> record() const;

private:
    std::uint8_t channelField_ = 0;
    std::uint32_t clock_ = 0;
    std::int8_t rawSignal_ = 0;
    std::uint32_t accessAddress_ = 0;
    std::size_t payloadLength_ = 0;
    std::vector<std::uint8_t> air_;  // from the access address to the end of the CRC
};

}  // namespace pallex
