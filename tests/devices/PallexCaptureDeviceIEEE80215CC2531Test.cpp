// The CC2531 sniffer: its transfers parsed into 802.15.4 frames with a real FCS (the worked transfers, the
// CRC-OK bit), and the driver against a simulated dongle on a simulated USB bus: the start requests, frames
// in a capture file that tshark reads with a valid FCS, reads cut by a time-out, stop during a read, and the
// failures (no dongle, refused open, a dongle that never reaches capture mode, a stall, an unplug).
#include <gtest/gtest.h>

#include <libusb.h>

#include <QElapsedTimer>

#include "devices/CC2531Transfer.h"
#include "devices/CaptureDeviceError.h"
#include "devices/CC25xxTestSupport.h"
#include "devices/Ieee802154Fcs.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2531.h"
#include "peers/SimulatedCC25xx.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The standard check input of CRC-16/KERMIT must give 0x2189. This pins the checksum to a value
// from outside the project, which matters because the transfer tests below use ieee802154Fcs
// itself to work out the bytes they expect.
TEST(Ieee802154Fcs, KermitCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(ieee802154Fcs(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x2189);
}

// The cases show the layout: byte 0 is the kind, bytes 1 and 2 a little-endian length, byte 7 the
// frame length, and the frame starts at byte 8. Two lengths have to fit. An announced 0x0B after
// the first three bytes needs 14 bytes and a frame length of 5 needs 8 + 5 = 13, so a transfer of
// 13 bytes fails the first and one of 12 bytes fails the second.
TEST(CC2531Transfer, WhichTransfersAreKept) {
    struct Case {
        const char* what;
        Bytes transfer;
        std::optional<std::size_t> frameLength;
    };
    // Five is the smallest frame length kept: the three bytes of an acknowledgement and the two
    // status bytes behind them.
    const Bytes five{0x02, 0x00, 0x2A, 0xD0, 0x80};
    // The head is taken by value, so each call works on its own copy and the calls can be nested,
    // as the case with trailing bytes does.
    auto with = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Case cases[] = {
        {"13 bytes, frame length 5", with({0x00, 0x08, 0x00, 1, 2, 3, 4, 0x05}, five), 5},
        {"frame length 4", with({0x00, 0x08, 0x00, 1, 2, 3, 4, 0x04}, five), std::nullopt},
        {"12 bytes announcing frame length 5",
         with({0x00, 0x08, 0x00, 1, 2, 3, 4, 0x05}, Bytes(five.begin(), five.end() - 1)), std::nullopt},
        {"kind 1", with({0x01, 0x08, 0x00, 1, 2, 3, 4, 0x05}, five), std::nullopt},
        {"announced length past the transfer", with({0x00, 0x0B, 0x00, 1, 2, 3, 4, 0x05}, five), std::nullopt},
        {"shorter than a header", {0x00, 0x00, 0x00, 1, 2, 3, 4}, std::nullopt},
        {"trailing bytes after the frame", with(with({0x00, 0x08, 0x00, 1, 2, 3, 4, 0x05}, five), {0xEE}), 5},
    };
    for (const Case& c : cases) {
        const std::optional<CC2531Transfer> parsed = CC2531Transfer::parse(c.transfer);
        // This has to be an ASSERT: once both sides agree, a parsed transfer implies an expected
        // length, so the dereference of frameLength below is valid.
        ASSERT_EQ(parsed.has_value(), c.frameLength.has_value()) << c.what;
        if (parsed) {
            // The size follows the frame length byte and not the size of the transfer: with 0xEE
            // appended, six bytes follow the header but the frame still has five.
            EXPECT_EQ(parsed->frame().size(), *c.frameLength) << c.what;
        }
    }
}

// The radio puts two status bytes where the checksum was. The parser reads signal, link quality
// and the CRC-OK bit from them, then fills their place with a checksum: the matching one if the
// bit is set, a different one if not. A reader of the capture file can so tell good frames from
// damaged ones.
TEST(CC2531Transfer, StatusBytesBecomeAnFcsThatSaysWhatTheRadioSaw) {
    // An acknowledgement: frame control 02 00, sequence 0x2A; its FCS is 0x5E 0x6F... computed by the radio.
    const Bytes ack{0x02, 0x00, 0x2A};
    const auto good = CC2531Transfer::parse(SimulatedCC2531::transfer(ack, -60, true, 0x55));
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->crcOk());
    EXPECT_EQ(good->rssi(), -60);
    EXPECT_EQ(good->linkQuality(), 0x55);
    ASSERT_EQ(good->frame().size(), 5u);
    // The checksum covers the three frame bytes without the status bytes, and its low byte comes
    // first in the frame.
    const std::uint16_t fcs = ieee802154Fcs(ack);
    EXPECT_EQ(good->frame()[3], fcs & 0xFF) << "little-endian";
    EXPECT_EQ(good->frame()[4], fcs >> 8);
    const auto bad = CC2531Transfer::parse(SimulatedCC2531::transfer(ack, -60, false, 0x55));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->crcOk());
    // A bad CRC changes nothing in the frame's own bytes; the difference is confined to the last
    // two.
    EXPECT_EQ(Bytes(bad->frame().begin(), bad->frame().begin() + 3), ack);
    EXPECT_NE(Bytes(bad->frame().begin() + 3, bad->frame().end()), Bytes(good->frame().begin() + 3, good->frame().end()));
}

