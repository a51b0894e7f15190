// The RapidConnect stick: its framing (the worked frames), the reassembly of the byte stream, the exclusive
// serial port, and the driver against a simulated stick on a pty: greeting, ready, configuration, short
// frames, captured frames however the line delivers them, stop, unplug, a stick that never gets ready, and a
// port someone else holds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <cerrno>

#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceIEEE80215RapidConnect.h"
#include "devices/RapidConnectMessageReassembler.h"
#include "devices/SerialPort.h"
#include "devices/SimulatedRapidConnectStick.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Stick = SimulatedRapidConnectStick;
using Header = std::pair<std::uint8_t, std::uint8_t>;

// A long frame is F1, two header bytes, sequence, length, payload and checksum; a short one starts
// with FE and has no sequence. The checksum is the sum of the bytes after the start byte, low byte
// first: DF + 86 + 03 + 01 + 0F = 0x178, sent as 78 01.
TEST(RapidConnectFrame, WorkedFrames) {
    struct Case {
        const char* what;
        Bytes encoded;
        Bytes expected;
    };
    const Bytes channel15{0x0F};
    const Bytes channel26{0x1A};
    const Case cases[] = {
        {"long 55 20, seq 0", RapidConnectFrame::encodeLong(0x55, 0x20, 0, {}),
         {0xF1, 0x55, 0x20, 0x00, 0x00, 0x75, 0x00}},
        {"short 55 04", RapidConnectFrame::encodeShort(0x55, 0x04, {}), {0xFE, 0x55, 0x04, 0x00, 0x59, 0x00}},
        {"long DF 86 [0F], seq 3", RapidConnectFrame::encodeLong(0xDF, 0x86, 3, channel15),
         {0xF1, 0xDF, 0x86, 0x03, 0x01, 0x0F, 0x78, 0x01}},
        {"short DF 86 [1A]", RapidConnectFrame::encodeShort(0xDF, 0x86, channel26),
         {0xFE, 0xDF, 0x86, 0x01, 0x1A, 0x80, 0x01}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

TEST(RapidConnectMessageReassembler, WholeFramesHoweverTheLineDeliversThem) {
    const Bytes ready = Stick::longFrame(0x55, 0x03, 7);
    const Bytes captured = Stick::shortFrame(0xDF, 0x85, Stick::capturedFramePayload({0x41, 0x88, 0x01}));
    Bytes badChecksum = Stick::shortFrame(0xDF, 0x85, Stick::capturedFramePayload({0x99}));
    // Flips one bit in the high byte of the checksum, so the frame is complete and well formed but
    // its sum does not match.
    badChecksum.back() ^= 0x01;
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* what;
        // Each entry is one call to feed, so the boundaries between entries are where the line
        // split the data.
        std::vector<Bytes> deliveries;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> headers;  // of the frames that come out
        std::uint64_t badChecksums;
    };
    // In the case of the false start byte, FE 01 02 00 reads as a short frame without payload, and
    // the first two bytes of the real frame, FE DF, are taken for its checksum. The sum does not
    // match, which counts as one bad checksum. The search must then go on right behind the false
    // start byte: skipping the whole candidate would lose the real frame's own start.
    const Case cases[] = {
        {"one frame per delivery", {ready, captured}, {{0x55, 0x03}, {0xDF, 0x85}}, 0},
        {"glued together", {cat({ready, captured, ready})}, {{0x55, 0x03}, {0xDF, 0x85}, {0x55, 0x03}}, 0},
        {"split byte by byte",
         [&] {
             // With one byte per delivery, the frame can come out only with the last of them.
             std::vector<Bytes> bytes;
             for (std::uint8_t b : captured) bytes.push_back({b});
             return bytes;
         }(),
         {{0xDF, 0x85}},
         0},
        {"split inside the header and the checksum",
         {Bytes(captured.begin(), captured.begin() + 2), Bytes(captured.begin() + 2, captured.end() - 1),
          cat({Bytes(captured.end() - 1, captured.end()), ready})},
         {{0xDF, 0x85}, {0x55, 0x03}},
         0},
        {"noise before, between and after", {cat({{0x00, 0x13, 0x37}, ready, {0x42}, captured, {0x07}})},
         {{0x55, 0x03}, {0xDF, 0x85}},
         0},
        // A start byte in the noise is followed by bytes that make no valid frame: the real one is found again.
        {"noise that looks like a start byte", {cat({{0xFE, 0x01, 0x02, 0x00}, captured})}, {{0xDF, 0x85}}, 1},
        {"a bad checksum is dropped, the next frame kept", {cat({badChecksum, ready})}, {{0x55, 0x03}}, 1},
    };
    for (const Case& c : cases) {
        // A new reassembler for each case, since held bytes and the checksum count last as long as
        // the object.
        RapidConnectMessageReassembler reassembler;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> headers;
        for (const Bytes& delivery : c.deliveries) {
            for (const RapidConnectFrame& frame : reassembler.feed(delivery)) {
                headers.emplace_back(frame.primary, frame.secondary);
            }
        }
        EXPECT_EQ(headers, c.headers) << c.what;
        EXPECT_EQ(reassembler.badChecksums(), c.badChecksums) << c.what;
        // Noise after the last frame must be thrown away and not held, or it would pile up in
        // front of the next delivery.
        EXPECT_EQ(reassembler.pendingBytes(), 0u) << c.what;
    }
}

TEST(RapidConnectMessageReassembler, KeepsPayloadAndSequence) {
    RapidConnectMessageReassembler reassembler;
    const Bytes payload = Stick::capturedFramePayload({1, 2, 3, 4});
    const std::vector<RapidConnectFrame> frames = reassembler.feed(Stick::longFrame(0xDF, 0x85, 200, payload));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].isLong);
    // 200 lies above 127, so a sequence number handled as a signed byte would show here.
    EXPECT_EQ(frames[0].sequence, 200);
    EXPECT_EQ(frames[0].payload, payload);
    // An incomplete frame is held, never read past.
    const Bytes partial{0xFE, 0xDF, 0x85, 0x10, 0x00};
    // The length byte 0x10 announces 16 payload bytes, so the frame needs 4 + 16 + 2 = 22 bytes.
    // With five there, nothing comes out and all five stay pending.
    EXPECT_TRUE(reassembler.feed(partial).empty());
    EXPECT_EQ(reassembler.pendingBytes(), partial.size());
}

