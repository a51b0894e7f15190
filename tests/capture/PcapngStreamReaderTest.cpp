// Tests of PcapngStreamReader: streams built block by block here (both byte orders, every timestamp
// resolution form, malformed blocks) and a file written by editcap, checked against tshark. Test main thread,
// plus a writer thread feeding a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/PcapngStreamReader.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the same in both byte orders, so a section header can be recognised before its byte order
// is known.
constexpr std::uint32_t kShb = 0x0A0D0D0A;
constexpr std::uint32_t kIdb = 1;
constexpr std::uint32_t kSpb = 3;
constexpr std::uint32_t kEpb = 6;
constexpr std::uint16_t kOptIfName = 2;
constexpr std::uint16_t kOptIfTsresol = 9;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, the second time perhaps hitting a descriptor opened since.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    // May be called early and more than once: after the first call fd_ is -1, and the destructor
    // then does nothing. A failed open() leaves -1 here too.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Writes pcapng blocks in the byte order of the current section; the lengths are computed unless a malformed
// block is wanted.
class PcapngBuilder {
public:
    // One option of an interface block. Without an explicit length the size of value is declared;
    // with one, a test can claim 200 bytes where only 5 are present.
    struct Option {
        std::uint16_t code;
        Bytes value;
        std::optional<std::uint16_t> length;  // declared length when it is to lie
    };

    // Starts a section and sets the byte order for everything appended after it, so the order has
    // to change before the first field is written. Calling it again on the same builder starts
    // another section, possibly in the other order.
    PcapngBuilder& shb(bool bigEndian = false, std::uint16_t major = 1) {
        bigEndian_ = bigEndian;
        Bytes body;
        // Written in the section's own order, which is how a reader detects it: 4D 3C 2B 1A for
        // little endian, 1A 2B 3C 4D for big.
        put32(body, 0x1A2B3C4D);
        put16(body, major);
        put16(body, 0);
        put32(body, 0xFFFFFFFF);  // section length unknown
        put32(body, 0xFFFFFFFF);
        return block(kShb, body);
    }

    // Declares the next interface of the section. Interfaces have no number in the block; they
    // count from 0 in order of appearance, and epb() refers to that position.
    PcapngBuilder& idb(std::uint16_t linkType, std::uint32_t snapLength, std::vector<Option> options = {}) {
        Bytes body;
        put16(body, linkType);
        put16(body, 0);
        put32(body, snapLength);
        for (const Option& option : options) {
            put16(body, option.code);
            // The declared length leaves out the padding: "wlan0" is declared as 5 and takes up 8
            // bytes.
            put16(body, option.length.value_or(static_cast<std::uint16_t>(option.value.size())));
            body.insert(body.end(), option.value.begin(), option.value.end());
            // Padding the whole body also aligns the option, since the 8 fixed bytes and each
            // 4-byte option header keep the start of every value on a multiple of 4.
            pad(body);
        }
        if (!options.empty()) put32(body, 0);  // opt_endofopt
        return block(kIdb, body);
    }

    // Appends a packet for the given interface. The units count in that interface's timestamp
    // resolution, not in a fixed one. Both lengths default to the size of data; a larger
    // capturedLength makes the block claim bytes it does not hold.
    PcapngBuilder& epb(std::uint32_t interfaceId, std::uint64_t units, const Bytes& data,
                       std::optional<std::uint32_t> originalLength = {},
                       std::optional<std::uint32_t> capturedLength = {}) {
        Bytes body;
        put32(body, interfaceId);
        // The high half comes first in both byte orders; only the bytes within each half follow
        // the section's order.
        put32(body, static_cast<std::uint32_t>(units >> 32));
        put32(body, static_cast<std::uint32_t>(units));
        put32(body, capturedLength.value_or(static_cast<std::uint32_t>(data.size())));
        put32(body, originalLength.value_or(static_cast<std::uint32_t>(data.size())));
        body.insert(body.end(), data.begin(), data.end());
        return block(kEpb, body);
    }

    // This block has no interface, timestamp or captured length field. It belongs to interface 0,
    // and the reader has to work out how many of its bytes are packet data.
    PcapngBuilder& spb(std::uint32_t originalLength, const Bytes& data) {
        Bytes body;
        put32(body, originalLength);
        body.insert(body.end(), data.begin(), data.end());
        return block(kSpb, body);
    }

