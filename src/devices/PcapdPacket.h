// One message of a phone's packet-capture service (com.apple.pcapd): a fixed big-endian header that names the
// interface, process and time, followed by the frame. Parsed into an Ethernet frame, so that every frame of a
// phone trace has link type 1. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace pallex {

struct PcapdPacket {
    // The header as the service sends it: header length (4), version (1), frame length (4), type (1), unit
    // (2), direction (1), protocol family (4), link header length (4), link trailer length (4), interface
    // name (16), pid (4, little endian), process name (17), service class (4), effective pid (4), effective
    // process name (17), seconds (4), microseconds (4). A longer header carries more after these; the frame
    // follows it.
    static constexpr std::size_t kFixedHeaderLength = 95;
    static constexpr std::size_t kInterfaceNameLength = 16;
    static constexpr std::size_t kProcessNameLength = 17;
    static constexpr std::size_t kEthernetHeaderLength = 14;

    // Error codes of parse (Error::code), so callers can count by kind.
    enum Fault : int {
        HeaderTruncated = 1,   // the blob is shorter than the fixed header
        HeaderLengthTooSmall,  // the header says it is shorter than its own fields
        HeaderPastEnd,         // the header says it is longer than the blob
        FramePastEnd,          // the frame length reaches past the blob
        NameUnterminated,      // an interface or process name fills its field without a NUL
        LinkLengthsPastFrame,  // link header and trailer lengths exceed the frame
        NotIp,                 // a frame without a link header holds neither IPv4 nor IPv6
        TimeOutOfRange,        // microseconds of a million or more
    };

    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    std::string interfaceName;  // "en0", "pdp_ip0", …
    std::int32_t pid = 0;
    std::string processName;
    std::vector<std::uint8_t> frame;  // Ethernet: the phone's own link header, or a made-up one

    // Every length is checked against message before it is trusted; a bad message gives an error naming which
    // check failed, never a read past its end.
    static Result<PcapdPacket> parse(std::span<const std::uint8_t> message);
};

}  // namespace pallex
