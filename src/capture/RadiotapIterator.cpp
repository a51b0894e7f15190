#include "capture/RadiotapIterator.h"

namespace pallex {
namespace {

struct AlignSize {
    std::uint8_t align;
    std::uint8_t size;
};

// Alignment and size of the radiotap namespace's fields 0-27; beyond them sizes are unknown and the walk stops.
// Field 28 announces TLVs up to the end of the header, which the walk does not enter.
constexpr AlignSize kFields[] = {
    {8, 8},   // 0 TSFT
    {1, 1},   // 1 Flags
    {1, 1},   // 2 Rate
    {2, 4},   // 3 Channel
    {2, 2},   // 4 FHSS
    {1, 1},   // 5 dBm antenna signal
    {1, 1},   // 6 dBm antenna noise
    {2, 2},   // 7 Lock quality
    {2, 2},   // 8 TX attenuation
    {2, 2},   // 9 dB TX attenuation
    {1, 1},   // 10 dBm TX power
    {1, 1},   // 11 Antenna
    {1, 1},   // 12 dB antenna signal
    {1, 1},   // 13 dB antenna noise
    {2, 2},   // 14 RX flags
    {2, 2},   // 15 TX flags
    {1, 1},   // 16 RTS retries
    {1, 1},   // 17 data retries
    {4, 8},   // 18 XChannel
    {1, 3},   // 19 MCS
    {4, 8},   // 20 A-MPDU status
    {2, 12},  // 21 VHT
    {8, 12},  // 22 timestamp
    {2, 12},  // 23 HE
    {2, 12},  // 24 HE-MU
    {2, 6},   // 25 HE-MU-other-user
    {1, 1},   // 26 0-length PSDU
    {2, 4},   // 27 L-SIG
};
constexpr unsigned kKnownFields = sizeof kFields / sizeof kFields[0];

constexpr unsigned kRadiotapNamespaceBit = 29;
constexpr unsigned kVendorNamespaceBit = 30;
constexpr unsigned kExtensionBit = 31;

inline std::uint32_t alignUp(std::uint32_t offset, std::uint32_t align) {
    return (offset + align - 1) & ~(align - 1);
}

}  // namespace

std::optional<RadiotapIterator> RadiotapIterator::start(const std::uint8_t* data, std::uint32_t capturedLength) {
    if (data == nullptr || capturedLength < 8 || data[0] != 0) return std::nullopt;
    const std::uint16_t length = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
    if (length < 8 || length > capturedLength) return std::nullopt;
    // Find the end of the presence bitmaps: every word with the extension bit is followed by another.
    std::uint32_t offset = 4;
    for (;;) {
        if (offset + 4 > length) return std::nullopt;
        if ((data[offset + 3] & 0x80) == 0) break;
        offset += 4;
    }
    return RadiotapIterator(data, length, 4, offset + 4);
}

RadiotapIterator::RadiotapIterator(const std::uint8_t* data, std::uint16_t headerLength,
                                   std::uint32_t firstWordOffset, std::uint32_t dataOffset)
    : data_(data),
      headerLength_(headerLength),
      wordOffset_(firstWordOffset),
      bits_(word(firstWordOffset)),
      offset_(dataOffset) {}

std::uint32_t RadiotapIterator::word(std::uint32_t offset) const {
    return static_cast<std::uint32_t>(data_[offset]) | static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data_[offset + 2]) << 16 | static_cast<std::uint32_t>(data_[offset + 3]) << 24;
}

bool RadiotapIterator::stop() {
    bits_ = 0;
    return false;
}

bool RadiotapIterator::next(Field& field) {
    while (bits_ != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits_));
        bits_ &= bits_ - 1;
        switch (bit) {
            case kExtensionBit:
                // start() checked that the word exists inside the header.
                wordOffset_ += 4;
                bits_ = word(wordOffset_);
                base_ = resetOnExtension_ ? 0 : base_ + 32;
                resetOnExtension_ = false;
                continue;
            case kRadiotapNamespaceBit:
                radiotapNamespace_ = true;
                resetOnExtension_ = true;
                continue;
            case kVendorNamespaceBit: {
                // OUI (3), sub-namespace (1), skip length (2), aligned to 2. No vendor namespace is known to
                // us, so its data is skipped whole and the presence bits of its words are ignored.
                const std::uint32_t at = alignUp(offset_, 2);
                if (at + 6 > headerLength_) return stop();
                const std::uint32_t skip = static_cast<std::uint32_t>(data_[at + 4] | (data_[at + 5] << 8));
                offset_ = at + 6 + skip;
                radiotapNamespace_ = false;
                resetOnExtension_ = true;
                continue;
            }
            default:
                break;
        }
        if (!radiotapNamespace_) continue;
        const unsigned index = base_ + bit;
        if (index >= kKnownFields) return stop();
        const AlignSize shape = kFields[index];
        const std::uint32_t at = alignUp(offset_, shape.align);
        if (at + shape.size > headerLength_) return stop();
        field.index = index;
        field.data = data_ + at;
        field.size = shape.size;
        offset_ = at + shape.size;
        return true;
    }
    return false;
}

std::optional<std::uint8_t> RadiotapIterator::lastFlagsByWalking(const std::uint8_t* data,
                                                                 std::uint32_t capturedLength) {
    std::optional<std::uint8_t> flags;
    if (auto walk = start(data, capturedLength)) {
        Field field;
        while (walk->next(field)) {
            if (field.index == kFlags) flags = field.data[0];
        }
    }
    return flags;
}

std::optional<std::uint8_t> RadiotapIterator::lastFlags(const std::uint8_t* data, std::uint32_t capturedLength) {
    // The checks of start().
    if (data == nullptr || capturedLength < 8 || data[0] != 0) return std::nullopt;
    const std::uint32_t length = static_cast<std::uint32_t>(data[2] | (data[3] << 8));
    if (length < 8 || length > capturedLength) return std::nullopt;
    std::uint32_t at = 4;
    for (;;) {
        if (at + 4 > length) return std::nullopt;
        if ((data[at + 3] & 0x80) == 0) break;
        // A word announcing the radiotap namespace for the next one, which has Flags: a second Flags field
        // can follow, so only the full walk knows which one is last.
        if ((data[at + 3] & 0x20) != 0 && at + 8 <= length && (data[at + 4] & 0x02) != 0) {
            return lastFlagsByWalking(data, capturedLength);
        }
        at += 4;
    }
    // Otherwise Flags can only be bit 1 of the first word, preceded by nothing but TSFT (8 bytes, 8-aligned).
    if ((data[4] & 0x02) == 0) return std::nullopt;
    std::uint32_t offset = at + 4;
    if ((data[4] & 0x01) != 0) offset = alignUp(offset, 8) + 8;
    if (offset + 1 > length) return std::nullopt;
    return data[offset];
}

}  // namespace pallex
