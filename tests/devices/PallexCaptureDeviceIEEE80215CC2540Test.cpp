// The CC2540 sniffer: its transfers parsed (the worked transfers), the record of link type 256, the 32 MHz
// tick clock (anchored on the host's clock, wrapping, long gaps), and the driver against a simulated dongle:
// advertising PDUs in a capture file that tshark reads with a correct CRC, on the right channel, with times
// of today spaced as the dongle's ticks say.
#include <gtest/gtest.h>

#include "devices/CC2540TickClock.h"
#include "devices/CC25xxTestSupport.h"
#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2540.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2540Packet.h"
#include "peers/SimulatedCC25xx.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Packet = PallexCaptureDeviceIEEE80215CC2540Packet;
using namespace std::chrono_literals;

// The last two bytes carry the radio's report. The signal is the signed next-to-last byte minus
// 94, so 50 gives -44 and 0x80 gives -128 - 94 = -222. The last byte holds the status in its top
// bit and the channel below it: 0xA5 is status 1 and channel 0x25, which is 37.
TEST(CC2540Packet, WorkedTransfers) {
    struct Case {
        const char* what;
        Bytes transfer;
        bool kept;
        std::int32_t channel, status, rssi;
        // The record numbers channels by frequency, so the advertising channels 37, 38 and 39
        // become 0, 12 and 39.
        std::uint8_t rfChannel;
        // Ten bytes of pseudo-header plus what lies between the first eight and the last two bytes
        // of the transfer: 11 - 8 - 2 = 1 byte in the third case, hence 11.
        std::size_t recordLength;
    };
    const Case cases[] = {
        {"10 bytes: pseudo-header only", {0, 7, 0, 1, 2, 3, 4, 0, 50, 0xA5}, true, 37, 1, -44, 0, 10},
        {"last byte 0x26", {0, 7, 0, 1, 2, 3, 4, 0, 50, 0x26}, true, 38, 0, -44, 12, 10},
        {"last byte 0x27", {0, 8, 0, 1, 2, 3, 4, 0, 0xAA, 0, 0x27}, true, 39, 0, -94, 39, 11},
        {"raw signal -128", {0, 7, 0, 1, 2, 3, 4, 0, 0x80, 0x25}, true, 37, 0, -222, 0, 10},
        {"9 bytes", {0, 6, 0, 1, 2, 3, 4, 0, 50}, false, 0, 0, 0, 0, 0},
        {"kind 1", {1, 7, 0, 1, 2, 3, 4, 0, 50, 0xA5}, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto p = Packet::initWithBytes(c.transfer);
        ASSERT_EQ(p.has_value(), c.kept) << c.what;
        if (!p) continue;
        EXPECT_EQ(p->channel(), c.channel) << c.what;
        EXPECT_EQ(p->status(), c.status) << c.what;
        EXPECT_EQ(p->rssi(), c.rssi) << c.what;
        // Bytes 3 to 6 are the tick counter, little-endian: 1, 2, 3, 4 reads as 0x04030201.
        EXPECT_EQ(p->ticks(), 0x04030201u) << c.what;
        const Bytes record = p->record();
        ASSERT_EQ(record.size(), c.recordLength) << c.what;
        EXPECT_EQ(record[0], c.rfChannel) << c.what;
        // The record has one signed byte for the signal, so -222 is held at -128 there, while
        // rssi() keeps the full value. A plain cast would wrap it to a positive number.
        EXPECT_EQ(static_cast<std::int8_t>(record[1]), std::max(c.rssi, -128)) << c.what;
        // The rest of the pseudo-header is zero up to the little-endian flags 0x0003, which mark
        // the data as dewhitened and the signal value as valid.
        EXPECT_EQ(Bytes(record.begin() + 2, record.begin() + 10), Bytes({0, 0, 0, 0, 0, 0, 0x03, 0x00})) << c.what;
    }
    // An ADV_IND's PDU type is the upper half of the transfer's byte 13 (after the access address).
    const auto adv = Packet::initWithBytes(SimulatedCC2540::transfer({0x00, 0x06, 1, 2, 3, 4, 5, 6}, 0));
    ASSERT_TRUE(adv);
    // Access address, PDU and CRC; the eight header bytes and the two report bytes are not
    // counted.
    EXPECT_EQ(adv->length(), 4u + 8u + 3u);
    EXPECT_EQ(adv->pduType(), 0);
}

TEST(CC2540TickClock, HostTimeAtTheFirstFrameThenTickDeltas) {
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    struct Step {
        const char* what;
        std::uint32_t ticks;
        std::chrono::microseconds arrival;  // after start, by the host's clock
        std::int64_t expectedOffset;        // microseconds after start
    };
    // There are 32 ticks to a microsecond, so 32'000 ticks are 1 ms and the 32-bit counter wraps
    // after about 134 s. In the last step the ticks alone show 0x10000 / 32 = 2048 µs. The host
    // saw 300 s pass, room for two full wraps, so 2 * 2^32 / 32 = 268'435'456 µs are added. The
    // result keeps to the ticks and does not become 300 s.
    const Step steps[] = {
        {"first frame: the host's clock", 0xFFF00000u, 0us, 0},
        {"1 ms later by the ticks, whatever the host says", 0xFFF00000u + 32'000u, 5000us, 1000},
        {"across the wrap", 0x00010000u, 40000us, 1000 + (0x100000 - 32'000 + 0x10000) / 32},
        {"a silence of 300 s: two wraps the counter cannot show", 0x00020000u, 300'040'000us,
         1000 + (0x100000 - 32'000 + 0x10000) / 32 + (0x10000 + 2 * (std::int64_t{1} << 32)) / 32},
    };
    // One clock goes through the steps in order, as each time builds on the one before.
    CC2540TickClock clock;
    const std::int64_t base = 1'700'000'000LL * 1'000'000;
    for (const Step& s : steps) {
        const CC2540TickClock::Timestamp t = clock.timestampFor(s.ticks, start + s.arrival);
        EXPECT_EQ(t.seconds * 1'000'000 + t.microseconds - base, s.expectedOffset) << s.what;
    }
    // Without the reset, tick 7 would be measured from the last step; now it takes the host's time
    // as it stands.
    clock.reset();
    const CC2540TickClock::Timestamp again = clock.timestampFor(7, start + 1000s);
    EXPECT_EQ(again.seconds, 1'700'001'000) << "a new capture anchors again";
}

// Follows three PDUs from the dongle to the file. The first is stamped with the host's time and
// the others by their tick distance from it, so the test can check exact gaps though the start
// time is unknown.
TEST(CC2540Device, AdvertisingPdusReachTheFileTimedByTheTicks) {
    SimulatedUsbBus bus;
    auto dongle = std::make_shared<SimulatedCC2540>();
    bus.plug(dongle);
    FileRecorder recorder(256);
    PallexCaptureDeviceIEEE80215CC2540 device(QStringLiteral("CC2540EMK-USB"), QStringLiteral("CC2540"));
    device.setTransportFactory([&bus] { return bus.transport(); });
    device.setDelegate(&recorder);
    device.setChannel(38);
    EXPECT_EQ(device.dataLinkType(), 256);
    EXPECT_EQ(device.protocol(), PallexDeviceProtocolBluetoothLE);
    EXPECT_EQ(device.supportedChannels(), (std::vector<std::uint64_t>{37, 38, 39}));
    device.startCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Start));
    EXPECT_EQ(dongle->channel(), 38);

    // ADV_IND with an address and flags, ADV_NONCONN_IND, SCAN_REQ; the counter wraps between the first two.
    const Bytes advInd{0x40, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02, 0x01, 0x06};
    // The low half of the first byte is the PDU type, here 2, and the second byte counts what
    // follows: 6 address bytes.
    const Bytes nonconn{0x42, 0x06, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const Bytes scanReq{0x03, 0x0C, 1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    dongle->sendAdvertisement(advInd, 0xFFFFFC00u, 38);    // 32 µs before the wrap
    dongle->sendAdvertisement(nonconn, 0x0000FA00u, 38);
    dongle->sendAdvertisement(scanReq, 0x0000FA00u + 32'000u, 38);
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame, 3));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    EXPECT_TRUE(dongle->waitStopped());
    EXPECT_FALSE(dongle->closedDuringTransfer());

    // The packets are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(recorder.packets.size(), 3u);
    auto micros = [](const PacketHeader& h) { return h.seconds * 1'000'000 + h.microseconds; };
    EXPECT_GT(recorder.packets[0].header.seconds, 1'600'000'000) << "today, not 1970";
    // 0x400 ticks up to the wrap and 0xFA00 after it make 65'024, which is 2032 µs. Without
    // handling the wrap the second frame would seem to come before the first.
    EXPECT_EQ(micros(recorder.packets[1].header) - micros(recorder.packets[0].header), (0x400 + 0xFA00) / 32);
    EXPECT_EQ(micros(recorder.packets[2].header) - micros(recorder.packets[1].header), 1000);
    for (const auto& p : recorder.packets) EXPECT_EQ(p.interface, "CC2540");

    // Lengths are pseudo-header, access address, PDU and CRC: 10 + 4 + 11 + 3 = 28 for the first.
    // Channel 38 shows as 12. The last column is empty because tshark sets that field when a CRC
    // is wrong.
    EXPECT_EQ(recorder.tsharkFields({"frame.len", "btle_rf.channel", "btle_rf.signal_dbm",
                                     "btle.advertising_header.pdu_type", "btle.crc.incorrect"}),
              QStringList({"28,12,-44,0x00,", "25,12,-44,0x02,", "31,12,-44,0x03,"}));
}

}  // namespace
}  // namespace pallex::test
