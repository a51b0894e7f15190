// libpcap DLT numbers to the LINKTYPE numbers stored in capture files. They are equal except for a few old
// values whose DLT differs between platforms. Pure function, any thread.
#pragma once

#include <cstdint>

namespace pallex {

inline std::uint16_t linkTypeForDlt(std::int64_t dlt) {
    switch (dlt) {
        case 11: return 100;  // DLT_ATM_RFC1483
        case 12: return 101;  // DLT_RAW (Linux numbering)
        case 14: return 101;  // DLT_RAW (OpenBSD numbering)
        case 15: return 102;  // DLT_SLIP_BSDOS
        case 16: return 103;  // DLT_PPP_BSDOS
        default: return static_cast<std::uint16_t>(dlt);
    }
}

}  // namespace pallex
