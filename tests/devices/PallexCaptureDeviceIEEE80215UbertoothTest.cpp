// The Ubertooth: its 64-byte packet records parsed (the dBm table, the payload length clamped to the record,
// the pseudo-header with the reference access address), its 100 ns clock (anchored on the host's clock,
// wrapping), and the driver against a simulated unit: advertisements in a capture file that tshark dissects
// as Bluetooth LE, the firmware version check with its log lines, stalled polls retried, an unplug, a stop
// during a poll, and the unit found by its serial number or, without one, by its port.
#include <gtest/gtest.h>
#include <libusb.h>

#include <QElapsedTimer>
#include <mutex>

#include "devices/CC25xxTestSupport.h"
#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceIEEE80215Ubertooth.h"
#include "devices/UbertoothClock.h"
#include "devices/UbertoothPacketRecord.h"
#include "peers/SimulatedUbertooth.h"
#include "platform/Log.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ubertooth = PallexCaptureDeviceIEEE80215Ubertooth;
using namespace std::chrono_literals;

// The ends of the table are flat: raw -128, -49 and -48 all give -120, and 35, 36 and 127 all give
// 0. Between them the steps are uneven, such as 7 dB from raw -45 to -44 and another 7 from 30 to
// 31, so a straight-line formula would not pass.
TEST(UbertoothPacketRecord, SignalStrengthTable) {
    const std::pair<int, int> cases[] = {{-128, -120}, {-49, -120}, {-48, -120}, {-45, -102}, {-44, -95}, {0, -55},
                                         {30, -28},    {31, -21},   {35, 0},     {36, 0},     {127, 0}};
    for (const auto& [raw, dbm] : cases) {
        EXPECT_EQ(UbertoothPacketRecord::signalDbm(static_cast<std::int8_t>(raw)), dbm) << "raw " << raw;
    }
}

