#include "capture/AdaptiveSlicing.h"

#include <libdeflate.h>

#include <algorithm>

#include "capture/RadiotapIterator.h"

namespace pallex {
namespace {

inline std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct LinkHeader {
    std::uint32_t length = 0;  // H: bytes before the 802.11 frame
    bool fcsAtEnd = false;
    bool dataPad = false;
    bool badFcs = false;
};

LinkHeader radiotapHeader(const std::uint8_t* data, std::uint32_t captured) {
    LinkHeader header;
    header.length = le16(data + 2);
    if (const std::optional<std::uint8_t> flags = RadiotapIterator::lastFlags(data, captured)) {
        header.fcsAtEnd = (*flags & RadiotapIterator::kFlagFcsAtEnd) != 0;
        header.dataPad = (*flags & RadiotapIterator::kFlagDataPad) != 0;
        header.badFcs = (*flags & RadiotapIterator::kFlagBadFcs) != 0;
    }
    return header;
}

LinkHeader ppiHeader(const std::uint8_t* data, std::uint32_t captured) {
    constexpr std::uint32_t kFieldCommon80211 = 2;
    constexpr std::uint32_t kCommonLength = 20;
    LinkHeader header;
    header.length = le16(data + 2);
    if (header.length < 12) return header;
    std::uint32_t at = 8;  // field headers follow the 8-byte PPI packet header
    while (at + 4 <= captured) {
        const std::uint32_t type = le16(data + at);
        const std::uint32_t length = le16(data + at + 2);
        const std::uint32_t fieldData = at + 4;
        // The common field is taken only when its flags (data offset 8) lie well inside the captured bytes.
        if (type == kFieldCommon80211 && length == kCommonLength && fieldData + 24 <= captured) {
            const std::uint32_t flags = le16(data + fieldData + 8);
            header.fcsAtEnd = (flags & 0x0001) != 0;
            header.badFcs = (flags & 0x0004) != 0;
            break;
        }
        const std::uint32_t next = fieldData + length;
        if (next + 4 > header.length) break;
        at = next;
    }
    return header;
}

}  // namespace

std::uint32_t adaptiveSlicedLength(const std::uint8_t* data, std::uint32_t captured, std::uint32_t original,
                                   std::int64_t dlt) {
    if (dlt != kDltIeee80211Radiotap && dlt != kDltPpi) return captured;
    if (data == nullptr || captured < 4) return captured;

    const LinkHeader link = dlt == kDltIeee80211Radiotap ? radiotapHeader(data, captured) : ppiHeader(data, captured);
    const std::uint32_t h = link.length;
    if (link.badFcs) return std::min(h, captured);
    if (h + 2 > captured) return captured;

    const std::uint32_t frameControl = le16(data + h);
    if (((frameControl >> 2) & 0x3) != 0x2) return captured;  // not a data frame
    const bool fourAddress = (frameControl & 0x0300) == 0x0300;
    const std::uint32_t subtype = (frameControl >> 4) & 0xF;
    std::uint32_t m;
    if (subtype <= 3) {
        m = fourAddress ? 30 : 24;
    } else if (subtype >= 8 && subtype <= 11) {
        m = fourAddress ? 32 : 26;
    } else {
        return captured;  // null, QoS null and reserved subtypes carry no body worth cutting
    }

    const std::uint32_t g = captured - h;
    const bool checkFcs = link.fcsAtEnd && captured == original;
    if (!checkFcs) return g > m ? h + m : captured;
    if (g <= m + 4) return captured;

    // The pad after a header whose length is not a multiple of 4 is not covered by the FCS.
    const std::uint32_t pad = (m == 26 || m == 30) && link.dataPad ? 2 : 0;
    if (g - m - 4 < pad) return captured;
    const std::uint32_t bodyLength = g - m - pad - 4;
    // Without a pad, header and body are one run of bytes and one call covers them. libdeflate's crc32 is
    // the same function as zlib's (IEEE 802.3, the FCS's), about ten times faster on full-size frames.
    std::uint32_t crc = libdeflate_crc32(0, data + h, pad == 0 ? m + bodyLength : m);
    if (pad != 0) crc = libdeflate_crc32(crc, data + h + m + pad, bodyLength);
    // A frame whose FCS does not verify is kept whole for whoever analyses it.
    return crc == le32(data + captured - 4) ? h + m : captured;
}

}  // namespace pallex