// Gives a test its own bus with one dongle plugged in and a driver wired to that bus and to a
// recorder. Tests call startAndWait first, and expectReleased once the stop has been reported.
class CC2531Device : public ::testing::Test {
protected:
    void SetUp() override {
        bus.plug(dongle);
        // The driver gets its USB transport from this factory, so it must be set before
        // startCapture for the simulated bus to be the one searched.
        device.setTransportFactory([this] { return bus.transport(); });
        device.setDelegate(&recorder);
        device.setChannel(26);
    }
    // A failed ASSERT in here returns from this helper and not from the calling test, which then
    // runs on.
    void startAndWait() {
        device.startCapture();
        ASSERT_TRUE(recorder.waitFor(FileRecorder::Start)) << "no start";
        ASSERT_TRUE(dongle->started());
    }
    // After the capture ended: the dongle is back with its driver, nothing was closed under a transfer.
    void expectReleased() {
        // Polled for up to 5 seconds, so a handle that closes a little after the stop event still
        // passes. The checks below look once and rely on this wait having settled things.
        EXPECT_TRUE(QTest::qWaitFor([this] { return dongle->openHandles() == 0; }, 5000));
        EXPECT_EQ(dongle->claimedInterfaces(), 0);
        EXPECT_TRUE(dongle->kernelDriverAttached());
        EXPECT_FALSE(dongle->closedDuringTransfer());
    }

    SimulatedUsbBus bus;
    std::shared_ptr<SimulatedCC2531> dongle = std::make_shared<SimulatedCC2531>();
    // 195 is the link type of 802.15.4 frames that end in their FCS, so tshark takes the last two
    // bytes of a frame as its checksum.
    FileRecorder recorder{195};
    // Declared last and therefore destroyed first, while the recorder and the bus it refers to
    // still exist.
    PallexCaptureDeviceIEEE80215CC2531 device{QStringLiteral("CC2531EMK-USB"), QStringLiteral("CC2531")};
};