// The port is exclusive while it is open: the second opener fails at once with EAGAIN, and the
// path in the message tells the user which port is taken.
TEST(SerialPort, SecondOpenerGetsEagain) {
    Stick stick;
    ASSERT_TRUE(stick.valid());
    SerialPort first(stick.path());
    // The open() in the message runs only if the check has failed.
    ASSERT_TRUE(first.open()) << first.open().error().message;
    SerialPort second(stick.path());
    const Result<void> again = second.open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EAGAIN);
    EXPECT_NE(again.error().message.find(stick.path().toStdString()), std::string::npos);
    first.close();
    // Closing the first port gives up its hold, and the object whose open was refused can be used
    // to try again.
    EXPECT_TRUE(second.open());
}

TEST(SerialPort, MissingPortNamesItself) {
    SerialPort port(QStringLiteral("/dev/ttyPallexMissing"));
    const Result<void> opened = port.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ENOENT);
    // The error has to name the path, as the errno alone does not say which port is missing.
    EXPECT_NE(opened.error().message.find("/dev/ttyPallexMissing"), std::string::npos);
}

// One delegate call. The code is filled in for a failure and the bytes for a frame; otherwise they
// stay at zero and empty.
struct Recorded {
    enum Kind { Start, Frame, Stop, Failure } kind;
    std::int64_t code = 0;
    Bytes frame;
};