TEST(UbertoothPacketRecord, WorkedRecords) {
    // Builds a 64-byte record whose filler is 0xA0 plus the offset, so a field read from the wrong
    // offset gives a visibly wrong value. Bytes 4 to 7 hold the clock 0x12345678 and bytes 14 to
    // 17 the access address 0x8E89BED6, both with the low byte first.
    auto with = [](std::uint8_t channelField, std::uint8_t lengthByte, std::int8_t raw) {
        Bytes b(64, 0);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
        b[2] = channelField;
        b[4] = 0x78;
        b[5] = 0x56;
        b[6] = 0x34;
        b[7] = 0x12;
        b[9] = static_cast<std::uint8_t>(raw);
        b[14] = 0xD6;
        b[15] = 0xBE;
        b[16] = 0x89;
        b[17] = 0x8E;
        b[19] = lengthByte;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool kept;
        std::size_t recordLength;
        std::uint8_t rfChannel;
        std::int8_t dbm;
    };
    // The expected length is 19 plus the payload: 10 bytes of pseudo-header, 4 of access address,
    // 2 of header and 3 of CRC. With the clamp at 41 the copied part is 4 + 2 + 41 + 3 = 50 bytes,
    // which from offset 14 ends exactly at byte 64. Length byte 0xC5 keeps its low six bits, 5, so
    // 24. The channel field is twice the RF channel: 78 becomes 39.
    const Case cases[] = {
        {"empty payload", with(0, 0x00, 0), true, 19, 0, -55},
        {"channel field 24 is RF channel 12", with(24, 0x06, -45), true, 25, 12, -102},
        {"length 63 clamped to 41", with(78, 0x3F, 31), true, 60, 39, -21},
        {"upper header bits are not length", with(2, 0xC5, -49), true, 24, 1, -120},
        {"63 bytes", Bytes(63, 0), false, 0, 0, 0},
        {"65 bytes", Bytes(65, 0), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto p = UbertoothPacketRecord::initWithBytes(c.bytes);
        // Compares presence first, so a refused record that should have been kept ends the test
        // here, before the optional is dereferenced. Inputs of 63 and 65 bytes have nothing
        // further to check.
        ASSERT_EQ(p.has_value(), c.kept) << c.what;
        if (!p) continue;
        EXPECT_EQ(p->clock(), 0x12345678u) << c.what;
        EXPECT_EQ(p->accessAddress(), 0x8E89BED6u) << c.what;
        const Bytes record = p->record();
        ASSERT_EQ(record.size(), c.recordLength) << c.what;
        EXPECT_EQ(record[0], c.rfChannel) << c.what;
        EXPECT_EQ(static_cast<std::int8_t>(record[1]), c.dbm) << c.what;
        // Bytes 2 to 9 are the same for every kept record: two zeros, the reference access address
        // with its low byte first, and a fixed two-byte field. They must not vary with channel,
        // signal or payload.
        EXPECT_EQ(Bytes(record.begin() + 2, record.begin() + 10), Bytes({0, 0, 0xD6, 0xBE, 0x89, 0x8E, 0x33, 0x00}))
            << c.what;
        // The rest is a plain copy of the unit's bytes from offset 14. The expected slice takes
        // its size from the record itself, so this check cannot notice a wrong length; the size
        // assertion above has to come first, and it also keeps the slice inside the 64 input
        // bytes.
        EXPECT_EQ(Bytes(record.begin() + 10, record.end()),
                  Bytes(c.bytes.begin() + 14, c.bytes.begin() + 14 + static_cast<std::ptrdiff_t>(record.size() - 10)))
            << c.what;
    }
}

TEST(UbertoothClock, HostTimeAtTheFirstPacketThenTheUnitsClockAcrossWraps) {
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    struct Step {
        const char* what;
        std::uint32_t clock;
        std::chrono::microseconds arrival;  // after start, by the host's clock
        std::int64_t expectedOffset;        // microseconds after start
    };
    // Offsets are ticks since the first packet divided by 10. The third step is (4294963200 -
    // 1000) / 10 = 429496220 µs although the host says 400 s. The fourth has a smaller raw clock,
    // so 2^32 is added: 4294970392 / 10 = 429497039 µs, 819 µs after the third.
    const Step steps[] = {
        {"first packet: the host's clock", 1000, 0us, 0},
        {"10,000 ticks later is 1 ms later, whatever the host says", 11'000, 7000us, 1000},
        {"near the top", 0xFFFFF000u, 400s, (0xFFFFF000ll - 1000) / 10},
        {"after the wrap: later still", 0x00001000u, 400s, ((1ll << 32) + 0x1000 - 1000) / 10},
    };
    // One clock serves every step, because the anchor from the first call and the wrap count carry
    // over. The steps therefore depend on their order.
    UbertoothClock clock;
    const std::int64_t base = 1'700'000'000LL * 1'000'000;
    for (const Step& s : steps) {
        const UbertoothClock::Timestamp t = clock.timestampFor(s.clock, start + s.arrival);
        EXPECT_EQ(t.seconds * 1'000'000 + t.microseconds - base, s.expectedOffset) << s.what;
    }
    EXPECT_EQ(clock.wraps(), 1u);
    // After the reset the host's time is taken again, giving start + 1000 s. Had the old anchor
    // survived, the same raw clock would have come out about 429 s after start.
    clock.reset();
    EXPECT_EQ(clock.timestampFor(0xFFFFF000u, start + 1000s).seconds, 1'700'001'000) << "a new capture anchors again";
}

TEST(UbertoothDevice, AdvertisingChannelsToFrequencies) {
    // Channel 0 is not an advertising channel and gets the same frequency as 39.
    const std::pair<std::uint64_t, std::uint16_t> cases[] = {{37, 2402}, {38, 2426}, {39, 2480}, {0, 2480}};
    for (const auto& [channel, mhz] : cases) EXPECT_EQ(Ubertooth::frequencyForChannel(channel), mhz) << channel;
}

// Collects the log lines the driver writes from its thread.
class LogLines {
public:
    LogLines() {
        // The sink holds a pointer to this object, so the destructor takes it out again before the
        // mutex and the list go away.
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_ << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        });
    }
    ~LogLines() { setLogSinkForTesting({}); }
    // Returns a copy made under the lock, so a test can walk the lines while the driver's thread
    // is still adding to them.
    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// Holds one simulated unit on one simulated bus and one device that reports to the recorder.
// Members are destroyed in reverse order, so the device, declared last, goes first, while the
// recorder, bus and log it may still be using exist. Keep that order when adding members.
class UbertoothDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus.plug(unit);
        device.setTransportFactory([this] { return bus.transport(); });
        device.setDelegate(&recorder);
        // Channel 38 is what the tests see later as a tuning value of 2426 and as RF channel 12 in
        // the dissected frames.
        device.setChannel(38);
    }
    void startAndWait() {
        device.startCapture();
        // The start is reported through the delegate after startCapture has been called, so it has
        // to be waited for. The assertion macros return from the enclosing function, which is why
        // this helper returns void, and a failure here ends the helper rather than the test that
        // called it.
        ASSERT_TRUE(recorder.waitFor(FileRecorder::Start)) << "no start";
        ASSERT_TRUE(unit->sniffing());
    }
    // After the capture ended: handle closed, interface released, nothing closed under a request.
    void expectReleased() {
        // The handle may be closed a little after the delegate hears of the end, hence the wait.
        // The claim count is read only afterwards, when the release should be complete.
        EXPECT_TRUE(QTest::qWaitFor([this] { return unit->openHandles() == 0; }, 5000));
        EXPECT_EQ(unit->claimedInterfaces(), 0);
        EXPECT_FALSE(unit->closedDuringTransfer());
    }
    // The number of polls depends on timing, so they are filtered out; what is left is a fixed
    // sequence that can be compared exactly.
    std::vector<std::uint8_t> requestsOtherThanPolls() const {
        std::vector<std::uint8_t> out;
        for (const auto& c : unit->controls()) {
            if (c.request != Ubertooth::RequestPoll) out.push_back(c.request);
        }
        return out;
    }

    LogLines log;
    SimulatedUsbBus bus;
    std::shared_ptr<SimulatedUbertooth> unit = std::make_shared<SimulatedUbertooth>();
    FileRecorder recorder{256};
    // The key has to match the serial number of the default simulated unit, because the driver
    // looks the unit up by it at each start.
    Ubertooth device{QStringLiteral("Ubertooth One"), QStringLiteral("0000000000000000c0ffee0123456789")};
};