    // Adds padding and correct lengths. The total covers the padded body and 12 bytes for the type
    // and the two length fields: a packet of 3 bytes has a body of 20 + 3, padded to 24, and so a
    // total of 36.
    PcapngBuilder& block(std::uint32_t type, Bytes body) {
        pad(body);
        const auto length = static_cast<std::uint32_t>(body.size() + 12);
        return rawBlock(type, length, body, length);
    }

    // Writes its arguments unchecked and unpadded, so either length may disagree with the body or
    // with the other. Well-formed blocks also end up here, through block().
    PcapngBuilder& rawBlock(std::uint32_t type, std::uint32_t leading, const Bytes& body,
                            std::uint32_t trailing) {
        put32(bytes_, type);
        put32(bytes_, leading);
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        put32(bytes_, trailing);
        return *this;
    }

    // Appends bytes with no framing at all, for a stream that stops inside a block header.
    PcapngBuilder& raw(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // Returns a copy, so a stream can be taken from a temporary builder at the end of a chain of
    // calls.
    Bytes bytes() const { return bytes_; }

private:
    // Picks the bytes by shifting, so the result depends on bigEndian_ alone and not on the
    // machine running the test.
    void put16(Bytes& out, std::uint16_t value) const {
        const auto hi = static_cast<std::uint8_t>(value >> 8), lo = static_cast<std::uint8_t>(value);
        out.push_back(bigEndian_ ? hi : lo);
        out.push_back(bigEndian_ ? lo : hi);
    }
    // Orders the halves here and leaves the bytes within them to put16. 0x1A2B3C4D in little
    // endian is 3C4D first, as 4D 3C, then 1A2B as 2B 1A.
    void put32(Bytes& out, std::uint32_t value) const {
        const auto hi = static_cast<std::uint16_t>(value >> 16), lo = static_cast<std::uint16_t>(value);
        put16(out, bigEndian_ ? hi : lo);
        put16(out, bigEndian_ ? lo : hi);
    }
    // Rounds up to a multiple of 4 with zeros: 23 becomes 24, while 24 and 0 stay as they are.
    static void pad(Bytes& body) { body.resize((body.size() + 3) / 4 * 4, 0); }

    bool bigEndian_ = false;
    Bytes bytes_;
};

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
PcapngBuilder::Option ifName(const std::string& name) {
    return {kOptIfName, text(name), {}};
}
// The top bit selects the base: 9 means units of 10^-9 s, while 0x86 means 2^-6 s, or 64 units a
// second.
PcapngBuilder::Option ifTsresol(std::uint8_t resolution) {
    return {kOptIfTsresol, {resolution}, {}};
}

// A packet copied out of the reader, since its data is only valid until the next call.
struct ReadPacket {
    std::uint32_t interfaceIndex = 0;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint32_t capturedLength = 0;
    std::uint32_t originalLength = 0;
    int linkType = 0;
    Bytes data;
    // Compares every field and the data bytes, so one EXPECT_EQ on a list of packets checks all of
    // them.
    bool operator==(const ReadPacket&) const = default;
};

// Packets read before an error are kept beside it, so a test can check how far the reader got.
struct ReadOutcome {
    std::vector<ReadPacket> packets;
    std::optional<std::string> error;  // nullopt: clean end of stream
};

// Reads until the end or the first error. The reader stays with the caller, which can then ask it
// for its interfaces or call nextPacket() once more.
ReadOutcome readAll(PcapngStreamReader& reader) {
    ReadOutcome outcome;
    for (;;) {
        auto next = reader.nextPacket();
        // Three outcomes are told apart here: a failed Result is an error, an empty optional is
        // the end of the stream, and anything else is a packet.
        if (!next) {
            outcome.error = next.error().message;
            return outcome;
        }
        if (!*next) return outcome;
        const auto& p = **next;
        outcome.packets.push_back({p.interfaceIndex, p.seconds, p.nanoseconds, p.capturedLength,
                                   p.originalLength, p.linkType, Bytes(p.data.begin(), p.data.end())});
    }
}

// For tests that need only the outcome: the reader is gone on return, and the packets remain valid
// because their data was copied.
ReadOutcome readAll(const Bytes& bytes) {
    PcapngStreamReader reader(bytes);
    return readAll(reader);
}

// Two named interfaces with nanosecond and 2^-6 s resolution, a packet on each, unknown blocks in between.
Bytes twoInterfaceStream(bool bigEndian) {
    // The unknown blocks stand before, between and after things that matter, so a reader that
    // skipped them by a wrong length would lose an interface or a packet. The first packet is on
    // interface 1, which shows that the id is looked up and not assumed to be 0.
    return PcapngBuilder()
        .shb(bigEndian)
        .idb(127, 65535, {ifName("wlan0mon"), ifTsresol(9)})
        .block(0x0BAD, text("unknown"))
        .idb(192, 256, {ifName("ppi1"), ifTsresol(0x86)})
        .epb(1, (std::uint64_t{1700000000} << 6) | 33, {1, 2, 3}, 1500)
        .block(5, Bytes(20, 0xEE))  // Interface Statistics Block
        .block(0x80000001, Bytes(8, 0xCC))
        .epb(0, 1700000000'123456789, {9, 8, 7, 6, 5})
        .bytes();
}

// The same for both byte orders. For the first packet, 33 units of 1/64 s are 0.515625 s, hence
// 515625000 ns; its 3 captured bytes stand for a packet of 1500.
const std::vector<ReadPacket> kTwoInterfacePackets = {
    {1, 1700000000, 515625000, 3, 1500, 192, {1, 2, 3}},
    {0, 1700000000, 123456789, 5, 5, 127, {9, 8, 7, 6, 5}},
};

TEST(PcapngStreamReaderTest, ReadsNamedInterfacesInEitherByteOrder) {
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
        const Bytes stream = twoInterfaceStream(bigEndian);
        PcapngStreamReader reader(stream);
        ReadOutcome outcome = readAll(reader);
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(outcome.packets, kTwoInterfacePackets);
        // Must hold before the names and link types are looked up by index.
        ASSERT_EQ(reader.interfaceCount(), 2u);
        EXPECT_EQ(reader.interfaceName(0), "wlan0mon");
        EXPECT_EQ(reader.interfaceName(1), "ppi1");
        EXPECT_EQ(reader.linkType(0), 127);
        EXPECT_EQ(reader.linkType(1), 192);
        // One past the last interface: an index outside the table gives -1.
        EXPECT_EQ(reader.linkType(2), -1);
    }
}

TEST(PcapngStreamReaderTest, ReadsAPipeThatDeliversOneByteAtATime) {
    const Bytes stream = twoInterfaceStream(false);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    // The writer uses stream and writeEnd by reference, so it has to be joined before they go out
    // of scope. It runs beside the reader so that the stream arrives in pieces while it is being
    // parsed.
    std::thread writer([&] {
        for (std::uint8_t byte : stream) {
            if (::write(writeEnd.get(), &byte, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // so that each read() finds one byte
        }
        // Closing the last write end is what lets the reader see the end of the stream; with it
        // open, read() would block forever.
        writeEnd.reset();
    });
    PcapngStreamReader reader(readEnd.get());
    ReadOutcome outcome = readAll(reader);
    // There is no ASSERT between starting the thread and this line: an early return would destroy
    // a joinable thread and terminate the process.
    writer.join();
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.packets, kTwoInterfacePackets);
    EXPECT_EQ(reader.interfaceName(0), "wlan0mon");
    // The end of the stream stays the end.
    auto again = reader.nextPacket();
    // A further call must report the end again and not an error.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
}

TEST(PcapngStreamReaderTest, ANewSectionSwitchesByteOrderAndStartsAnEmptyInterfaceTable) {
    Bytes stream = twoInterfaceStream(true);
    // Opposite byte order, and an interface 0 with a different name, link type and the default
    // resolution. Anything carried over from the first section would change the third packet.
    const Bytes second =
        PcapngBuilder().shb(false).idb(1, 0, {ifName("eth0")}).epb(0, 5'000001, {0xAB}).bytes();
    stream.insert(stream.end(), second.begin(), second.end());

    PcapngStreamReader reader(stream);
    ReadOutcome outcome = readAll(reader);
    EXPECT_EQ(outcome.error, std::nullopt);
    ASSERT_EQ(outcome.packets.size(), 3u);
    // 5000001 units in the default microseconds are 5 s and 1 us, that is 1000 ns.
    EXPECT_EQ(outcome.packets[2], (ReadPacket{0, 5, 1000, 1, 1, 1, {0xAB}}));
    // One and not three: the table describes the current section only, so the two earlier
    // interfaces can no longer be looked up.
    ASSERT_EQ(reader.interfaceCount(), 1u);
    EXPECT_EQ(reader.interfaceName(0), "eth0");
}

TEST(PcapngStreamReaderTest, ConvertsTimestampsExactlyForEveryResolution) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // An absent tsresol leaves the option out of the block altogether, which is not the same as
    // the value 0, meaning whole seconds.
    struct Case {
        std::optional<std::uint8_t> tsresol;
        std::uint64_t units;
        std::int64_t seconds;
        std::uint32_t nanoseconds;
    };
    // Fractions are truncated, never rounded up into the next second. For 0xBF the largest count
    // divided by 2^63 is 1 with a remainder of 2^63 - 1, just below a full second, so 999999999.
    // For 12, the 999999 units left after the first second are 999 ns and a discarded rest.
    const std::vector<Case> cases = {
        {std::nullopt, 1700000000'123456, 1700000000, 123456000},  // default: microseconds
        {9, 1700000000'123456789, 1700000000, 123456789},
        {3, 1700000000'999, 1700000000, 999000000},
        {0, 42, 42, 0},
        {12, 1'000000999999, 1, 999},  // finer than nanoseconds: truncated
        {19, kMax, 1, 844674407},      // 18446744073.709551615 at 10^-19
        {0x80, 9, 9, 0},               // 2^0
        {0x86, (std::uint64_t{1700000000} << 6) | 33, 1700000000, 515625000},
        {0xA0, (std::uint64_t{7} << 32) | 0x80000000u, 7, 500000000},
        {0xA8, (std::uint64_t{3} << 40) | (std::uint64_t{3} << 38), 3, 750000000},  // fraction * 10^9 > 2^64
        {0xA8, (std::uint64_t{5} << 40) | ((std::uint64_t{1} << 40) - 1), 5, 999999999},
        {0xBF, kMax, 1, 999999999},  // 2^-63
    };
    PcapngBuilder builder;
    builder.shb();
    // Every interface is declared before the first packet, so packet i gets the right result only
    // if the reader keeps a resolution for each interface and uses the one the packet names.
    for (const Case& c : cases) {
        std::vector<PcapngBuilder::Option> options;
        if (c.tsresol) options.push_back(ifTsresol(*c.tsresol));
        builder.idb(1, 0, options);
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        builder.epb(static_cast<std::uint32_t>(i), cases[i].units, {0});

    ReadOutcome outcome = readAll(builder.bytes());
    EXPECT_EQ(outcome.error, std::nullopt);
    // Ensures the loop below does not index past the packets that were read.
    ASSERT_EQ(outcome.packets.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("if_tsresol " + (cases[i].tsresol ? std::to_string(*cases[i].tsresol) : "absent"));
        EXPECT_EQ(outcome.packets[i].seconds, cases[i].seconds);
        EXPECT_EQ(outcome.packets[i].nanoseconds, cases[i].nanoseconds);
    }
}

TEST(PcapngStreamReaderTest, SimplePacketsTakeTheirCapturedLengthFromSnapLengthAndBlock) {
    Bytes data(80);
    // Each byte equals its position, so data taken from the wrong offset would not match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes first64(data.begin(), data.begin() + 64);
    // The captured length is the smallest of the announced length, the snap length if not 0, and
    // the bytes in the block. In order: min(100, 64, 64) = 64, min(10, 64, 12) = 10, min(200, 64,
    // 80) = 64 and, without a snap length, min(100, 40) = 40.
    const Bytes stream = PcapngBuilder()
                             .shb()
                             .idb(105, 64)
                             .spb(100, first64)  // cut to the snap length by the writer
                             .spb(10, Bytes(data.begin(), data.begin() + 10))  // block padded to 12
                             .spb(200, data)  // block longer than the snap length
                             .shb()
                             .idb(105, 0)                                       // no snap length limit
                             .spb(100, Bytes(data.begin(), data.begin() + 40))  // fewer bytes than announced
                             .bytes();
    ReadOutcome outcome = readAll(stream);
    EXPECT_EQ(outcome.error, std::nullopt);
    // The timestamps are 0 because these blocks carry none. The original length is passed on as
    // announced, even where fewer bytes are present.
    const std::vector<ReadPacket> expected = {
        {0, 0, 0, 64, 100, 105, first64},
        {0, 0, 0, 10, 10, 105, Bytes(data.begin(), data.begin() + 10)},
        {0, 0, 0, 64, 200, 105, first64},
        {0, 0, 0, 40, 100, 105, Bytes(data.begin(), data.begin() + 40)},
    };
    EXPECT_EQ(outcome.packets, expected);
}

TEST(PcapngStreamReaderTest, ReadsPacketsLargerThanItsInitialBuffer) {
    Bytes big(100000);
    // Neighbouring bytes differ, and the pattern repeats only after 256 bytes, so lost or shifted
    // data shows up in most places.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // The small packet in front makes the large block start away from the beginning of the stream;
    // the one behind it shows that reading goes on at the right position after the buffer has
    // grown.
    const Bytes stream =
        PcapngBuilder().shb().idb(1, 0).epb(0, 0, {1}).epb(0, 0, big).epb(0, 0, {2, 3}).bytes();
    ReadOutcome outcome = readAll(stream);
    EXPECT_EQ(outcome.error, std::nullopt);
    ASSERT_EQ(outcome.packets.size(), 3u);
    EXPECT_EQ(outcome.packets[1].data, big);
    EXPECT_EQ(outcome.packets[2].data, (Bytes{2, 3}));
}

TEST(PcapngStreamReaderTest, EndOfStreamIsCleanOnlyAtABlockBoundary) {
    const Bytes whole = twoInterfaceStream(false);
    // A stream with no bytes at all has ended at a boundary and is not an error.
    EXPECT_EQ(readAll(Bytes{}).error, std::nullopt);
    EXPECT_EQ(readAll(whole).error, std::nullopt);
    // The last block is 40 bytes: 8 of header, 20 of fields, 5 of data, 3 of padding and 4 of
    // trailing length. The cuts remove part of the trailing length, all of it, or also the padding
    // and 4 data bytes. Even with the data complete, the packet must not be delivered.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{11}}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        ReadOutcome outcome = readAll(Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)));
        // The packet from the intact block still arrives before the error.
        EXPECT_EQ(outcome.packets.size(), 1u);
        ASSERT_TRUE(outcome.error);
        EXPECT_NE(outcome.error->find("truncated block"), std::string::npos) << *outcome.error;
    }
}

TEST(PcapngStreamReaderTest, RejectsMalformedStreamsWithAStickyError) {
    // A valid start for the cases whose fault comes later. The chain yields a reference to a
    // temporary, but the lambda's deduced return type is a plain PcapngBuilder, so a copy is
    // returned and nothing dangles.
    const auto section = [] { return PcapngBuilder().shb().idb(127, 0, {ifName("wlan0")}); };
    const Bytes packet(8, 0x55);
    struct Case {
        const char* name;
        Bytes stream;
        // Packets that must come out before the fault is reached; an error in a later block does
        // not take them back.
        std::size_t packetsBefore;
        std::string message;
    };
    // Each stream has one fault, and its message names the numbers involved. A body of 12 bytes
    // makes a packet block of 24, under the 32 its fixed fields need. The truncated large block
    // has 8 + 50000 + 4 = 50012 bytes of the 1000012 it declares. 2^63 whole seconds is one more
    // than int64 can hold.
    const std::vector<Case> cases = {
        {"empty length", section().rawBlock(kEpb, 8, {}, 8).bytes(), 0, "total length 8 is less than 12"},
        {"odd length", section().rawBlock(kEpb, 14, {0, 0, 0, 0}, 14).bytes(), 0,
         "14 is not a multiple of 4"},
        {"huge length", section().rawBlock(kEpb, 0x2000000, {}, 0x2000000).bytes(), 0,
         "larger than the limit"},
        {"trailing length", section().rawBlock(kEpb, 32, Bytes(20), 36).bytes(), 0,
         "trailing total length 36 differs from the leading 32"},
        {"no section header", PcapngBuilder().idb(127, 0).bytes(), 0,
         "does not start with a Section Header Block"},
        {"byte-order magic",
         PcapngBuilder()
             .rawBlock(kShb, 28, Bytes{1, 2, 3, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 28)
             .bytes(),
         0, "bad byte-order magic"},
        {"short section header",
         PcapngBuilder().rawBlock(kShb, 24, {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0, 0, 0, 0}, 24).bytes(), 0,
         "Section Header Block of 24 bytes is too short"},
        {"version", PcapngBuilder().shb(false, 2).bytes(), 0, "unsupported pcapng version 2.0"},
        {"captured length", section().epb(0, 0, packet, 100, 100).bytes(), 0,
         "captured length 100 is larger than the block (8 bytes"},
        {"short packet block", section().block(kEpb, Bytes(12)).bytes(), 0,
         "Enhanced Packet Block of 24 bytes is too short"},
        {"undeclared interface", section().epb(0, 0, packet).epb(3, 0, packet).bytes(), 1,
         "Enhanced Packet Block for undeclared interface 3 (1 declared"},
        {"interface of the previous section", section().epb(0, 0, packet).shb().epb(0, 0, packet).bytes(), 1,
         "undeclared interface 0 (0 declared"},
        {"simple packet without interface", PcapngBuilder().shb().spb(8, packet).bytes(), 0,
         "Simple Packet Block for undeclared interface 0"},
        {"option past the block",
         PcapngBuilder().shb().idb(127, 0, {{kOptIfName, text("wlan0"), 200}}).bytes(), 0,
         "option 2 of 200 bytes runs past the end"},
        {"empty if_tsresol", PcapngBuilder().shb().idb(127, 0, {{kOptIfTsresol, {}, {}}}).bytes(), 0,
         "if_tsresol option is empty"},
        {"decimal if_tsresol too fine", PcapngBuilder().shb().idb(127, 0, {ifTsresol(20)}).bytes(), 0,
         "if_tsresol 0x14"},
        {"binary if_tsresol too fine", PcapngBuilder().shb().idb(127, 0, {ifTsresol(0xC0)}).bytes(), 0,
         "if_tsresol 0xc0"},
        {"timestamp beyond int64",
         PcapngBuilder().shb().idb(1, 0, {ifTsresol(0)}).epb(0, 1ull << 63, {}).bytes(), 0,
         "timestamp 9223372036854775808 is out of range"},
        {"truncated large block", section().rawBlock(kEpb, 1000012, Bytes(50000), 1000012).bytes(), 0,
         "ended after 50012 of its 1000012 bytes"},
        {"truncated header", section().raw({6, 0, 0}).bytes(), 0, "ended after 3 of its 8 bytes"},
        {"truncated section header", Bytes{0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C}, 0,
         "truncated block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcapngStreamReader reader(c.stream);
        ReadOutcome outcome = readAll(reader);
        EXPECT_EQ(outcome.packets.size(), c.packetsBefore);
        ASSERT_TRUE(outcome.error);
        // Only a part is compared, so the rest of the message, such as a stream position, may
        // vary.
        EXPECT_NE(outcome.error->find(c.message), std::string::npos) << *outcome.error;
        // After an error the reader must repeat it, with the same text and code, and not try to
        // pick up again at the next bytes.
        auto again = reader.nextPacket();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, *outcome.error);
        EXPECT_EQ(again.error().code, EBADMSG);
    }
}

// editcap and tshark are Wireshark's own pcapng writer and reader: what they agree on, we must read alike.
TEST(PcapngStreamReaderTest, ReadsWhatEditcapWritesAsTsharkDoes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString converted = dir.filePath("exthdr.pcapng");
    // The input is a classic pcap file, so the pcapng blocks being read come entirely from editcap
    // and not from the builder above.
    const auto edit = test::runTool(
        "editcap", {"-F", "pcapng", test::fixturePath("captures/ieee802.11_exthdr.pcap"), converted});
    ASSERT_EQ(edit.exitCode, 0) << edit.errors.toStdString();
    // Prints one line per packet with these three fields, separated by tabs; the strings built
    // below have to match that layout exactly.
    const auto shark = test::runTool("tshark", {"-r", converted, "-T", "fields", "-e", "frame.time_epoch",
                                                "-e", "frame.cap_len", "-e", "frame.len"});
    ASSERT_EQ(shark.exitCode, 0) << shark.errors.toStdString();
    std::vector<std::string> expected;
    // The output ends in a newline, which would otherwise add an empty last line.
    for (const QString& line : shark.output.split('\n', Qt::SkipEmptyParts)) {
        expected.push_back(line.toStdString());
    }

    FileDescriptor file(::open(converted.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    PcapngStreamReader reader(file.get());
    ReadOutcome outcome = readAll(reader);
    EXPECT_EQ(outcome.error, std::nullopt);
    std::vector<std::string> actual;
    for (const ReadPacket& p : outcome.packets) {
        EXPECT_EQ(p.linkType, 127);
        char nanoseconds[10];
        // Nine digits and the terminator fill the buffer exactly. The leading zeros matter: 5000
        // ns has to become .000005000, as .5000 would mean half a second.
        std::snprintf(nanoseconds, sizeof nanoseconds, "%09u", p.nanoseconds);
        actual.push_back(std::to_string(p.seconds) + "." + nanoseconds + "\t" +
                         std::to_string(p.capturedLength) + "\t" + std::to_string(p.originalLength));
    }
    // A fixed count, because two empty lists would also compare equal.
    EXPECT_EQ(actual.size(), 26u);
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace pallex
