// The capture device contract: events reach the delegate on the main thread in the order they happened, the
// stop after the last frame, one closing event per run, nothing for a delegate or device that has gone; and
// the tables of protocols and error codes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <thread>
#include <type_traits>

#include "devices/CaptureDeviceError.h"
#include "devices/ScriptedCaptureDevice.h"
#include "platform/Dispatch.h"

namespace pallex::test {
namespace {

struct Event {
    enum Kind { Start, Frame, Stop, Failure };
    Event(Kind k, std::int64_t v = 0, bool main = true) : kind(k), value(v), onMainThread(main) {}
    Kind kind;
    std::int64_t value;  // frame: seconds - kFirstSecond; failure: the code
    bool onMainThread;
    bool operator==(const Event& other) const {
        return kind == other.kind && value == other.value && onMainThread == other.onMainThread;
    }
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
    static const char* names[] = {"start", "frame", "stop", "failure"};
    return out << names[event.kind] << "(" << event.value << (event.onMainThread ? ")" : ", off main)");
}

class RecordingDelegate final : public PallexCaptureDeviceDelegate {
public:
    void deviceDidStart(PallexCaptureDevice&) override { record({Event::Start}); }
    void didCapturePacket(PallexCaptureDevice&, PallexPacket::Ptr packet) override {
        record({Event::Frame, packet->header().seconds - ScriptedCaptureDevice::kFirstSecond});
    }
    void deviceDidStop(PallexCaptureDevice&) override { record({Event::Stop}); }
    void didTerminateWithError(PallexCaptureDevice&, std::int64_t code) override {
        record({Event::Failure, code});
    }

    std::vector<Event> events;
    int closed() const {
        int count = 0;
        for (const Event& e : events) count += e.kind == Event::Stop || e.kind == Event::Failure;
        return count;
    }

private:
    void record(Event event) {
        event.onMainThread = isMainThread();
        events.push_back(event);
    }
};

std::vector<Event> startThenFrames(int first, int count) {
    std::vector<Event> expected{{Event::Start, 0, true}};
    for (int i = first; i < first + count; ++i) expected.push_back({Event::Frame, i, true});
    return expected;
}

// Waits until the delegate has seen the run's closing event and the device's loop has ended.
void waitForClose(const RecordingDelegate& delegate, const ScriptedCaptureDevice& device, int closings = 1) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.closed() >= closings && device.loopEnded(); }, 10000));
    QCoreApplication::processEvents();  // anything wrongly delivered late would show now
}

TEST(PallexCaptureDevice, AbstractOperationsMustBeOverridden) {
    // dataLinkType, startCapture, stopCapture; supportedChannels and protocol: a class that misses one
    // cannot be made.
    static_assert(std::is_abstract_v<PallexCaptureDevice>);
    static_assert(std::is_abstract_v<PallexCaptureDeviceIEEE80215>);
    static_assert(!std::is_abstract_v<ScriptedCaptureDevice>);
}

TEST(PallexCaptureDevice, FieldsAfterCreation) {
    ScriptedCaptureDevice device(QStringLiteral("CC2531EMK-USB"));
    EXPECT_FALSE(device.isReady());
    EXPECT_EQ(device.name(), "CC2531EMK-USB");
    EXPECT_EQ(device.path(), "0451:16AE");
    EXPECT_EQ(device.vendorId(), 0x0451);
    EXPECT_EQ(device.productId(), 0x16AE);
    EXPECT_EQ(device.channel(), 0u);
    EXPECT_EQ(device.delegate(), nullptr);
    EXPECT_TRUE(device.initialize().ok());
}

