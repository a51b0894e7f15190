// Adaptive slicing over hand-built frames and over captures written by real drivers.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <string>

#include "capture/AdaptiveSlicing.h"
#include "capture/FrameBuilder.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

constexpr std::uint8_t kFcs = 0x10, kPad = 0x20, kBadFcs = 0x40;

std::uint32_t slice(const Bytes& frame, std::int64_t dlt = kDltIeee80211Radiotap, std::uint32_t original = 0) {
    // An exactly sized heap copy, so that a read past the end is caught by the sanitizers.
    std::vector<std::uint8_t> copy(frame);
    const auto captured = static_cast<std::uint32_t>(copy.size());
    return adaptiveSlicedLength(copy.data(), captured, original != 0 ? original : captured, dlt);
}

struct Case {
    const char* name;
    std::uint8_t flags;
    Frame80211 frame;
    // Expected length: header + this many 802.11 bytes; -1 = whole frame kept, -2 = header alone.
    int keep;
};

TEST(AdaptiveSlicing, RadiotapFramesAreCutToTheirHeaders) {
    const Case cases[] = {
        {"QoS data, no FCS", 0, {2, 8, false, 1474}, 26},
        {"plain data, three addresses", 0, {2, 0, false, 500}, 24},
        {"four-address QoS data", 0, {2, 8, true, 500}, 32},
        {"four-address plain data", 0, {2, 0, true, 500}, 30},
        {"CF variant of QoS data", 0, {2, 11, false, 50}, 26},
        {"beacon kept whole", 0, {0, 8, false, 200}, -1},
        {"ACK kept whole", 0, {1, 13, false, 0}, -1},
        {"null frame kept whole", 0, {2, 4, false, 0}, -1},
        {"QoS null kept whole", 0, {2, 12, false, 0}, -1},
        {"QoS data with no body byte kept whole", 0, {2, 8, false, 0}, -1},
        {"QoS data with one body byte cut", 0, {2, 8, false, 1}, 26},
        {"bad FCS keeps the radiotap header only, even for a beacon", kBadFcs, {0, 8, false, 200}, -2},
        {"bad FCS on a data frame", kBadFcs | kFcs, {2, 8, false, 200, 0, Fcs::Bad}, -2},
        {"FCS good: cut", kFcs, {2, 8, false, 300, 0, Fcs::Good}, 26},
        {"FCS wrong: kept whole", kFcs, {2, 8, false, 300, 0, Fcs::Bad}, -1},
        {"FCS good with data padding after a 26-byte header", kFcs | kPad, {2, 8, false, 300, 2, Fcs::Good}, 26},
        {"FCS wrong with data padding", kFcs | kPad, {2, 8, false, 300, 2, Fcs::Bad}, -1},
        {"pad flag ignored after a 24-byte header", kFcs | kPad, {2, 0, false, 300, 0, Fcs::Good}, 24},
        {"pad applies after a 30-byte header", kFcs | kPad, {2, 0, true, 300, 2, Fcs::Good}, 30},
        {"FCS frame too short for a body", kFcs, {2, 8, false, 0, 0, Fcs::Good}, -1},
    };
    for (const Case& c : cases) {
        const Bytes rt = typicalRadiotap(c.flags);
        const Bytes frame = concat(rt, frame80211(c.frame));
        const auto h = static_cast<std::uint32_t>(rt.size());
        const std::uint32_t expected = c.keep == -1   ? static_cast<std::uint32_t>(frame.size())
                                       : c.keep == -2 ? h
                                                      : h + static_cast<std::uint32_t>(c.keep);
        EXPECT_EQ(slice(frame), expected) << c.name;
    }
}

TEST(AdaptiveSlicing, QosDataWithoutFcsNeedsOneBodyByteToBeCut) {
    const Bytes rt = typicalRadiotap(0);
    const auto h = static_cast<std::uint32_t>(rt.size());
    Bytes g26 = concat(rt, frame80211({2, 8, false, 0}));
    Bytes g27 = concat(rt, frame80211({2, 8, false, 1}));
    EXPECT_EQ(slice(g26), h + 26);  // kept: nothing to cut
    EXPECT_EQ(g26.size(), h + 26u);
    EXPECT_EQ(slice(g27), h + 26);
}