TEST_F(UbertoothDeviceTest, AdvertisementsReachTheFileAsBluetoothLeTimedAcrossAClockWrap) {
    EXPECT_EQ(device.dataLinkType(), 256);
    EXPECT_EQ(device.protocol(), PallexDeviceProtocolBluetoothLE);
    EXPECT_EQ(device.supportedChannels(), (std::vector<std::uint64_t>{37, 38, 39}));
    startAndWait();
    const auto controls = unit->controls();
    // Polling may already have begun, so there can be more than four requests; the first four are
    // the setup and their order is fixed. The value 2426 in the third is the frequency of channel
    // 38.
    ASSERT_EQ(controls.size() >= 4, true);
    const std::pair<std::uint8_t, std::uint16_t> expected[] = {{59, 0}, {23, 1}, {12, 2426}, {42, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(controls[i].requestType, 0x40) << i;
        EXPECT_EQ(controls[i].request, expected[i].first) << i;
        EXPECT_EQ(controls[i].value, expected[i].second) << i;
        EXPECT_EQ(controls[i].index, 0) << i;
        EXPECT_EQ(controls[i].timeout, 1000ms) << i;
    }
    EXPECT_TRUE(log.lines().contains(QStringLiteral("Ubertooth API version 1.07.")));

    // ADV_IND, ADV_NONCONN_IND and SCAN_REQ; the unit's clock wraps between the first two.
    const Bytes advInd{0x40, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02, 0x01, 0x06};
    const Bytes nonconn{0x42, 0x06, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const Bytes scanReq{0x03, 0x0C, 1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The second argument of sendAdvertisement moves the unit's clock on before the record is
    // stamped, in ticks of 100 ns, so 5000 ticks carry it past 2^32. The third is the raw signal
    // value: 0, -45 and 31 become -55, -102 and -21 dBm.
    unit->setClock(0xFFFFFF00u);
    unit->sendAdvertisement(advInd, 0x10, 0);         // 0xFFFFFF10
    unit->sendAdvertisement(nonconn, 5000, -45);      // wraps to 0x00001298: 500 µs later
    unit->sendAdvertisement(scanReq, 10'000, 31);     // 1 ms later
    // All three frames must have arrived before the stop, since records still waiting in the unit
    // would otherwise not be polled.
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame, 3));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    EXPECT_TRUE(unit->waitStopped());
    expectReleased();
    EXPECT_EQ(recorder.count(FileRecorder::Stop), 1);
    EXPECT_EQ(requestsOtherThanPolls().back(), Ubertooth::RequestStop);

    ASSERT_EQ(recorder.packets.size(), 3u);
    // Joins both parts into one number, so a difference stays right when two packets fall on
    // either side of a full second.
    auto micros = [](const PacketHeader& h) { return h.seconds * 1'000'000 + h.microseconds; };
    EXPECT_GT(recorder.packets[0].header.seconds, 1'600'000'000) << "today, not 1970";
    EXPECT_EQ(micros(recorder.packets[1].header) - micros(recorder.packets[0].header), 500);
    EXPECT_EQ(micros(recorder.packets[2].header) - micros(recorder.packets[1].header), 1000);
    for (const auto& p : recorder.packets) {
        EXPECT_EQ(p.interface, "Ubertooth");
        EXPECT_EQ(p.dlt, 256);
        EXPECT_EQ(p.header.capturedLength, p.header.originalLength);
    }

    // The first frame is 10 + 4 + 2 + 9 + 3 = 28 bytes, with 9 from its length byte; the others
    // carry 6 and 12 and come to 25 and 31. The PDU type is the low four bits of the first header
    // byte, so 0x42 gives 2. The empty last column means tshark did not mark the CRC as incorrect.
    EXPECT_EQ(recorder.tsharkFields({"frame.len", "btle_rf.channel", "btle_rf.signal_dbm", "btle.access_address",
                                     "btle.advertising_header.pdu_type", "btle.crc.incorrect"}),
              QStringList({"28,12,-55,0x8e89bed6,0x00,", "25,12,-102,0x8e89bed6,0x02,",
                           "31,12,-21,0x8e89bed6,0x03,"}));
}

TEST_F(UbertoothDeviceTest, FirmwareOlderThanInterface102IsRefusedWithTwoLogLines) {
    struct Case {
        std::uint16_t release;
        bool starts;
        QStringList lines;
    };
    // The release is shown digit by digit in hexadecimal, without a leading zero before the point:
    // 0x0009 is 0.09 and 0x0A1F is A.1F. 0x0102 is the lowest release that starts, and 0x0101 just
    // misses it.
    const Case cases[] = {
        {0x0101, false,
         {"Ubertooth API version 1.01 found, Pallex 2 requires 1.02", "Please update to latest released firmware."}},
        {0x0009, false,
         {"Ubertooth API version 0.09 found, Pallex 2 requires 1.02", "Please update to latest released firmware."}},
        {0x0102, true, {"Ubertooth API version 1.02."}},
        {0x0A1F, true, {"Ubertooth API version A.1F."}},
    };
    for (const Case& c : cases) {
        SimulatedUsbBus caseBus;
        auto caseUnit = std::make_shared<SimulatedUbertooth>();
        caseUnit->setDeviceRelease(c.release);
        caseBus.plug(caseUnit);
        FileRecorder caseRecorder(256);
        LogLines caseLog;
        Ubertooth caseDevice(QStringLiteral("Ubertooth One"), QStringLiteral("0000000000000000c0ffee0123456789"));
        caseDevice.setTransportFactory([&caseBus] { return caseBus.transport(); });
        caseDevice.setDelegate(&caseRecorder);
        caseDevice.setChannel(37);
        caseDevice.startCapture();
        // Waits for either outcome, so a case that goes the wrong way fails at once on the counts
        // below instead of running into the timeout.
        ASSERT_TRUE(QTest::qWaitFor([&] { return caseRecorder.count(FileRecorder::Start) + caseRecorder.ended() > 0; },
                                    5000))
            << c.release;
        if (c.starts) {
            EXPECT_EQ(caseRecorder.count(FileRecorder::Start), 1) << c.release;
            caseDevice.stopCapture();
            EXPECT_TRUE(caseRecorder.waitFor(FileRecorder::Stop)) << c.release;
        } else {
            // Leaves time for a late start or a second failure to show up before the counts are
            // checked.
            QTest::qWait(50);
            EXPECT_EQ(caseRecorder.count(FileRecorder::Start), 0) << c.release;
            EXPECT_EQ(caseRecorder.count(FileRecorder::Failure), 1) << c.release;
            EXPECT_EQ(caseRecorder.failureCode(), PallexCaptureDeviceErrorUnsupported) << c.release;
            EXPECT_FALSE(caseUnit->sniffing()) << c.release;
            for (const auto& control : caseUnit->controls()) {
                EXPECT_NE(control.request, Ubertooth::RequestBtleSniffing) << c.release;
            }
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return caseUnit->openHandles() == 0; }, 5000)) << c.release;
        EXPECT_EQ(caseUnit->claimedInterfaces(), 0) << c.release;
        // Other log lines are ignored, but the version lines must match in number and order, so an
        // accepted unit may not also print the advice to update.
        QStringList versionLines;
        for (const QString& line : caseLog.lines()) {
            if (line.startsWith(QStringLiteral("Ubertooth API")) || line.startsWith(QStringLiteral("Please"))) {
                versionLines << line;
            }
        }
        EXPECT_EQ(versionLines, c.lines) << c.release;
    }
}

TEST_F(UbertoothDeviceTest, StalledPollsAreRetriedThreeTimesThenTheRoundIsSkipped) {
    startAndWait();
    const Bytes advInd{0x40, 0x06, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        int stalls;
    };
    // A round makes up to three attempts. Two stalls leave the third attempt to succeed; three use
    // up the round and the next one reads the record. Seven are 3 + 3 + 1: two rounds are skipped
    // and the second attempt of the third succeeds.
    const Case cases[] = {{"two stalls: the third attempt reads the record", 2},
                          {"three stalls: that round reads nothing, the next one does", 3},
                          {"seven stalls in a row", 7}};
    int frames = 0;
    for (const Case& c : cases) {
        // The stalls are armed before the record is queued; the other way round, a poll could
        // fetch the record before meeting a stall.
        unit->stallPolls(c.stalls);
        unit->sendAdvertisement(advInd, 100);
        // The recorder is not cleared between cases, so the expected frame count grows by one each
        // time.
        ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame, ++frames)) << c.what;
        EXPECT_EQ(recorder.count(FileRecorder::Failure), 0) << c.what;
    }
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    expectReleased();
    EXPECT_EQ(recorder.count(FileRecorder::Failure), 0);
    bool logged = false;
    for (const QString& line : log.lines()) logged = logged || line.contains(QStringLiteral("stalled 3 times"));
    EXPECT_TRUE(logged) << log.lines().join('\n').toStdString();
}