TEST(PallexCaptureDevice, ProtocolNamesAndIcons) {
    const struct {
        std::int64_t protocol;
        const char* name;
        std::optional<QString> icon;
    } cases[] = {
        {PallexDeviceProtocolBluetoothLE, "Bluetooth LE", QStringLiteral("ble")},
        {PallexDeviceProtocolZigbee, "Zigbee", QStringLiteral("zigbee")},
        {2, "Unknown", std::nullopt},
        {-1, "Unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PallexCaptureDeviceIEEE80215::nameForProtocol(c.protocol), c.name) << c.protocol;
        EXPECT_EQ(PallexCaptureDeviceIEEE80215::iconForProtocol(c.protocol), c.icon) << c.protocol;
    }
}

TEST(CaptureDeviceError, AlertTextForEachCode) {
    const QString unknown = QStringLiteral("An unknown error has occurred.");
    const struct {
        std::int64_t code;
        QString text;
    } cases[] = {
        {0, unknown},
        {1, "Unable to create or open capture interface."},
        {2, "There was an error reading data from the device."},
        {3, unknown},
        {4, "This device is not supported."},
        {5, "The selected channel or channel width options are not supported."},
        {6, "This device is in use and temporarily unavailable."},
        {7, "This device requires software tools that cannot be found or are not installed."},
        {8, unknown},
        {-1, unknown},
        {INT64_MAX, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(alertTextForDeviceError(c.code), c.text) << c.code;
    EXPECT_EQ(nameForDeviceError(6), "PallexCaptureDeviceErrorBusy");
    EXPECT_EQ(nameForDeviceError(42), "device error 42");
}

class DeviceContract : public ::testing::Test {
protected:
    void SetUp() override { device_.setDelegate(&delegate_); }
    RecordingDelegate delegate_;
    ScriptedCaptureDevice device_;
};

TEST_F(DeviceContract, EventsArriveOnTheMainThreadInOrderAndTheStopLast) {
    device_.startCapture();  // returns at once; the start itself finishes on the device's thread
    EXPECT_TRUE(delegate_.events.empty());
    device_.playFrames(700);  // more than one delivery batch
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_.framesRead() == 700; }, 10000));
    device_.stopCapture();
    waitForClose(delegate_, device_);
    std::vector<Event> expected = startThenFrames(0, 700);
    expected.push_back({Event::Stop, 0, true});
    EXPECT_EQ(delegate_.events, expected);
}

TEST_F(DeviceContract, StopWhileFramesFlowDeliversEveryFrameReadBeforeTheStop) {
    device_.startCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate_.events.empty(); }, 10000));
    device_.playFrames(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the main thread is busy meanwhile
    device_.stopCapture();
    waitForClose(delegate_, device_);
    const int read = device_.framesRead();
    ASSERT_GT(read, 0);
    std::vector<Event> expected = startThenFrames(0, read);
    expected.push_back({Event::Stop, 0, true});
    EXPECT_EQ(delegate_.events, expected);
    EXPECT_EQ(device_.droppedFrames(), 0u);
}

TEST_F(DeviceContract, FailedStartSendsOneFailureAndNoStart) {
    device_.failNextStartWith(PallexCaptureDeviceErrorOpenFailed);
    device_.startCapture();
    waitForClose(delegate_, device_);
    device_.stopCapture();  // the controller's stop after the failure brings nothing more
    QTest::qWait(20);
    EXPECT_EQ(delegate_.events, (std::vector<Event>{{Event::Failure, 1, true}}));
}

TEST_F(DeviceContract, FailureClosesTheRunAndTheDeviceCanStartAgain) {
    device_.setStopsAfterFailure(true);  // like a device whose tool exits after the error
    device_.startCapture();
    device_.playFrames(3);
    device_.failWith(PallexCaptureDeviceErrorReadFailed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.closed() == 1; }, 10000));
    device_.stopCapture();  // its deviceDidStop would end the capture a second time: it is held back
    waitForClose(delegate_, device_);
    std::vector<Event> expected = startThenFrames(0, 3);
    expected.push_back({Event::Failure, 2, true});
    EXPECT_EQ(delegate_.events, expected);

    delegate_.events.clear();
    device_.setStopsAfterFailure(false);
    device_.startCapture();
    device_.playFrames(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return device_.framesRead() == 5; }, 10000));
    device_.stopCapture();
    waitForClose(delegate_, device_);
    expected = startThenFrames(3, 2);
    expected.push_back({Event::Stop, 0, true});
    EXPECT_EQ(delegate_.events, expected);
}

