// The packet-capture service's message parser. Pure functions, any thread.
#include "devices/PcapdPacket.h"

#include <cstring>

namespace pallex {
namespace {

// Checks a message from the outside in and turns it into an Ethernet frame: first the header
// length, then the frame length, then names and time, and last the link lengths inside the frame.
// Each bound rests on the ones tested before it, so the order of the checks matters. The fixed
// fields are read at constant offsets, but the frame starts where the header's own length says. A
// frame with a 14-byte link header is copied whole; any other loses its link header and trailer
// and gets a synthetic Ethernet header.
constexpr std::size_t kFrameLengthAt = 5;
constexpr std::size_t kLinkHeaderLengthAt = 17;
constexpr std::size_t kLinkTrailerLengthAt = 21;
constexpr std::size_t kInterfaceNameAt = 25;
constexpr std::size_t kPidAt = 41;
constexpr std::size_t kProcessNameAt = 45;
constexpr std::size_t kSecondsAt = 87;
// The last fixed field ends at 91 + 4 = 95, which is kFixedHeaderLength, so the first size check
// in parse covers every read at these offsets.
constexpr std::size_t kMicrosecondsAt = 91;

constexpr std::uint16_t kEthertypeIpv4 = 0x0800;
constexpr std::uint16_t kEthertypeIpv6 = 0x86DD;

// Each byte is widened to 32 unsigned bits before the shift; otherwise it would be promoted to
// int, and 0x80 or more shifted by 24 would reach the sign bit. The bytes 00 00 00 5F give 95.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[0]);
}

Error fault(PcapdPacket::Fault code, std::string message) {
    return Error{code, std::move(message)};
}

// A NUL-terminated name in a fixed field; nothing when the field has no NUL.
bool readName(const std::uint8_t* field, std::size_t length, std::string& name) {
    // The search is bounded by the field, so a name without a NUL cannot run on into the next
    // field.
    const void* end = std::memchr(field, 0, length);
    if (end == nullptr) return false;
    name.assign(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(end) - field);
    return true;
}

}  // namespace

Result<PcapdPacket> PcapdPacket::parse(std::span<const std::uint8_t> message) {
    if (message.size() < kFixedHeaderLength) {
        return fault(HeaderTruncated, "packet-capture message of " + std::to_string(message.size()) +
                                          " bytes is shorter than its header");
    }
    const std::uint8_t* m = message.data();
    const std::uint32_t headerLength = bigEndian32(m);
    if (headerLength < kFixedHeaderLength) {
        return fault(HeaderLengthTooSmall,
                     "packet-capture header length " + std::to_string(headerLength) + " is below 95");
    }
    // Once this holds, message.size() - headerLength below cannot go under zero. With 200 bytes
    // and a header of 95, a frame of up to 105 bytes fits.
    if (headerLength > message.size()) {
        return fault(HeaderPastEnd, "packet-capture header length " + std::to_string(headerLength) +
                                        " is past the message's " + std::to_string(message.size()) +
                                        " bytes");
    }
    const std::uint32_t frameLength = bigEndian32(m + kFrameLengthAt);
    // Compared as sizes so that a frame length near 2^32 cannot wrap the sum.
    if (frameLength > message.size() - headerLength) {
        return fault(FramePastEnd, "packet-capture frame length " + std::to_string(frameLength) +
                                       " is past the message's end");
    }
    PcapdPacket packet;
    if (!readName(m + kInterfaceNameAt, kInterfaceNameLength, packet.interfaceName) ||
        !readName(m + kProcessNameAt, kProcessNameLength, packet.processName)) {
        return fault(NameUnterminated, "packet-capture message has a name without its terminating NUL");
    }
    // The process id is the one little-endian field: 39 05 00 00 is 1337.
    packet.pid = static_cast<std::int32_t>(littleEndian32(m + kPidAt));
    packet.seconds = bigEndian32(m + kSecondsAt);
    const std::uint32_t microseconds = bigEndian32(m + kMicrosecondsAt);
    // Tested while still unsigned, so a huge value cannot turn negative in the cast and slip
    // through.
    if (microseconds >= 1'000'000) {
        return fault(TimeOutOfRange,
                     "packet-capture time stamp has " + std::to_string(microseconds) + " microseconds");
    }
    packet.microseconds = static_cast<std::int32_t>(microseconds);

    const std::uint32_t linkHeader = bigEndian32(m + kLinkHeaderLengthAt);
    const std::uint32_t linkTrailer = bigEndian32(m + kLinkTrailerLengthAt);
    // The trailer is compared with what the link header leaves, so the two lengths are never added
    // and cannot wrap. A frame of 100 with a link header of 14 allows a trailer of at most 86.
    if (linkHeader > frameLength || linkTrailer > frameLength - linkHeader) {
        return fault(LinkLengthsPastFrame, "packet-capture link header " + std::to_string(linkHeader) +
                                               " and trailer " + std::to_string(linkTrailer) +
                                               " exceed the frame's " + std::to_string(frameLength) +
                                               " bytes");
    }
    const std::span<const std::uint8_t> frame = message.subspan(headerLength, frameLength);
    // Only the length of the link header decides here, and a trailer stays in the copied frame.
    if (linkHeader == kEthernetHeaderLength) {
        packet.frame.assign(frame.begin(), frame.end());
        return packet;
    }
    // Cellular and other interfaces without an Ethernet header: the IP packet gets a made-up one whose type
    // the IP version says, so one link type covers the whole trace.
    const std::span<const std::uint8_t> ip =
        frame.subspan(linkHeader, frameLength - linkHeader - linkTrailer);
    // The version is the high half of the first byte: 0x45 gives 4 and 0x60 gives 6. An empty
    // packet gets 0, which avoids reading ip[0] and ends as NotIp.
    const int version = ip.empty() ? 0 : ip[0] >> 4;
    if (version != 4 && version != 6) {
        return fault(NotIp, "packet-capture frame on " + packet.interfaceName + " is neither IPv4 nor IPv6");
    }
    const std::uint16_t ethertype = version == 4 ? kEthertypeIpv4 : kEthertypeIpv6;
    // resize fills with zeros, so both made-up hardware addresses stay zero and only the type at
    // bytes 12 and 13 is written, high byte first.
    packet.frame.resize(kEthernetHeaderLength + ip.size());
    packet.frame[12] = static_cast<std::uint8_t>(ethertype >> 8);
    packet.frame[13] = static_cast<std::uint8_t>(ethertype & 0xFF);
    std::memcpy(packet.frame.data() + kEthernetHeaderLength, ip.data(), ip.size());
    return packet;
}

}  // namespace pallex