TEST_F(UbertoothDeviceTest, UnplugDuringPollingEndsOnceWithReadFailed) {
    unit->setPollLatency(5ms);
    startAndWait();
    unit->sendAdvertisement({0x40, 0x06, 1, 2, 3, 4, 5, 6}, 100);
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame));
    unit->unplug();
    ASSERT_TRUE(recorder.waitEnded());
    // Keeps listening after the first end report, so that a second failure or an additional stop
    // would be counted below.
    QTest::qWait(100);
    EXPECT_EQ(recorder.count(FileRecorder::Failure), 1);
    EXPECT_EQ(recorder.failureCode(), PallexCaptureDeviceErrorReadFailed);
    EXPECT_EQ(recorder.count(FileRecorder::Stop), 0);
    expectReleased();
}

TEST_F(UbertoothDeviceTest, StopDuringAPollEndsOnceAndReleasesTheUnit) {
    // Each poll takes 20 ms, so the stop almost always arrives while one is on the bus.
    unit->setPollLatency(20ms);
    startAndWait();
    QTest::qWait(150);
    QElapsedTimer timer;
    timer.start();
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
    // Far longer than one 20 ms poll, yet short enough to fail if the stop had to sit out a
    // one-second request timeout.
    EXPECT_LT(timer.elapsed(), 1000);
    QTest::qWait(100);
    EXPECT_EQ(recorder.count(FileRecorder::Stop), 1);
    EXPECT_EQ(recorder.count(FileRecorder::Failure), 0);
    expectReleased();
    EXPECT_FALSE(unit->sniffing());
    // The four setup requests are followed by one stop request, 21, and no setup request is
    // repeated.
    EXPECT_EQ(requestsOtherThanPolls(), (std::vector<std::uint8_t>{59, 23, 12, 42, 21}));

    // Each start finds the unit again.
    unit->setPollLatency(0ms);
    // Without this, the wait for the next start would be satisfied by the start already recorded.
    recorder.events.clear();
    startAndWait();
    unit->sendAdvertisement({0x40, 0x06, 1, 2, 3, 4, 5, 6}, 100);
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Frame));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(FileRecorder::Stop));
}