// Puts the driver's callbacks into one list in the order they arrive, so tests can check both how
// often something happened and what came last.
class Recorder final : public PallexCaptureDeviceDelegate {
public:
    void deviceDidStart(PallexCaptureDevice&) override { events.push_back({Recorded::Start, 0, {}}); }
    void didCapturePacket(PallexCaptureDevice&, PallexPacket::Ptr packet) override {
        // 230 is the link type of 802.15.4 frames without an FCS, so the expected frames in these
        // tests end with their payload and have no checksum.
        EXPECT_EQ(packet->dlt(), 230);
        EXPECT_EQ(packet->interface(), "RapidConnect");
        EXPECT_EQ(packet->header().capturedLength, packet->header().originalLength);
        // The bytes are copied into the event, so the list does not depend on how long the packet
        // lives.
        events.push_back({Recorded::Frame, 0, Bytes(packet->data(), packet->data() + packet->dataLength())});
    }
    void deviceDidStop(PallexCaptureDevice&) override { events.push_back({Recorded::Stop, 0, {}}); }
    void didTerminateWithError(PallexCaptureDevice&, std::int64_t code) override {
        events.push_back({Recorded::Failure, code, {}});
    }
    int count(Recorded::Kind kind) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [kind](const Recorded& r) { return r.kind == kind; }));
    }
    // Keeps the event loop running while it waits, up to 5 seconds. The number is a total since
    // the recorder was made, not since the call: a second capture has to wait for start number 2.
    bool waitFor(Recorded::Kind kind, int n = 1) {
        return QTest::qWaitFor([&] { return count(kind) >= n; }, 5000);
    }
    std::vector<Recorded> events;
};

// Connects the driver to a simulated stick through the path of its pty. The stick plays no part by
// itself in the exchange: a test sends its messages and then waits for the driver's frames,
// counted from the first one of the test.
class RapidConnectDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stick.valid());
        device.setDelegate(&recorder);
        device.setChannel(15);
    }
    // Starts a capture and answers the greeting with "ready"; the configuration follows.
    void startReady() {
        // Start comes first, then the two greeting frames; "ready" is sent once these have
        // arrived, which keeps the order of a real exchange. Four configuration frames follow, so
        // the total is 6.
        device.startCapture();
        ASSERT_TRUE(stick.waitForFrames(2));
        stick.send(Stick::longFrame(0x55, 0x03, 0));
        ASSERT_TRUE(recorder.waitFor(Recorded::Start));
        ASSERT_TRUE(stick.waitForFrames(6));
    }
    static std::pair<std::uint8_t, std::uint8_t> header(const RapidConnectFrame& f) {
        return {f.primary, f.secondary};
    }

    // The stick must stay declared before the device, whose initializer below asks it for the
    // path. The recorder, too, outlives the device this way.
    Stick stick;
    Recorder recorder;
    PallexCaptureDeviceIEEE80215RapidConnect device{QStringLiteral("RapidConnect Zigbee USB Stick"),
                                                    stick.path()};
};

