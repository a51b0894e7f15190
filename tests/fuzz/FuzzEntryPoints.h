// What each fuzz target does with one input, shared by the libFuzzer binaries and the regression test that
// replays the inputs they found, so both run exactly the same code. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/AdaptiveSlicing.h"
#include "capture/RadiotapIterator.h"
#include "capture/PcapngStreamReader.h"

namespace pallex::fuzz {

// Reads every packet of the input as a pcapng stream and checks what the reader promises about each.
inline void fuzzPcapngStreamReader(const std::uint8_t* data, std::size_t size) {
    PcapngStreamReader reader(std::span<const std::uint8_t>(data, size));
    for (;;) {
        auto next = reader.nextPacket();
        if (!next) {
            // Errors are sticky.
            auto again = reader.nextPacket();
            if (again || again.error().message != next.error().message) std::abort();
            return;
        }
        if (!*next) return;
        const auto& packet = **next;
        if (packet.data.size() != packet.capturedLength || packet.nanoseconds >= 1'000'000'000u) std::abort();
        if (packet.interfaceIndex >= reader.interfaceCount()) std::abort();
        if (reader.linkType(packet.interfaceIndex) != packet.linkType) std::abort();
        // Touch every byte handed out, so that AddressSanitizer sees a span reaching past the block.
        std::uint8_t sum = 0;
        for (std::uint8_t byte : packet.data) sum = static_cast<std::uint8_t>(sum + byte);
        volatile std::uint8_t sink = sum;
        (void)sink;
    }
}

// Input: one byte choosing the link type (radiotap, PPI or the byte itself), four bytes of original length
// (little endian), then the frame. The frame is copied into a buffer of exactly its size so that
// AddressSanitizer catches a read past its end.
inline void fuzzAdaptiveSlicing(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPrefix = 5;
    if (size < kPrefix) return;
    const std::uint8_t selector = data[0];
    const std::int64_t dlt = selector % 3 == 0   ? kDltIeee80211Radiotap
                             : selector % 3 == 1 ? kDltPpi
                                                 : selector;
    const std::uint32_t originalLength =
        static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
        static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    const auto capturedLength = static_cast<std::uint32_t>(size - kPrefix);
    auto frame = std::make_unique<std::uint8_t[]>(capturedLength);
    if (capturedLength != 0) std::memcpy(frame.get(), data + kPrefix, capturedLength);
    if (adaptiveSlicedLength(frame.get(), capturedLength, originalLength, dlt) > capturedLength) std::abort();
    // The direct read of the radiotap Flags must agree with the full walk on every input.
    if (RadiotapIterator::lastFlags(frame.get(), capturedLength) !=
        RadiotapIterator::lastFlagsByWalking(frame.get(), capturedLength)) {
        std::abort();
    }
}

}  // namespace pallex::fuzz
