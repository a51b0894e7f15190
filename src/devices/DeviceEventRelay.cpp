// Device events to the main thread: a queue per device, drained on the main thread in batches so that one
// post carries many frames. Reports on any thread; delivery on the main thread.
#include "devices/DeviceEventRelay.h"

#include <deque>
#include <mutex>

#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDevice.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// Events delivered per turn of the main loop: the rest wait for the next turn, so a burst of frames never
// keeps the user interface from drawing.
constexpr int kBatch = 512;

std::uint64_t pendingCost(const PallexPacket& packet) {
    return packet.dataLength() + sizeof(PallexPacket);
}

}  // namespace

struct DeviceEventRelay::Event {
    enum class Kind { Start, Packet, Stop, Failure };
    Kind kind = Kind::Start;
    PallexPacket::Ptr packet;
    std::int64_t code = 0;
};

struct DeviceEventRelay::State {
    enum class Phase { Idle, Starting, Capturing, Closed };

    explicit State(PallexCaptureDevice& owner) : device(&owner), deviceName(owner.name().toStdString()) {}

    mutable std::mutex mutex;
    PallexCaptureDevice* device;  // null once the device has gone
    const std::string deviceName;
    Phase phase = Phase::Idle;
    std::deque<Event> pending;
    std::uint64_t pendingBytes = 0;
    std::uint64_t pendingByteLimit = kDefaultPendingByteLimit;
    std::uint64_t dropped = 0;
    bool deliveryPosted = false;
};

DeviceEventRelay::DeviceEventRelay(PallexCaptureDevice& device) : state_(std::make_shared<State>(device)) {}

DeviceEventRelay::~DeviceEventRelay() {
    std::deque<Event> undelivered;
    std::lock_guard lock(state_->mutex);
    state_->device = nullptr;
    undelivered.swap(state_->pending);
}

void DeviceEventRelay::beginRun() {
    std::lock_guard lock(state_->mutex);
    state_->phase = State::Phase::Starting;
    state_->dropped = 0;
}

void DeviceEventRelay::deviceDidStart() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->phase != State::Phase::Starting) {
            logFormat("%s: start reported outside a starting capture; ignored", state_->deviceName.c_str());
            return;
        }
        state_->phase = State::Phase::Capturing;
    }
    post(state_, Event{Event::Kind::Start, nullptr, 0});
}

void DeviceEventRelay::didCapturePacket(PallexPacket::Ptr packet) {
    if (!packet) return;
    const std::uint64_t cost = pendingCost(*packet);
    {
        std::lock_guard lock(state_->mutex);
        // A frame before the start would reach the controller before its file exists, one after the close
        // after the capture was finalized: both are lost either way, so they are counted here.
        if (state_->phase != State::Phase::Capturing ||
            state_->pendingBytes + cost > state_->pendingByteLimit) {
            ++state_->dropped;
            return;
        }
        state_->pendingBytes += cost;
    }
    post(state_, Event{Event::Kind::Packet, std::move(packet), 0});
}

void DeviceEventRelay::deviceDidStop() {
    {
        std::lock_guard lock(state_->mutex);
        // After a failure the run is closed already: a stop that follows it (a tool that exits, a stick
        // stopped after its error) would end the capture a second time.
        if (state_->phase != State::Phase::Starting && state_->phase != State::Phase::Capturing) return;
        state_->phase = State::Phase::Closed;
        if (state_->dropped > 0) {
            logFormat("%s: %llu frames dropped", state_->deviceName.c_str(),
                      static_cast<unsigned long long>(state_->dropped));
        }
    }
    post(state_, Event{Event::Kind::Stop, nullptr, 0});
}

void DeviceEventRelay::didTerminateWithError(std::int64_t code) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->phase != State::Phase::Starting && state_->phase != State::Phase::Capturing) {
            logFormat("%s: %s reported after the capture had ended; ignored", state_->deviceName.c_str(),
                      qPrintable(nameForDeviceError(code)));
            return;
        }
        state_->phase = State::Phase::Closed;
    }
    post(state_, Event{Event::Kind::Failure, nullptr, code});
}

std::uint64_t DeviceEventRelay::droppedFrames() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

void DeviceEventRelay::setPendingByteLimit(std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->pendingByteLimit = bytes;
}

// Any thread.
void DeviceEventRelay::post(const std::shared_ptr<State>& state, Event event) {
    {
        std::lock_guard lock(state->mutex);
        if (state->device == nullptr) return;
        state->pending.push_back(std::move(event));
        if (state->deliveryPosted) return;
        state->deliveryPosted = true;
    }
    dispatchMain([state] { deliver(state); });
}

// Main thread. The delegate is looked up for each event: one set or cleared meanwhile is respected, and a
// delegate call that destroys the device (the last owner letting go) ends the batch.
void DeviceEventRelay::deliver(const std::shared_ptr<State>& state) {
    for (int delivered = 0;; ++delivered) {
        Event event;
        PallexCaptureDevice* device = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (state->device == nullptr || state->pending.empty()) {
                state->deliveryPosted = false;
                return;
            }
            if (delivered == kBatch) break;  // still posted: the rest follows on the next turn
            event = std::move(state->pending.front());
            state->pending.pop_front();
            if (event.packet) state->pendingBytes -= pendingCost(*event.packet);
            device = state->device;
        }
        PallexCaptureDeviceDelegate* delegate = device->delegate();
        if (delegate == nullptr) continue;
        switch (event.kind) {
            case Event::Kind::Start:
                delegate->deviceDidStart(*device);
                break;
            case Event::Kind::Packet:
                delegate->didCapturePacket(*device, std::move(event.packet));
                break;
            case Event::Kind::Stop:
                delegate->deviceDidStop(*device);
                break;
            case Event::Kind::Failure:
                delegate->didTerminateWithError(*device, event.code);
                break;
        }
    }
    dispatchMain([state] { deliver(state); });
}

}  // namespace pallex