TEST_F(CC2531Device, StartsWithTheVendorRequestsAndWritesFramesWithAValidFcs) {
    EXPECT_EQ(device.dataLinkType(), 195);
    EXPECT_EQ(device.protocol(), PallexDeviceProtocolZigbee);
    EXPECT_EQ(device.supportedChannels().size(), 16u);
    startAndWait();
    std::vector<std::pair<std::uint8_t, std::uint16_t>> requests;
    for (const auto& c : dongle->controls()) {
        requests.emplace_back(c.request, c.index);
        EXPECT_EQ(c.timeout, 1000ms);
    }
    // An ASSERT, since the lines below index from both ends of the list.
    ASSERT_EQ(requests.size(), 7u) << "query, set mode, get mode, prepare, set channel twice, start";
    EXPECT_EQ(requests[0], std::make_pair(std::uint8_t{0xC0}, std::uint16_t{0}));
    EXPECT_EQ(requests[1], std::make_pair(std::uint8_t{0xC5}, std::uint16_t{4}));
    EXPECT_EQ(requests[2].first, 0xC6);
    const auto controls = dongle->controls();
    // The channel goes out as two one-byte requests, low byte first: 26 is 0x1A at index 0, then
    // 0x00 at index 1. Counted from the end, they stand just before the start request.
    const auto& channel0 = controls[controls.size() - 3];
    const auto& channel1 = controls[controls.size() - 2];
    EXPECT_EQ(channel0.request, 0xD2);
    EXPECT_EQ(channel0.data, Bytes{0x1A});
    EXPECT_EQ(channel1.index, 1);
    EXPECT_EQ(channel1.data, Bytes{0x00});
    EXPECT_EQ(controls.back().request, 0xD0);
    EXPECT_EQ(dongle->channel(), 26);

    // A beacon request, a data frame whose transfer a time-out cuts in two, and an acknowledgement the radio
    // received with a bad CRC.
    const Bytes beaconRequest{0x03, 0x08, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
    const Bytes data{0x41, 0x88, 0x05, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x09, 0x12, 0xFC, 0xFF, 0x00, 0x00};
    const Bytes ack{0x02, 0x00, 0x2A};
    dongle->sendFrame(beaconRequest);
    // The cut after 10 bytes leaves the 8-byte header and two frame bytes in the first piece. That
    // read ends with a time-out but still carries data, so the driver has to keep the piece and
    // join it with the next one.
    const Bytes cut = SimulatedCC2531::transfer(data, -50, true, 90);
    dongle->queueIn(Bytes(cut.begin(), cut.begin() + 10), LIBUSB_ERROR_TIMEOUT);
    dongle->queueIn(Bytes(cut.begin() + 10, cut.end()));
    dongle->sendFrame(ack, -70, false, 20);
    // Stopping before the third frame has arrived could leave queued transfers unread.
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame, 3));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    EXPECT_TRUE(dongle->waitStopped());
    expectReleased();
    EXPECT_EQ(recorder.count(FileRecorder::Stop), 1);
    for (const auto& p : recorder.packets) {
        EXPECT_EQ(p.interface, "CC2531");
        EXPECT_EQ(p.dlt, 195);
        // Equal lengths mean that no frame was cut short on its way to the file.
        EXPECT_EQ(p.header.capturedLength, p.header.originalLength);
        EXPECT_GT(p.header.seconds, 1'600'000'000) << "the host's clock";
    }

    // The lengths include the two checksum bytes: 8 + 2, 15 + 2 and 3 + 2. The last column is 0
    // for the acknowledgement sent with a bad CRC.
    EXPECT_EQ(recorder.tsharkFields({"frame.len", "wpan.frame_type", "wpan.fcs_ok"}),
              QStringList({"10,0x0003,1", "17,0x0001,1", "5,0x0002,0"}));
}

TEST_F(CC2531Device, StopDuringAReadEndsOnceAndReleasesTheDongle) {
    startAndWait();
    // The read thread is waiting for a transfer that never comes.
    QTest::qWait(300);
    QElapsedTimer timer;
    timer.start();
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    // The pending read has no data to finish it, so a stop within 2 seconds shows that the driver
    // ends the wait itself.
    EXPECT_LT(timer.elapsed(), 2000);
    // Leaves time for a second stop or a late failure to show up before the counts are checked.
    QTest::qWait(100);
    EXPECT_EQ(recorder.count(FileRecorder::Stop), 1);
    EXPECT_EQ(recorder.count(FileRecorder::Failure), 0);
    expectReleased();
    const auto controls = dongle->controls();
    ASSERT_GE(controls.size(), 2u);
    // The last two requests undo the start in reverse order: streaming ends first, then request
    // 0xC5, sent with index 4 at the start, goes out with index 0.
    EXPECT_EQ(controls[controls.size() - 2].request, 0xD1) << "stop";
    EXPECT_EQ(controls.back().request, 0xC5) << "then idle mode";
    EXPECT_EQ(controls.back().index, 0);

    // Each start looks the dongle up again.
    recorder.events.clear();
    // The events had to be cleared first, or the start recorded for the first capture would
    // satisfy this wait at once.
    startAndWait();
    dongle->sendFrame({0x02, 0x00, 0x01});
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
}