// A driver that breaks the contract: reports from threads of its own, at the wrong moments.
class CarelessDevice final : public PallexCaptureDevice {
public:
    CarelessDevice() : PallexCaptureDevice(QStringLiteral("Careless"), QStringLiteral("1234:5678")) {}
    std::int64_t dataLinkType() const override { return 195; }
    void startCapture() override { events().beginRun(); }
    void stopCapture() override {}
    DeviceEventRelay& relay() { return events(); }
    static PallexPacket::Ptr frame(int index) {
        const std::vector<std::uint8_t> bytes = ScriptedCaptureDevice::frameBytes(index);
        const auto length = static_cast<std::uint32_t>(bytes.size());
        return PallexPacket::initWithHeader({ScriptedCaptureDevice::kFirstSecond + index, 0, length, length},
                                            bytes.data(), "Careless", 195);
    }
};

TEST(DeviceEventRelay, EventsOutsideTheRunAreHeldBack) {
    RecordingDelegate delegate;
    CarelessDevice device;
    device.setDelegate(&delegate);
    device.relay().deviceDidStart();  // no run begun: startCapture forgot beginRun
    device.startCapture();
    std::thread([&] {
        device.relay().didCapturePacket(CarelessDevice::frame(0));  // before the start
        device.relay().deviceDidStart();
        device.relay().deviceDidStart();  // twice
        device.relay().didCapturePacket(CarelessDevice::frame(1));
        device.relay().deviceDidStop();
        device.relay().didCapturePacket(CarelessDevice::frame(2));  // after the stop
        device.relay().didTerminateWithError(2);                    // after the stop
        device.relay().deviceDidStop();
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.closed() == 1; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(delegate.events,
              (std::vector<Event>{{Event::Start, 0, true}, {Event::Frame, 1, true}, {Event::Stop, 0, true}}));
    EXPECT_EQ(device.droppedFrames(), 2u);
}

TEST(DeviceEventRelay, FramesOverThePendingLimitAreDroppedAndCounted) {
    RecordingDelegate delegate;
    CarelessDevice device;
    device.setDelegate(&delegate);
    device.relay().setPendingByteLimit(4096);
    device.startCapture();
    // The main thread does not turn while the frames arrive: they wait in the relay, up to its limit.
    std::thread([&] {
        device.relay().deviceDidStart();
        for (int i = 0; i < 200; ++i) device.relay().didCapturePacket(CarelessDevice::frame(i));
        device.relay().deviceDidStop();
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.closed() == 1; }, 10000));
    const std::uint64_t dropped = device.droppedFrames();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(delegate.events.size() - 2 + dropped, 200u);
    EXPECT_EQ(delegate.events.back().kind, Event::Stop);  // the close is never dropped
}

TEST(DeviceEventRelay, NothingReachesADelegateOrDeviceThatHasGone) {
    auto delegate = std::make_unique<RecordingDelegate>();
    auto device = std::make_unique<CarelessDevice>();
    device->setDelegate(delegate.get());
    device->startCapture();
    device->relay().deviceDidStart();
    delegate.reset();  // the events are still waiting for the main thread
    EXPECT_EQ(device->delegate(), nullptr);
    QTest::qWait(20);  // under the address sanitizer a late call would be a use after free

    RecordingDelegate second;
    device->setDelegate(&second);
    device->startCapture();
    device->relay().deviceDidStart();
    device->relay().didCapturePacket(CarelessDevice::frame(0));
    device.reset();
    QTest::qWait(20);
    EXPECT_TRUE(second.events.empty());
}

TEST(DeviceEventRelay, ADelegateCallThatDestroysTheDeviceEndsTheDelivery) {
    struct Releasing final : PallexCaptureDeviceDelegate {
        std::unique_ptr<CarelessDevice> device;
        int calls = 0;
        void deviceDidStart(PallexCaptureDevice&) override {
            ++calls;
            device.reset();  // the last owner lets go in the middle of a batch
        }
        void didCapturePacket(PallexCaptureDevice&, PallexPacket::Ptr) override { ++calls; }
        void deviceDidStop(PallexCaptureDevice&) override { ++calls; }
        void didTerminateWithError(PallexCaptureDevice&, std::int64_t) override { ++calls; }
    } releasing;
    releasing.device = std::make_unique<CarelessDevice>();
    CarelessDevice& device = *releasing.device;
    device.setDelegate(&releasing);
    device.startCapture();
    device.relay().deviceDidStart();
    device.relay().didCapturePacket(CarelessDevice::frame(0));
    device.relay().deviceDidStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return releasing.calls > 0; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(releasing.calls, 1);
}

}  // namespace
}  // namespace pallex::test
