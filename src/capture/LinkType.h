// libpcap DLT numbers (what a capture handle reports, Linux numbering) and the LINKTYPE numbers stored in
// pcap and pcapng files. They are equal except for a few old values, mapped here as libpcap maps them. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace pallex {

// The values where both numberings agree; outside them only the pairs below exist in files.
inline constexpr std::int64_t kLinkTypeMatchingMin = 104;
inline constexpr std::int64_t kLinkTypeMatchingMax = 289;

// DLT values (Linux) whose LINKTYPE differs, and the LINKTYPE each is stored as.
struct LinkTypePair {
    std::int64_t dlt;
    std::uint32_t linkType;
};
inline constexpr LinkTypePair kDifferingLinkTypes[] = {
    {11, 100},  // ATM_RFC1483
    {12, 101},  // RAW
    {15, 102},  // SLIP_BSDOS
    {16, 103},  // PPP_BSDOS
    {19, 106},  // ATM_CLIP
};

// The LINKTYPE a file records for a DLT; none when files have no number for it.
inline std::optional<std::uint32_t> linkTypeForDlt(std::int64_t dlt) {
    for (const LinkTypePair& pair : kDifferingLinkTypes) {
        if (pair.dlt == dlt) return pair.linkType;
    }
    if (dlt >= kLinkTypeMatchingMin && dlt <= kLinkTypeMatchingMax) {
        return static_cast<std::uint32_t>(dlt);
    }
    // Old types numbered alike everywhere: NULL … FDDI, PPP_SERIAL, PPP_ETHER, SYMANTEC_FIREWALL.
    if ((dlt >= 0 && dlt <= 10) || dlt == 50 || dlt == 51 || dlt == 99) {
        return static_cast<std::uint32_t>(dlt);
    }
    return std::nullopt;
}

// The DLT for a LINKTYPE read from a file. A value without a mapping is passed on as it is, as libpcap does
// (old files wrote DLT values); linkTypeForDlt then says whether it can be written again.
inline std::int64_t dltForLinkType(std::uint32_t linkType) {
    for (const LinkTypePair& pair : kDifferingLinkTypes) {
        if (pair.linkType == linkType) return pair.dlt;
    }
    return static_cast<std::int64_t>(linkType);
}

}  // namespace pallex