// Walks through a whole session by frame position: 0 and 1 are the greeting, 2 to 5 the
// configuration, 6 and 7 the stop. Adding a frame to the driver's sequence shifts the positions
// here and in the tests below.
TEST_F(RapidConnectDevice, GreetsWaitsForReadyThenConfigures) {
    EXPECT_EQ(device.dataLinkType(), 230);
    EXPECT_EQ(device.protocol(), PallexDeviceProtocolZigbee);
    EXPECT_EQ(device.supportedChannels().front(), 11u);
    EXPECT_EQ(device.supportedChannels().back(), 26u);
    device.startCapture();
    ASSERT_TRUE(stick.waitForFrames(2));
    // One long frame, 55 20 with sequence 0, and directly behind it the short frame 55 04.
    const Bytes greeting{0xF1, 0x55, 0x20, 0x00, 0x00, 0x75, 0x00, 0xFE, 0x55, 0x04, 0x00, 0x59, 0x00};
    EXPECT_EQ(stick.received(), greeting);
    // The pause gives a driver that does not wait for "ready" time to show itself by a start event
    // or a third frame.
    QTest::qWait(200);
    EXPECT_EQ(recorder.count(Recorded::Start), 0) << "no start before the stick is ready";
    EXPECT_EQ(stick.frames().size(), 2u);

    stick.send(Stick::longFrame(0x55, 0x03, 0));
    ASSERT_TRUE(recorder.waitFor(Recorded::Start));
    ASSERT_TRUE(stick.waitForFrames(6));
    const std::vector<RapidConnectFrame>& frames = stick.frames();
    // The configuration keeps a fixed order: 55 30, DF 80, then the channel with DF 86, and DF 96
    // with payload 01 at the end.
    EXPECT_EQ(header(frames[2]), (Header{0x55, 0x30}));
    EXPECT_EQ(frames[2].payload, Bytes{0x00});
    EXPECT_EQ(header(frames[3]), (Header{0xDF, 0x80}));
    EXPECT_EQ(header(frames[5]), (Header{0xDF, 0x96}));
    EXPECT_EQ(frames[5].payload, Bytes{0x01});
    // The channel frame is the fourth long frame: sequence number 3, exactly as worked out by hand.
    const Bytes channelFrame{0xF1, 0xDF, 0x86, 0x03, 0x01, 0x0F, 0x78, 0x01};
    const Bytes& all = stick.received();
    // Searched for in the raw bytes, so that sequence number, length and checksum are checked as
    // they went over the line. The short greeting frame has no sequence number and does not count:
    // 55 20, 55 30 and DF 80 took 0, 1 and 2.
    EXPECT_NE(std::search(all.begin(), all.end(), channelFrame.begin(), channelFrame.end()), all.end());

    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop));
    ASSERT_TRUE(stick.waitForFrames(8));
    // The stop takes back the end of the configuration first: DF 96, sent with 01 before, now
    // carries 00, and DF 81 follows.
    EXPECT_EQ(header(stick.frames()[6]), (Header{0xDF, 0x96}));
    EXPECT_EQ(stick.frames()[6].payload, Bytes{0x00});
    EXPECT_EQ(header(stick.frames()[7]), (Header{0xDF, 0x81}));
    EXPECT_EQ(recorder.count(Recorded::Failure), 0);
}

// The message 55 05 makes the driver answer with 55 02 and use short frames from then on. That
// reply is an extra frame at position 2, so the configuration sits one place later than in the
// test above.
TEST_F(RapidConnectDevice, ShortFramesAfterTheStickAsksForThem) {
    device.setChannel(26);
    device.startCapture();
    ASSERT_TRUE(stick.waitForFrames(2));
    // Switch first, then ready: the reply and all the configuration come as short frames.
    stick.send(Stick::shortFrame(0x55, 0x05));
    ASSERT_TRUE(stick.waitForFrames(3));
    // The six bytes of the short frame 55 02: no payload, and the sum 55 + 02 = 57.
    EXPECT_EQ(Bytes(stick.received().end() - 6, stick.received().end()),
              (Bytes{0xFE, 0x55, 0x02, 0x00, 0x57, 0x00}));
    stick.send(Stick::shortFrame(0x55, 0x03));
    ASSERT_TRUE(recorder.waitFor(Recorded::Start));
    ASSERT_TRUE(stick.waitForFrames(7));
    // Covers the reply and the four configuration frames; the two greeting frames before them are
    // left out because they were sent before the switch.
    for (std::size_t i = 2; i < 7; ++i) EXPECT_FALSE(stick.frames()[i].isLong) << i;
    // Position 5 is the channel frame; 0x1A is channel 26.
    EXPECT_EQ(stick.frames()[5].payload, Bytes{0x1A});
    // Replies to the stick's own messages.
    stick.send(Stick::shortFrame(0x55, 0x21));
    stick.send(Stick::shortFrame(0xDF, 0x09));
    ASSERT_TRUE(stick.waitForFrames(9));
    // Replies come in the order of the messages: 55 21 is answered by 55 22, and DF 09 by 55 02,
    // the same reply as to 55 05.
    EXPECT_EQ(header(stick.frames()[7]), (Header{0x55, 0x22}));
    EXPECT_EQ(header(stick.frames()[8]), (Header{0x55, 0x02}));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop));
}

