// The radiotap walk: which fields it yields, where, and where it must stop.
#include <gtest/gtest.h>

#include <random>

#include "capture/FrameBuilder.h"
#include "capture/RadiotapIterator.h"

namespace pallex::test {
namespace {

struct Seen {
    unsigned index;
    std::ptrdiff_t offset;
    unsigned size;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(const Bytes& header) {
    std::vector<Seen> seen;
    auto it = RadiotapIterator::start(header.data(), static_cast<std::uint32_t>(header.size()));
    if (!it) return seen;
    RadiotapIterator::Field field;
    while (it->next(field)) seen.push_back({field.index, field.data - header.data(), field.size});
    return seen;
}

TEST(RadiotapIterator, YieldsFieldsAtTheirNaturalAlignment) {
    // Flags (1), Channel (2-aligned), A-MPDU status (4-aligned, 8), VHT (2-aligned, 12), timestamp (8-aligned).
    const Bytes header = radiotap({0x00700000u | 0x0Au},
                                  {{1, {0x10}}, {2, {1, 2, 3, 4}}, {4, Bytes(8, 5)}, {2, Bytes(12, 6)},
                                   {8, Bytes(12, 7)}});
    const std::vector<Seen> expected = {{1, 8, 1}, {3, 10, 4}, {20, 16, 8}, {21, 24, 12}, {22, 40, 12}};
    EXPECT_EQ(walk(header), expected);
}

TEST(RadiotapIterator, ExtendedBitmapsContinueTheNumberingUnlessTheNamespaceChanges) {
    // Word 0: Flags + ext; word 1 in the same namespace numbers 32-63, none known: the walk stops there.
    const Bytes unknown = radiotap({0x80000002u, 0x00000001u}, {{1, {0}}, {1, {9}}});
    EXPECT_EQ(walk(unknown), (std::vector<Seen>{{1, 12, 1}}));
    // With a radiotap-namespace switch the next word numbers from 0 again.
    const Bytes reset = radiotap({0xA0000002u, 0x00000002u}, {{1, {0}}, {1, {0x40}}});
    EXPECT_EQ(walk(reset), (std::vector<Seen>{{1, 12, 1}, {1, 13, 1}}));
}

TEST(RadiotapIterator, RefusesHeadersItCannotTrust) {
    const Bytes good = radiotap({0x00000002u}, {{1, {0}}});
    auto startOn = [](Bytes b, std::uint32_t captured) {
        return RadiotapIterator::start(b.data(), captured).has_value();
    };
    EXPECT_TRUE(startOn(good, static_cast<std::uint32_t>(good.size())));
    EXPECT_FALSE(startOn(good, 7)) << "fewer than 8 bytes";
    EXPECT_FALSE(startOn(good, static_cast<std::uint32_t>(good.size()) - 1)) << "length beyond the capture";
    Bytes version = good;
    version[0] = 1;
    EXPECT_FALSE(startOn(version, static_cast<std::uint32_t>(version.size())));
    Bytes endless = good;
    endless[7] = 0x80;  // an extension bit with no word after it inside the header
    EXPECT_FALSE(startOn(endless, static_cast<std::uint32_t>(endless.size())));
    // A field that would run past the header ends the walk.
    Bytes shortField = radiotap({0x00000009u}, {{8, Bytes(8, 1)}});  // TSFT and Channel, Channel missing
    EXPECT_EQ(walk(shortField), (std::vector<Seen>{{0, 8, 8}}));
}

TEST(RadiotapIterator, DirectFlagsReadAgreesWithTheFullWalk) {
    // Random headers built from plausible pieces: 1-4 presence words with random namespace and extension
    // bits, random field bytes, and lengths that sometimes cut into them.
    std::mt19937 random(20261213);
    for (int round = 0; round < 200000; ++round) {
        const int words = 1 + static_cast<int>(random() % 4);
        Bytes header{0, 0, 0, 0};
        for (int w = 0; w < words; ++w) {
            std::uint32_t word = random() & 0x7FFFFFFFu;
            if (random() % 2) word &= 0x6000000Bu | static_cast<std::uint32_t>(random() & 0xFF);
            if (w + 1 < words) word |= 0x80000000u;
            putLe32(header, word);
        }
        const std::size_t fields = random() % 40;
        for (std::size_t i = 0; i < fields; ++i) header.push_back(static_cast<std::uint8_t>(random()));
        std::size_t length = header.size();
        if (random() % 4 == 0) length = random() % (header.size() + 1);
        header[2] = static_cast<std::uint8_t>(length);
        header[3] = static_cast<std::uint8_t>(length >> 8);
        const auto captured = static_cast<std::uint32_t>(header.size());
        ASSERT_EQ(RadiotapIterator::lastFlags(header.data(), captured),
                  RadiotapIterator::lastFlagsByWalking(header.data(), captured))
            << "round " << round;
    }
}

}  // namespace
}  // namespace pallex::test