TEST(AdaptiveSlicing, TruncatedFrameIsCutWithoutCheckingItsFcs) {
    const Bytes frame = concat(typicalRadiotap(kFcs), frame80211({2, 8, false, 300, 0, Fcs::Bad}));
    const auto captured = static_cast<std::uint32_t>(frame.size());
    const std::uint32_t h = static_cast<std::uint32_t>(typicalRadiotap(0).size());
    EXPECT_EQ(slice(frame, kDltIeee80211Radiotap, captured + 100), h + 26);
}

TEST(AdaptiveSlicing, OtherLinkTypesAreNeverSliced) {
    const Bytes frame = concat(typicalRadiotap(kBadFcs), frame80211({2, 8, false, 300}));
    for (std::int64_t dlt : {1, 195, 230, 256, 105}) EXPECT_EQ(slice(frame, dlt), frame.size()) << dlt;
}

TEST(AdaptiveSlicing, FlagsAreFoundBehindExtendedBitmapsAndVendorNamespaces) {
    // Word 0: TSFT, Flags (no FCS flags), vendor namespace next, ext. Word 1 (vendor): two bits that must be
    // ignored, back to radiotap namespace next, ext. Word 2 (radiotap, numbering restarts at 0): Flags again,
    // with bad FCS: the last Flags met wins.
    const Bytes rt = radiotap({0xC0000003u, 0xA0000003u, 0x00000002u},
                              {{8, Bytes(8, 0x11)},
                               {1, {0x00}},
                               {2, {0x00, 0x11, 0x22, 0x01, 5, 0}},  // OUI, sub-namespace, skip length 5
                               {1, {1, 2, 3, 4, 5}},                  // vendor data
                               {1, {kBadFcs}}});
    const Bytes frame = concat(rt, frame80211({2, 8, false, 300}));
    EXPECT_EQ(slice(frame), rt.size());

    // The same layout without the second Flags bit: the first Flags (no FCS) stands, the frame is cut.
    Bytes noSecond = radiotap({0xC0000003u, 0xA0000003u, 0x00000000u},
                              {{8, Bytes(8, 0x11)}, {1, {0x00}}, {2, {0x00, 0x11, 0x22, 0x01, 5, 0}},
                               {1, {1, 2, 3, 4, 5}}});
    EXPECT_EQ(slice(concat(noSecond, frame80211({2, 8, false, 300}))), noSecond.size() + 26);
}

TEST(AdaptiveSlicing, MalformedRadiotapHeadersNeverReadPastTheCapture) {
    const Bytes data = frame80211({2, 8, false, 300});
    // Header length beyond the captured bytes: the iterator cannot start and the 802.11 header is out of reach.
    Bytes tooLong = concat(typicalRadiotap(kBadFcs), data);
    tooLong[2] = 0xFF;
    tooLong[3] = 0x7F;
    EXPECT_EQ(slice(tooLong), tooLong.size());
    // Presence bitmaps that never end within the header: flags unknown, slicing continues with H as read.
    Bytes endless = typicalRadiotap(kBadFcs);
    for (std::size_t i = 4; i + 4 <= endless.size(); i += 4) endless[i + 3] |= 0x80;
    const Bytes endlessFrame = concat(endless, data);
    EXPECT_EQ(slice(endlessFrame), endless.size() + 26);
    // Version other than 0: flags unknown, cut by H.
    Bytes version1 = concat(typicalRadiotap(kBadFcs), data);
    version1[0] = 1;
    EXPECT_EQ(slice(version1), typicalRadiotap(0).size() + 26);
    for (std::size_t n = 0; n < 12; ++n) EXPECT_LE(slice(Bytes(tooLong.begin(), tooLong.begin() + n)), n);
}