// Five messages go out and three frames may come back. The damaged one fails its checksum in the
// reassembler. The one with the false length has a correct checksum and gets past it, so it must
// be refused later, when its payload is taken apart.
TEST_F(RapidConnectDevice, CapturedFramesSplitGluedAndAmongNoise) {
    startReady();
    const Bytes frameA{0x41, 0x88, 0x10, 0xCD, 0xAB, 0xFF, 0xFF};
    const Bytes frameB{0x03, 0x08, 0x22};
    const Bytes frameC{0x61, 0x88, 0x33, 0x34, 0x12};
    const Bytes a = Stick::longFrame(0xDF, 0x85, 1, Stick::capturedFramePayload(frameA));
    Bytes damaged = Stick::longFrame(0xDF, 0x85, 2, Stick::capturedFramePayload({0x99, 0x99}));
    // The next-to-last byte is the low byte of the checksum; inverting it makes the sum wrong but
    // leaves the length as it was.
    damaged[damaged.size() - 2] ^= 0xFF;
    const Bytes b = Stick::longFrame(0xDF, 0x85, 3, Stick::capturedFramePayload(frameB));
    const Bytes c = Stick::longFrame(0xDF, 0x85, 4, Stick::capturedFramePayload(frameC));
    // A captured-frame message whose length byte promises more than it holds is not read past its end.
    const Bytes liar = Stick::longFrame(0xDF, 0x85, 5, {0xAA, 0xBB, 0x40, 0x01});
    // The third piece mixes it all: frame b whole, noise, the damaged frame, the one that promises
    // 64 bytes with one behind it, and the first four bytes of c. The rest of c comes as a piece
    // of its own, so the state after the bad parts must still be right for c to be put together.
    Bytes glued = b;
    glued.insert(glued.end(), {0x00, 0x42});  // noise
    glued.insert(glued.end(), damaged.begin(), damaged.end());
    glued.insert(glued.end(), liar.begin(), liar.end());
    glued.insert(glued.end(), c.begin(), c.begin() + 4);
    stick.sendInPieces({Bytes(a.begin(), a.begin() + 3), Bytes(a.begin() + 3, a.end()), glued,
                        Bytes(c.begin() + 4, c.end())});
    ASSERT_TRUE(recorder.waitFor(Recorded::Frame, 3));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop));
    std::vector<Bytes> frames;
    for (const Recorded& r : recorder.events) {
        if (r.kind == Recorded::Frame) frames.push_back(r.frame);
    }
    // Compares order and content, so a lost, doubled or altered frame fails, as does anything
    // passed on from the two bad messages.
    EXPECT_EQ(frames, (std::vector<Bytes>{frameA, frameB, frameC}));
    EXPECT_EQ(recorder.events.back().kind, Recorded::Stop) << "the stop comes after the last frame";
}

