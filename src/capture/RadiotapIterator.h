// A walk over the fields of a radiotap header (version 0): extended presence bitmaps, natural alignment,
// namespace switches, vendor namespaces skipped by their skip length. It never reads past the header length,
// which itself is checked against the captured bytes. Stateless between frames; used on the packet-queue
// worker, but safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace pallex {

class RadiotapIterator {
public:
    // Radiotap field numbers we read or write.
    static constexpr unsigned kTsft = 0;
    static constexpr unsigned kFlags = 1;
    static constexpr unsigned kRate = 2;
    static constexpr unsigned kChannel = 3;
    static constexpr unsigned kDbmAntennaSignal = 5;
    static constexpr unsigned kRxFlags = 14;

    // Bits of the Flags field.
    static constexpr std::uint8_t kFlagFcsAtEnd = 0x10;
    static constexpr std::uint8_t kFlagDataPad = 0x20;
    static constexpr std::uint8_t kFlagBadFcs = 0x40;

    struct Field {
        unsigned index = 0;  // field number in the radiotap namespace
        const std::uint8_t* data = nullptr;
        unsigned size = 0;
    };

    // Fails when the captured bytes cannot hold a version-0 header of the length it claims, or the presence
    // bitmaps run past that length.
    static std::optional<RadiotapIterator> start(const std::uint8_t* data, std::uint32_t capturedLength);

    // The next field of the radiotap namespace. False at the end, and also when the next field cannot be
    // located (a field whose size is unknown, or one that would run past the header): the walk cannot go on
    // after it.
    bool next(Field& field);

    std::uint16_t headerLength() const { return headerLength_; }

    // The last Flags field of the header, as a full walk would find it, or nullopt when the walk meets none.
    // Per frame on the packet queue, so it reads the usual layout directly and walks only when a namespace
    // switch could bring a second Flags field.
    static std::optional<std::uint8_t> lastFlags(const std::uint8_t* data, std::uint32_t capturedLength);
    // The same answer by walking every field (the reference the fast path is tested against).
    static std::optional<std::uint8_t> lastFlagsByWalking(const std::uint8_t* data,
                                                          std::uint32_t capturedLength);

private:
    RadiotapIterator(const std::uint8_t* data, std::uint16_t headerLength, std::uint32_t firstWordOffset,
                     std::uint32_t dataOffset);
    std::uint32_t word(std::uint32_t offset) const;
    bool stop();  // ends the walk for good

    const std::uint8_t* data_;
    std::uint16_t headerLength_;
    std::uint32_t wordOffset_;  // offset of the presence word being walked
    std::uint32_t bits_;        // bits of that word not yet walked
    std::uint32_t base_ = 0;    // field number of bit 0 of that word
    std::uint32_t offset_;      // offset of the next field's data
    bool radiotapNamespace_ = true;
    bool resetOnExtension_ = false;  // a namespace switch restarts field numbering at the next word
};

}  // namespace pallex