// Each case builds its own bus, dongle, recorder and device, so a stalled or unplugged dongle does
// not carry over into the next case.
TEST_F(CC2531Device, BrokenReadsEndTheCaptureOnceWithReadFailed) {
    struct Case {
        const char* what;
        std::function<void(SimulatedCC2531&)> breakIt;
    };
    const Case cases[] = {
        {"the bulk pipe stalls", [](SimulatedCC2531& d) { d.stallIn(); }},
        {"the dongle is unplugged mid-read", [](SimulatedCC2531& d) { d.unplug(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedUsbBus caseBus;
        auto caseDongle = std::make_shared<SimulatedCC2531>();
        caseBus.plug(caseDongle);
        FileRecorder caseRecorder(195);
        PallexCaptureDeviceIEEE80215CC2531 caseDevice(QStringLiteral("CC2531EMK-USB"), QStringLiteral("CC2531"));
        caseDevice.setTransportFactory([&caseBus] { return caseBus.transport(); });
        caseDevice.setDelegate(&caseRecorder);
        caseDevice.setChannel(11);
        caseDevice.startCapture();
        ASSERT_TRUE(caseRecorder.waitFor(FileRecorder::Start));
        // One good frame first proves that the capture runs, so the failure that follows belongs
        // to reading and not to starting.
        caseDongle->sendFrame({0x02, 0x00, 0x07});
        ASSERT_TRUE(caseRecorder.waitFor(FileRecorder::Frame));
        // Gives the driver time to go back into a read, so that the break hits a transfer in
        // progress.
        QTest::qWait(50);
        c.breakIt(*caseDongle);
        ASSERT_TRUE(caseRecorder.waitFor(FileRecorder::Failure));
        caseDevice.stopCapture();  // the controller stops the device after the failure
        QTest::qWait(300);
        EXPECT_EQ(caseRecorder.failureCode(), PallexCaptureDeviceErrorReadFailed);
        EXPECT_EQ(caseRecorder.count(FileRecorder::Failure), 1);
        // The failure is the final event: stopping afterwards adds no stop event.
        EXPECT_EQ(caseRecorder.count(FileRecorder::Stop), 0);
        EXPECT_EQ(caseDongle->openHandles(), 0);
        EXPECT_FALSE(caseDongle->closedDuringTransfer());
    }
}

TEST_F(CC2531Device, TransfersTooLongForTheBufferAreDroppedAndTheCaptureGoesOn) {
    startAndWait();
    // The dropped transfer must leave neither a packet nor an error behind; the frame sent after
    // it is the one packet recorded.
    dongle->queueIn(Bytes(300, 0x00));
    dongle->sendFrame({0x02, 0x00, 0x09});
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame));
    EXPECT_EQ(recorder.packets.size(), 1u);
    // Byte 2 is the sequence number, after the two bytes of frame control.
    EXPECT_EQ(recorder.packets[0].data[2], 0x09);
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
}

TEST_F(CC2531Device, StartFailuresReportOpenFailedOnce) {
    struct Case {
        const char* what;
        // Runs after the dongle is plugged in and before the device is created, so the fault is in
        // place when the capture starts.
        std::function<void(SimulatedUsbBus&, SimulatedCC2531&)> prepare;
        // Upper limit for the failure to arrive. The case that never reaches capture mode gets
        // 4000, as the driver has to wait for the mode before it can give up.
        int atMostMs;
    };
    const Case cases[] = {
        {"no USB access", [](SimulatedUsbBus& b, SimulatedCC2531&) { b.setInitError(LIBUSB_ERROR_OTHER); }, 2000},
        {"no dongle attached", [](SimulatedUsbBus&, SimulatedCC2531& d) { d.unplug(); }, 2000},
        {"the open is refused", [](SimulatedUsbBus&, SimulatedCC2531& d) { d.setRefuseOpen(LIBUSB_ERROR_ACCESS); },
         2000},
        {"the dongle never reaches capture mode",
         [](SimulatedUsbBus&, SimulatedCC2531& d) { d.setNeverReachesCaptureMode(); }, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedUsbBus caseBus;
        auto caseDongle = std::make_shared<SimulatedCC2531>();
        caseBus.plug(caseDongle);
        c.prepare(caseBus, *caseDongle);
        FileRecorder caseRecorder(195);
        PallexCaptureDeviceIEEE80215CC2531 caseDevice(QStringLiteral("CC2531EMK-USB"), QStringLiteral("CC2531"));
        caseDevice.setTransportFactory([&caseBus] { return caseBus.transport(); });
        caseDevice.setDelegate(&caseRecorder);
        caseDevice.setChannel(11);
        QElapsedTimer timer;
        timer.start();
        caseDevice.startCapture();
        // Waits a second longer than the limit, so a failure that comes slightly late is reported
        // by the time check below with its duration.
        ASSERT_TRUE(caseRecorder.waitEnded(c.atMostMs + 1000));
        EXPECT_LT(timer.elapsed(), c.atMostMs);
        QTest::qWait(100);
        EXPECT_EQ(caseRecorder.count(FileRecorder::Start), 0);
        EXPECT_EQ(caseRecorder.count(FileRecorder::Failure), 1);
        EXPECT_EQ(caseRecorder.failureCode(), PallexCaptureDeviceErrorOpenFailed);
        // Holds for the capture mode case too, where the failure comes after the dongle was
        // opened: the handle must be given back.
        EXPECT_EQ(caseDongle->openHandles(), 0);
        EXPECT_FALSE(caseDongle->started());
    }
}

}  // namespace
}  // namespace pallex::test