TEST_F(RapidConnectDevice, UnplugEndsWithReadFailed) {
    startReady();
    // A frame has to arrive before the unplug, so that the loss hits a running capture and is
    // reported as a read failure, not as a failed start.
    stick.send(Stick::longFrame(0xDF, 0x85, 1, Stick::capturedFramePayload({0x01, 0x02})));
    ASSERT_TRUE(recorder.waitFor(Recorded::Frame));
    stick.unplug();
    ASSERT_TRUE(recorder.waitFor(Recorded::Failure));
    EXPECT_EQ(recorder.events.back().code, PallexCaptureDeviceErrorReadFailed);
    device.stopCapture();  // the controller may still stop it: nothing more arrives
    QTest::qWait(100);
    // The failure has already ended the capture, so the later stop call adds neither a stop nor a
    // second failure.
    EXPECT_EQ(recorder.count(Recorded::Stop), 0);
    EXPECT_EQ(recorder.count(Recorded::Failure), 1);
}

TEST_F(RapidConnectDevice, StickThatNeverGetsReadyTimesOut) {
    // Shortened to 300 ms to stay well inside the 5 seconds waitFor allows, and set before the
    // start so that it covers this capture's wait.
    device.setReadyTimeout(std::chrono::milliseconds(300));
    device.startCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Failure));
    // The port did open here; a stick that does not answer still counts as a failed open, because
    // the capture has not started.
    EXPECT_EQ(recorder.events.back().code, PallexCaptureDeviceErrorOpenFailed);
    EXPECT_EQ(recorder.count(Recorded::Start), 0);
}

// A stop is a normal end even before the start was reported: the delegate gets a stop event
// without a start event, and no failure.
TEST_F(RapidConnectDevice, StopEndsTheReadyWait) {
    device.startCapture();
    // Once the greeting is out the driver is waiting for "ready", which is the state this stop is
    // meant to interrupt.
    ASSERT_TRUE(stick.waitForFrames(2));
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop));
    EXPECT_EQ(recorder.count(Recorded::Start), 0);
    EXPECT_EQ(recorder.count(Recorded::Failure), 0);
}

// That the stick is ready is remembered by the device across captures, so the second start sends
// greeting and configuration without a new 55 03. If the driver waited again, the second start
// event would not come.
TEST_F(RapidConnectDevice, SecondCaptureDoesNotWaitForReady) {
    startReady();
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop));
    // The stick's list goes on growing over both captures, so the second one is checked relative
    // to this position.
    const std::size_t before = stick.frames().size();
    device.startCapture();
    // Greeting and configuration at once, with fresh sequence numbers: no 55 03 this time.
    ASSERT_TRUE(recorder.waitFor(Recorded::Start, 2));
    ASSERT_TRUE(stick.waitForFrames(before + 6));
    EXPECT_EQ(stick.frames()[before].sequence, 0);
    // Four places after the first greeting frame is the channel frame, with sequence 3 as in a
    // first capture: numbering begins again at 0 with each start.
    EXPECT_EQ(stick.frames()[before + 4].sequence, 3);
    device.stopCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Stop, 2));
}

// Another holder of the port leads to the busy error and not to the general one, so the user can
// be told to close the other program. Nothing may be written to the port in that case.
TEST_F(RapidConnectDevice, PortHeldElsewhereIsBusy) {
    SerialPort other(stick.path());
    ASSERT_TRUE(other.open());
    device.startCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Failure));
    EXPECT_EQ(recorder.events.back().code, PallexCaptureDeviceErrorBusy);
    EXPECT_TRUE(stick.received().empty());
}

// A port that is missing gives the unknown error, unlike a port in use, which gives busy, and a
// stick that stays silent, which gives open failed. It stands outside the fixture because it needs
// no stick.
TEST(RapidConnectDeviceMissing, PortThatCannotOpenIsUnknownError) {
    Recorder recorder;
    PallexCaptureDeviceIEEE80215RapidConnect device(QStringLiteral("stick"),
                                                   QStringLiteral("/dev/ttyPallexMissing"));
    device.setDelegate(&recorder);
    device.startCapture();
    ASSERT_TRUE(recorder.waitFor(Recorded::Failure));
    EXPECT_EQ(recorder.events.back().code, PallexCaptureDeviceErrorUnknown);
}

}  // namespace
}  // namespace pallex::test
