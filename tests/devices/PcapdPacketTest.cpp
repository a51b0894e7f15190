// The packet-capture service's message parser on hand-built messages: frames of cellular (no link header),
// Ethernet and loopback interfaces, a longer header, every truncation of a good message and lengths that lie.
// The Ethernet frames it makes are read back by tshark.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstring>

#include "devices/PcapdPacket.h"
#include "devices/RecordingDeviceDelegate.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message as the phone sends it; each field can be set to lie.
struct Message {
    // This is only what the message announces. Changing it adds or removes no byte, so a longer
    // header that is honest needs extraHeader raised by the same amount.
    std::uint32_t headerLength = PcapdPacket::kFixedHeaderLength;
    std::optional<std::uint32_t> frameLength;  // the frame's size unless set
    std::uint32_t linkHeader = 0;
    std::uint32_t linkTrailer = 0;
    std::string interfaceName = "pdp_ip0";
    std::string processName = "Safari";
    std::int32_t pid = 321;
    std::uint32_t seconds = 1700000000;
    std::uint32_t microseconds = 250000;
    Bytes frame;
    std::size_t extraHeader = 0;  // bytes of a longer header, after the fixed fields

    // Writes the fields in wire order with no padding, whatever they claim. The fixed part comes
    // to 95 bytes: 25 up to the interface name, 16 for that name, 4 and 17 for the process, 4 for
    // the service class, 4 and 17 for the process again, and 8 for the time. With kIpv4 as the
    // frame the message is 127 bytes long.
    Bytes build() const {
        Bytes m;
        // Lengths, protocol family and time go out with the high byte first, whatever the host's
        // byte order: 95 becomes 00 00 00 5F.
        const auto be32 = [&m](std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        // The process ids and the service class go out low byte first, unlike the rest of the
        // header: 321 becomes 41 01 00 00.
        const auto le32 = [&m](std::uint32_t v) {
            for (int shift = 0; shift <= 24; shift += 8) m.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        // Pads a short text with zeros and cuts a long one at size. A text of exactly size
        // characters leaves no NUL, which is how the unterminated-name cases are made.
        const auto field = [&m](const std::string& text, std::size_t size) {
            Bytes f(size, 0);
            std::memcpy(f.data(), text.data(), std::min(size, text.size()));
            m.insert(m.end(), f.begin(), f.end());
        };
        be32(headerLength);
        m.push_back(2);  // version
        be32(frameLength.value_or(static_cast<std::uint32_t>(frame.size())));
        m.push_back(0xFF);          // type
        m.insert(m.end(), {0, 0});  // unit
        m.push_back(1);             // direction
        be32(2);                    // protocol family
        be32(linkHeader);
        be32(linkTrailer);
        field(interfaceName, PcapdPacket::kInterfaceNameLength);
        le32(static_cast<std::uint32_t>(pid));
        field(processName, PcapdPacket::kProcessNameLength);
        le32(0);  // service class
        // The id and name are written a second time with the same values, so these tests can't
        // tell which of the two pairs the parser takes.
        le32(static_cast<std::uint32_t>(pid));
        field(processName, PcapdPacket::kProcessNameLength);
        be32(seconds);
        be32(microseconds);
        // The filler sits between the fixed fields and the frame, and is not zero, so a parser
        // that took the frame from byte 95 instead of from headerLength would return EE bytes and
        // fail the comparison.
        m.insert(m.end(), extraHeader, 0xEE);
        m.insert(m.end(), frame.begin(), frame.end());
        return m;
    }
};

// A UDP datagram in IPv4 from 10.0.0.1 to 10.0.0.2, port 40000 to 9999, four bytes of payload.
const Bytes kIpv4 = {0x45, 0, 0, 32, 0,    1,    0,    0,    64, 17, 0, 0, 10,  0,   0,   1,
                     10,   0, 0, 2,  0x9C, 0x40, 0x27, 0x0F, 0,  12, 0, 0, 'p', 'i', 'n', 'g'};

// The same kind of datagram in IPv6, from fe80::1 to fe80::2: a 40-byte header and 12 bytes of
// UDP, 52 in all. The 12 in the header counts only what follows it.
Bytes ipv6() {
    Bytes p = {0x60, 0, 0, 0, 0, 12, 17, 64};
    for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFE : i == 1 ? 0x80 : i == 15 ? 1 : 0);
    for (int i = 0; i < 16; ++i) p.push_back(i == 0 ? 0xFE : i == 1 ? 0x80 : i == 15 ? 2 : 0);
    const Bytes udp = {0x9C, 0x40, 0x27, 0x0F, 0, 12, 0, 0, 'p', 'o', 'n', 'g'};
    p.insert(p.end(), udp.begin(), udp.end());
    return p;
}

// The addresses are not zero, so a frame passed through as it came differs from one whose header
// the parser made up.
Bytes ethernet(const Bytes& payload, std::uint16_t type) {
    Bytes f = {0x02,
               0,
               0,
               0,
               0,
               1,
               0x02,
               0,
               0,
               0,
               0,
               2,
               static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The header expected where the phone sent none or one that isn't Ethernet: both addresses zero,
// then the type with its high byte first, 0x86DD as 86 DD.
Bytes madeUpEthernet(const Bytes& payload, std::uint16_t type) {
    Bytes f(12, 0);
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Parsed from a copy of exactly the message's size, so that AddressSanitizer sees a read past its end.
Result<PcapdPacket> parse(const Bytes& message) {
    auto exact = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(message.size(), 1));
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!message.empty()) std::memcpy(exact.get(), message.data(), message.size());
    // The buffer is freed on return, while the tests go on to read the frame and names, so the
    // result must hold its own copies.
    return PcapdPacket::parse(std::span<const std::uint8_t>(exact.get(), message.size()));
}

TEST(PcapdPacket, GoodMessagesBecomeEthernetFrames) {
    struct Case {
        const char* what;
        Message message;
        Bytes expected;
    };
    Message cellular4;
    cellular4.frame = kIpv4;
    Message cellular6;
    cellular6.frame = ipv6();
    Message wifi;
    wifi.interfaceName = "en0";
    wifi.linkHeader = 14;
    wifi.frame = ethernet(kIpv4, 0x0800);
    Message loopback;  // a four-byte address-family header, then IPv6
    loopback.interfaceName = "lo0";
    loopback.linkHeader = 4;
    const Bytes v6 = ipv6();
    loopback.frame = {30, 0, 0, 0};
    loopback.frame.insert(loopback.frame.end(), v6.begin(), v6.end());
    Message longerHeader = cellular4;
    // The announced and the real length grow together, here to 103, so the frame still starts
    // where the header says it ends.
    longerHeader.headerLength = PcapdPacket::kFixedHeaderLength + 8;
    longerHeader.extraHeader = 8;
    Message trailer = cellular4;  // a link trailer is not part of the IP packet
    trailer.linkTrailer = 4;
    // The frame length follows the frame's size and so counts these four bytes: 36 announced, less
    // a trailer of 4, leaves the 32 of the IP packet.
    trailer.frame.insert(trailer.frame.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    Message longestNames = wifi;
    // One character less than each field holds, so the last byte stays zero. One more of either is
    // refused in the next test.
    longestNames.interfaceName = std::string(15, 'i');
    longestNames.processName = std::string(16, 'p');
    const Case cases[] = {
        {"IPv4 on pdp_ip", cellular4, madeUpEthernet(kIpv4, 0x0800)},
        {"IPv6 on pdp_ip", cellular6, madeUpEthernet(ipv6(), 0x86DD)},
        {"Ethernet on en0 as it came", wifi, ethernet(kIpv4, 0x0800)},
        {"loopback header replaced", loopback, madeUpEthernet(ipv6(), 0x86DD)},
        {"header longer than its fields", longerHeader, madeUpEthernet(kIpv4, 0x0800)},
        {"trailer left out", trailer, madeUpEthernet(kIpv4, 0x0800)},
        {"names that fill their fields but for the NUL", longestNames, ethernet(kIpv4, 0x0800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<PcapdPacket> parsed = parse(c.message.build());
        // Must come before the reads below, which need a parsed packet. A failure here ends the
        // test, and the cases after it don't run.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->frame, c.expected);
        EXPECT_EQ(parsed->interfaceName, c.message.interfaceName);
        EXPECT_EQ(parsed->processName, c.message.processName);
        EXPECT_EQ(parsed->pid, c.message.pid);
        EXPECT_EQ(parsed->seconds, 1700000000);
        EXPECT_EQ(parsed->microseconds, 250000);
    }
}

TEST(PcapdPacket, BadMessagesAreRefusedWithTheirFault) {
    struct Case {
        const char* what;
        Bytes message;
        PcapdPacket::Fault fault;
    };
    Message good;
    good.frame = kIpv4;
    const Bytes goodBytes = good.build();
    // Changes a copy, so each case differs from the good message only in what its lambda sets, and
    // the fault can be put down to that.
    const auto with = [&good](auto change) {
        Message m = good;
        change(m);
        return m.build();
    };
    // The lengths stand at the edges. The good message has 127 bytes, so a header of 95 + 33 = 128
    // ends one past it, and a frame of 33 is one more than the 32 there. The 4 GB values catch
    // sums done in 32 bits: 95 + 0xFFFFFFFF wraps to 94 and would seem to fit. The byte 0x25 has 2
    // in its upper half, where IP has its version, 4 or 6.
    const Case cases[] = {
        {"empty", {}, PcapdPacket::HeaderTruncated},
        {"one byte short of the header", Bytes(goodBytes.begin(), goodBytes.begin() + 94),
         PcapdPacket::HeaderTruncated},
        {"header length below the fixed header", with([](Message& m) { m.headerLength = 94; }),
         PcapdPacket::HeaderLengthTooSmall},
        {"header length zero", with([](Message& m) { m.headerLength = 0; }),
         PcapdPacket::HeaderLengthTooSmall},
        {"header length past the end", with([](Message& m) { m.headerLength = 95 + 33; }),
         PcapdPacket::HeaderPastEnd},
        {"header length of 4 GB", with([](Message& m) { m.headerLength = 0xFFFFFFFF; }),
         PcapdPacket::HeaderPastEnd},
        {"frame one byte past the end", with([](Message& m) { m.frameLength = 33; }),
         PcapdPacket::FramePastEnd},
        {"frame of 4 GB", with([](Message& m) { m.frameLength = 0xFFFFFFFF; }), PcapdPacket::FramePastEnd},
        {"frame past the end behind a longer header", with([](Message& m) {
             // The message is 95 + 2 + 32 = 129 bytes, so a header of 99 fits but leaves 30 for a
             // frame of 32. The frame has to be measured from the announced header length, not
             // from 95.
             m.headerLength = 99;
             m.extraHeader = 2;
         }),
         PcapdPacket::FramePastEnd},
        {"interface name without NUL", with([](Message& m) { m.interfaceName = std::string(16, 'x'); }),
         PcapdPacket::NameUnterminated},
        {"process name without NUL", with([](Message& m) { m.processName = std::string(17, 'x'); }),
         PcapdPacket::NameUnterminated},
        {"link header longer than the frame", with([](Message& m) { m.linkHeader = 33; }),
         PcapdPacket::LinkLengthsPastFrame},
        {"link header and trailer longer than the frame", with([](Message& m) {
             // Added in 32 bits these wrap to 6, which is less than the frame's 32 bytes, so the
             // check has to hold without that overflow.
             m.linkHeader = 14;
             m.linkTrailer = 0xFFFFFFF8;
         }),
         PcapdPacket::LinkLengthsPastFrame},
        {"no link header and not IP", with([](Message& m) { m.frame[0] = 0x25; }), PcapdPacket::NotIp},
        {"no link header and no frame", with([](Message& m) { m.frame.clear(); }), PcapdPacket::NotIp},
        {"a million microseconds", with([](Message& m) { m.microseconds = 1000000; }),
         PcapdPacket::TimeOutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<PcapdPacket> parsed = parse(c.message);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, c.fault) << parsed.error().message;
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

TEST(PcapdPacket, EveryTruncationIsRefused) {
    Message wifi;
    wifi.interfaceName = "en0";
    wifi.linkHeader = 14;
    wifi.frame = ethernet(kIpv4, 0x0800);
    const Bytes whole = wifi.build();
    // Shows that the whole message is good, so that each refusal below comes from the cut alone.
    ASSERT_TRUE(parse(whole));
    // The whole is 95 + 14 + 32 = 141 bytes. Cuts of 0 to 94 bytes lack part of the header. From
    // 95 to 140 the header is complete but announces 46 bytes of frame, more than are left.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const Result<PcapdPacket> parsed = parse(Bytes(whole.begin(), whole.begin() + size));
        ASSERT_FALSE(parsed) << size;
        EXPECT_EQ(parsed.error().code, size < 95 ? PcapdPacket::HeaderTruncated : PcapdPacket::FramePastEnd)
            << size;
    }
}

// tshark reads the frames as Ethernet carrying the right protocol, with the phone's time stamps.
TEST(PcapdPacket, MadeUpFramesAreEthernetToTshark) {
    Message cellular4;
    cellular4.frame = kIpv4;
    Message cellular6 = cellular4;
    cellular6.frame = ipv6();
    // A time of its own, so the second line from tshark shows that each frame keeps its own stamp.
    cellular6.microseconds = 500000;
    Message wifi = cellular4;
    wifi.interfaceName = "en0";
    wifi.linkHeader = 14;
    wifi.frame = ethernet(kIpv4, 0x0800);
    std::vector<PallexPacket::Ptr> packets;
    for (const Message& m : {cellular4, cellular6, wifi}) {
        const Result<PcapdPacket> parsed = parse(m.build());
        ASSERT_TRUE(parsed) << parsed.error().message;
        // Taken from the parsed frame, not from the message, since the cellular frames have gained
        // a 14-byte Ethernet header. It serves as both captured and original length, so tshark
        // sees no cut frame.
        const auto length = static_cast<std::uint32_t>(parsed->frame.size());
        packets.push_back(
            PallexPacket::initWithHeader({parsed->seconds, parsed->microseconds, length, length},
                                         parsed->frame.data(), InterfaceName(parsed->interfaceName), 1));
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("phone.pcap"));
    std::vector<const PallexPacket*> frames;
    // These pointers don't own their packets, so packets must outlive the call to writePcap.
    for (const PallexPacket::Ptr& p : packets) frames.push_back(p.get());
    // Link type 1 is Ethernet, and it holds for the whole file, which is why the cellular packets
    // need a header too. The file is closed when this returns, so tshark finds it complete.
    writePcap(file, 1, frames);
    const ToolResult tshark =
        runTool(QStringLiteral("tshark"),
                {QStringLiteral("-r"), file, QStringLiteral("-T"), QStringLiteral("fields"),
                 QStringLiteral("-E"), QStringLiteral("separator=,"), QStringLiteral("-e"),
                 QStringLiteral("frame.time_epoch"), QStringLiteral("-e"), QStringLiteral("frame.protocols"),
                 QStringLiteral("-e"), QStringLiteral("udp.dstport")});
    ASSERT_EQ(tshark.exitCode, 0) << tshark.errors.toStdString();
    // Skipping empty parts drops the piece after the last newline. tshark prints the time with
    // nine decimals, so 250000 microseconds read .250000000. The first and third lines are equal
    // because both carry kIpv4 at the same time, one under a made-up header and one under its own.
    EXPECT_EQ(tshark.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{"1700000000.250000000,eth:ethertype:ip:udp:data,9999",
                           "1700000000.500000000,eth:ethertype:ipv6:udp:data,9999",
                           "1700000000.250000000,eth:ethertype:ip:udp:data,9999"}));
}

}  // namespace
}  // namespace pallex::test