TEST(AdaptiveSlicing, PpiUsesTheCommonFieldFlags) {
    const Bytes frameGood = frame80211({2, 8, false, 300, 0, Fcs::Good});
    const Bytes frameBad = frame80211({2, 8, false, 300, 0, Fcs::Bad});
    struct PpiCase {
        const char* name;
        Bytes header;
        const Bytes& frame;
        int keep;  // as above
    } cases[] = {
        {"no common field: flags false, cut", ppi(false, 0), frameBad, 26},
        {"common field of another length: flags false, cut", ppi(true, 0x0001, 16), frameBad, 26},
        {"FCS present and good: cut", ppi(true, 0x0001), frameGood, 26},
        {"FCS present and wrong: kept", ppi(true, 0x0001), frameBad, -1},
        {"FCS invalid flag: header only", ppi(true, 0x0004), frameGood, -2},
    };
    for (const PpiCase& c : cases) {
        const Bytes frame = concat(c.header, c.frame);
        const auto h = static_cast<std::uint32_t>(c.header.size());
        const std::uint32_t expected = c.keep == -1   ? static_cast<std::uint32_t>(frame.size())
                                       : c.keep == -2 ? h
                                                      : h + static_cast<std::uint32_t>(c.keep);
        EXPECT_EQ(slice(frame, kDltPpi), expected) << c.name;
    }
}

// Frames of a capture file as (caplen, origlen, bytes).
struct Record {
    std::uint32_t caplen;
    std::uint32_t len;
    Bytes bytes;
};
std::vector<Record> readCapture(const QString& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.toLocal8Bit().constData(), error);
    std::vector<Record> records;
    if (pcap == nullptr) {
        ADD_FAILURE() << error;
        return records;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(pcap, &header, &data) == 1) {
        records.push_back({header->caplen, header->len, Bytes(data, data + header->caplen)});
    }
    pcap_close(pcap);
    return records;
}

TEST(AdaptiveSlicing, RealDriverCaptures) {
    // QoS data frames behind a 37-byte radiotap header with the FCS flag; tshark reports their FCS as wrong,
    // so they are kept whole. With the FCS mended they are cut to 37 + 26.
    for (Record r : readCapture(fixturePath("captures/ieee802.11_rx-stbc.pcap"))) {
        EXPECT_EQ(adaptiveSlicedLength(r.bytes.data(), r.caplen, r.len, 127), r.caplen);
        const uLong crc = crc32(0L, r.bytes.data() + 37, r.caplen - 37 - 4);
        for (int i = 0; i < 4; ++i) r.bytes[r.caplen - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        EXPECT_EQ(adaptiveSlicedLength(r.bytes.data(), r.caplen, r.len, 127), 63u);
    }
    // A QoS data frame with an HT Control field and no FCS: cut to 60 + 26.
    for (const Record& r : readCapture(fixturePath("captures/ieee802.11_htc.pcap"))) {
        EXPECT_EQ(adaptiveSlicedLength(r.bytes.data(), r.caplen, r.len, 127), 86u);
    }
    // Extended presence bitmaps; management, control and null data frames only: all stay whole.
    for (const char* name : {"captures/ieee802.11_exthdr.pcap", "captures/ieee802.11_meshid.pcap"}) {
        const std::vector<Record> records = readCapture(fixturePath(name));
        EXPECT_FALSE(records.empty());
        for (const Record& r : records) {
            EXPECT_EQ(adaptiveSlicedLength(r.bytes.data(), r.caplen, r.len, 127), r.caplen) << name;
        }
    }
    // A malformed record: 8 captured bytes of a huge frame.
    for (const Record& r : readCapture(fixturePath("captures/radiotap-heapoverflow.pcap"))) {
        EXPECT_LE(adaptiveSlicedLength(r.bytes.data(), r.caplen, r.len, 127), r.caplen);
    }
}

}  // namespace
}  // namespace pallex::test
