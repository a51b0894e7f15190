// Encoding of RapidConnect frames. Pure functions, any thread.
#include "devices/RapidConnectFrame.h"

#include <algorithm>

namespace pallex {
namespace {

// Builds both kinds of frame in one routine; the callers differ only in the start byte and in
// whether the header has a sequence number. The checksum must be computed after header, length and
// payload are in place and before its own two bytes are appended, because it covers all that
// follows the start byte.
std::vector<std::uint8_t> encode(std::uint8_t start, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> payload) {
    const std::size_t length = std::min(payload.size(), RapidConnectFrame::kMaxPayload);
    std::vector<std::uint8_t> frame;
    frame.reserve(1 + header.size() + 1 + length + 2);
    frame.push_back(start);
    frame.insert(frame.end(), header.begin(), header.end());
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    const std::uint16_t sum = RapidConnectFrame::checksum(std::span(frame).subspan(1));
    // A short frame with headers 1 and 2 and the payload 3 sums 1 + 2 + 1 + 3 = 7, so it ends in
    // 07 00.
    frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    return frame;
}

}  // namespace

// The sum wraps at 65536: the longest long frame, with 259 bytes of 0xFF after its start, adds up
// to 66045 and yields 509. Encoder and reassembler both call this, so they wrap alike.
std::uint16_t RapidConnectFrame::checksum(std::span<const std::uint8_t> bytesAfterStart) {
    std::uint16_t sum = 0;
    for (std::uint8_t b : bytesAfterStart) sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

std::vector<std::uint8_t> RapidConnectFrame::encodeLong(std::uint8_t primary, std::uint8_t secondary,
                                                        std::uint8_t sequence,
                                                        std::span<const std::uint8_t> payload) {
    const std::uint8_t header[] = {primary, secondary, sequence};
    return encode(kLongStart, header, payload);
}

std::vector<std::uint8_t> RapidConnectFrame::encodeShort(std::uint8_t primary, std::uint8_t secondary,
                                                         std::span<const std::uint8_t> payload) {
    const std::uint8_t header[] = {primary, secondary};
    return encode(kShortStart, header, payload);
}

}  // namespace pallex