TEST(UbertoothDeviceStart, FindsTheUnitBySerialOrPortElseReadFailed) {
    struct Case {
        const char* what;
        QString path;                       // the device's key
        std::optional<std::string> serial;  // the unit's
        std::function<void(SimulatedUsbBus&, SimulatedUbertooth&)> arrange;
        bool starts;
    };
    const auto nothing = [](SimulatedUsbBus&, SimulatedUbertooth&) {};
    // The 42-character case uses identical text on both sides and still must not match, because
    // the driver reads at most 41 characters of a serial number. The last three cases have the
    // right key, so their failure comes from the arranged fault alone.
    const Case cases[] = {
        {"by serial number", "UT-42", std::string("UT-42"), nothing, true},
        {"without a serial number, by port", "1-3", std::nullopt, nothing, true},
        {"another unit's serial number", "UT-43", std::string("UT-42"), nothing, false},
        {"a 42-character key never matches a 41-character read", QString(42, QLatin1Char('7')),
         std::string(42, '7'), nothing, false},
        {"no USB access", "UT-42", std::string("UT-42"),
         [](SimulatedUsbBus& b, SimulatedUbertooth&) { b.setInitError(LIBUSB_ERROR_OTHER); }, false},
        {"the unit cannot be opened", "UT-42", std::string("UT-42"),
         [](SimulatedUsbBus&, SimulatedUbertooth& u) { u.setRefuseOpen(LIBUSB_ERROR_ACCESS); }, false},
        {"unplugged before the start", "UT-42", std::string("UT-42"),
         [](SimulatedUsbBus&, SimulatedUbertooth& u) { u.unplug(); }, false},
    };
    for (const Case& c : cases) {
        SimulatedUsbBus bus;
        auto unit = std::make_shared<SimulatedUbertooth>(QStringLiteral("1-3"), 0x6002, c.serial);
        bus.plug(unit);
        // The fault is arranged after plugging in and before the device starts, so the driver
        // meets it during its own search or open.
        c.arrange(bus, *unit);
        FileRecorder recorder(256);
        Ubertooth device(QStringLiteral("Ubertooth One"), c.path);
        device.setTransportFactory([&bus] { return bus.transport(); });
        device.setDelegate(&recorder);
        device.setChannel(39);
        device.startCapture();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count(FileRecorder::Start) + recorder.ended() > 0; }, 5000))
            << c.what;
        if (c.starts) {
            EXPECT_EQ(recorder.count(FileRecorder::Start), 1) << c.what;
            device.stopCapture();
            EXPECT_TRUE(recorder.waitFor(FileRecorder::Stop)) << c.what;
        } else {
            QTest::qWait(50);
            EXPECT_EQ(recorder.count(FileRecorder::Start), 0) << c.what;
            EXPECT_EQ(recorder.count(FileRecorder::Failure), 1) << c.what;
            // All of these failures share one code, unlike firmware that is too old, which is
            // reported as unsupported.
            EXPECT_EQ(recorder.failureCode(), PallexCaptureDeviceErrorReadFailed) << c.what;
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return unit->openHandles() <= 0; }, 5000)) << c.what;
    }
}

}  // namespace
}  // namespace pallex::test
