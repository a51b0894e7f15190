// Builds radiotap/PPI pseudo-headers and 802.11 frames byte by byte for the capture tests, laid out by hand
// (alignment given per field) so the tests do not share the code under test's idea of the layout.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pallex::test {

using Bytes = std::vector<std::uint8_t>;

inline void putLe16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void putLe32(Bytes& b, std::uint32_t v) {
    putLe16(b, v & 0xFFFF);
    putLe16(b, v >> 16);
}

struct RadiotapField {
    unsigned align;
    Bytes bytes;
};

// A version-0 radiotap header with the given presence words (extension bits set by the caller) and fields,
// each placed at its alignment relative to the header start.
inline Bytes radiotap(std::initializer_list<std::uint32_t> presence, std::initializer_list<RadiotapField> fields) {
    Bytes b{0, 0, 0, 0};
    for (std::uint32_t word : presence) putLe32(b, word);
    for (const RadiotapField& field : fields) {
        while (b.size() % field.align != 0) b.push_back(0);
        b.insert(b.end(), field.bytes.begin(), field.bytes.end());
    }
    b[2] = static_cast<std::uint8_t>(b.size());
    b[3] = static_cast<std::uint8_t>(b.size() >> 8);
    return b;
}

// A typical driver header: TSFT, Flags, Channel and signal, with an extended (second) presence word.
inline Bytes typicalRadiotap(std::uint8_t flags) {
    return radiotap({0x8000002Bu, 0x00000000u},  // TSFT, Flags, Channel, dBm signal; ext → a second, empty word
                    {{8, Bytes(8, 0x11)}, {1, {flags}}, {2, {0x85, 0x09, 0xA0, 0x00}}, {1, {0xC4}}});
}

// PPI header with optional 802.11-Common field (type 2, 20 bytes, flags at data offset 8).
inline Bytes ppi(bool withCommon, std::uint16_t commonFlags, std::uint16_t commonLength = 20) {
    Bytes b{0, 0, 0, 0};
    putLe32(b, 105);  // DLT of the frame inside
    putLe16(b, 30000);  // an unknown field first, 4 bytes of data
    putLe16(b, 4);
    putLe32(b, 0xDEADBEEF);
    if (withCommon) {
        putLe16(b, 2);
        putLe16(b, commonLength);
        Bytes common(commonLength, 0);
        if (commonLength >= 10) {
            common[8] = static_cast<std::uint8_t>(commonFlags);
            common[9] = static_cast<std::uint8_t>(commonFlags >> 8);
        }
        b.insert(b.end(), common.begin(), common.end());
    }
    b[2] = static_cast<std::uint8_t>(b.size());
    b[3] = static_cast<std::uint8_t>(b.size() >> 8);
    return b;
}

enum class Fcs { None, Good, Bad };

struct Frame80211 {
    unsigned type = 2;        // 0 management, 1 control, 2 data
    unsigned subtype = 8;     // 8 = QoS data
    bool fourAddress = false;
    std::size_t bodyLength = 100;
    unsigned pad = 0;         // bytes between header and body
    Fcs fcs = Fcs::None;
};

inline std::size_t headerLength(const Frame80211& f) {
    if (f.type == 1) return 10;
    std::size_t m = f.fourAddress ? 30 : 24;
    if (f.type == 2 && f.subtype >= 8) m += 2;
    return m;
}

inline Bytes frame80211(const Frame80211& f) {
    Bytes header;
    header.push_back(static_cast<std::uint8_t>((f.subtype << 4) | (f.type << 2)));
    header.push_back(f.fourAddress ? 0x03 : 0x01);
    const std::size_t m = headerLength(f);
    for (std::size_t i = 2; i < m; ++i) header.push_back(static_cast<std::uint8_t>(0x20 + i));
    Bytes body(f.bodyLength);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Bytes out = header;
    out.insert(out.end(), f.pad, 0xEE);
    out.insert(out.end(), body.begin(), body.end());
    if (f.fcs != Fcs::None) {
        uLong crc = crc32(0L, header.data(), static_cast<uInt>(header.size()));
        crc = crc32(crc, body.data(), static_cast<uInt>(body.size()));
        if (f.fcs == Fcs::Bad) crc ^= 0x1;
        putLe32(out, static_cast<std::uint32_t>(crc));
    }
    return out;
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace pallex::test
