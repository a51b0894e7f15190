// Turns the byte stream from the RapidConnect stick into whole frames: whatever arrives (a frame split over
// several reads, several frames in one read, line noise between them) is buffered until a start byte, its
// header, its payload and a matching checksum are all there. Bytes that cannot begin a valid frame are
// skipped one at a time and counted, so the next real frame is found again. Never reads past what it holds.
// Thread-compatible: the device's read thread owns it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "devices/RapidConnectFrame.h"

namespace pallex {

class RapidConnectMessageReassembler {
public:
    // Adds bytes from the line; returns the frames completed by them, in order.
    std::vector<RapidConnectFrame> feed(std::span<const std::uint8_t> bytes);

    // Bytes skipped before a start byte (noise, or a frame's body whose start was lost).
    std::uint64_t skippedBytes() const { return skippedBytes_; }
    // Frames whose checksum did not match (their start byte is skipped and the search goes on after it).
    std::uint64_t badChecksums() const { return badChecksums_; }
    // Bytes held for a frame not yet complete.
    std::size_t pendingBytes() const { return buffer_.size(); }
    void reset();

private:
    std::vector<std::uint8_t> buffer_;
    std::uint64_t skippedBytes_ = 0;
    std::uint64_t badChecksums_ = 0;
};

}  // namespace pallex
