// Reassembly of RapidConnect frames; the read thread of the device that owns it.
#include "devices/RapidConnectMessageReassembler.h"

#include <algorithm>

namespace pallex {

// Cuts a byte stream into frames, keeping the unfinished tail in buffer_ from one feed to the
// next. Each round of feed skips a byte, takes a whole frame or stops at an incomplete one, and
// the bytes passed are erased at the end. Clearing the tail here keeps half a frame from being
// joined to bytes that arrive after the reset.
void RapidConnectMessageReassembler::reset() {
    buffer_.clear();
    skippedBytes_ = 0;
    badChecksums_ = 0;
}

std::vector<RapidConnectFrame> RapidConnectMessageReassembler::feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<RapidConnectFrame> frames;
    std::size_t at = 0;
    const std::size_t size = buffer_.size();
    while (at < size) {
        const std::uint8_t start = buffer_[at];
        if (start != RapidConnectFrame::kLongStart && start != RapidConnectFrame::kShortStart) {
            ++skippedBytes_;
            ++at;
            continue;
        }
        const bool isLong = start == RapidConnectFrame::kLongStart;
        const std::size_t headerLength = isLong ? 5 : 4;  // start, primary, secondary, [sequence], length
        if (size - at < headerLength) break;
        // The length is the last header byte. A long frame with 3 payload bytes takes 5 + 3 + 2 =
        // 10 bytes.
        const std::size_t payloadLength = buffer_[at + headerLength - 1];
        const std::size_t frameLength = headerLength + payloadLength + 2;
        if (size - at < frameLength) break;
        const std::span<const std::uint8_t> frame(buffer_.data() + at, frameLength);
        const std::uint16_t carried =
            static_cast<std::uint16_t>(frame[frameLength - 2] | (frame[frameLength - 1] << 8));
        // Leaves out the start byte and the two checksum bytes: 7 of those 10 are summed.
        if (RapidConnectFrame::checksum(frame.subspan(1, frameLength - 3)) != carried) {
            // Either noise that looked like a start byte or a damaged frame: look for the next start after it.
            ++badChecksums_;
            ++skippedBytes_;
            // Moves on by one byte, not by frameLength: the length may itself be noise, and a real
            // frame may start inside the span.
            ++at;
            continue;
        }
        RapidConnectFrame message;
        message.isLong = isLong;
        message.primary = frame[1];
        message.secondary = frame[2];
        message.sequence = isLong ? frame[3] : 0;
        const auto payload = frame.subspan(headerLength, payloadLength);
        message.payload.assign(payload.begin(), payload.end());
        frames.push_back(std::move(message));
        at += frameLength;
    }
    // Erased once after the loop, since the spans and at refer to positions in the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

}  // namespace pallex
