// Carries a capture device's events to its delegate on the main thread, in the order they happened, and holds
// every driver to the device contract (PallexCaptureDevice.h) in one place: one run at a time, deviceDidStart
// once, frames only between the start and the close, exactly one closing event, nothing after it.
//
// Threads: beginRun on the main thread (a driver's startCapture); the four reports from any thread (read
// loops, transfer callbacks, the main thread); delivery on the main thread, in batches. The relay is owned by
// its device and goes with it (main thread); what was not delivered by then is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/PallexPacket.h"

namespace pallex {

class PallexCaptureDevice;

class DeviceEventRelay {
public:
    // Frames waiting for the main thread may hold at most this many bytes; beyond it they are dropped and
    // counted (a main thread that falls this far behind would otherwise grow memory without bound).
    static constexpr std::uint64_t kDefaultPendingByteLimit = 64ull * 1024 * 1024;

    explicit DeviceEventRelay(PallexCaptureDevice& device);
    ~DeviceEventRelay();
    DeviceEventRelay(const DeviceEventRelay&) = delete;
    DeviceEventRelay& operator=(const DeviceEventRelay&) = delete;

    // Main thread, first thing in startCapture: a new run begins; reports outside a run are dropped.
    void beginRun();

    // Any thread. Each is accepted only where the contract allows it, else dropped with a log line (frames
    // are counted instead).
    void deviceDidStart();
    void didCapturePacket(PallexPacket::Ptr packet);
    void deviceDidStop();
    void didTerminateWithError(std::int64_t code);

    // Frames of the current run dropped: outside the run, or over the pending limit. Any thread.
    std::uint64_t droppedFrames() const;
    void setPendingByteLimit(std::uint64_t bytes);

private:
    struct State;
    struct Event;
    static void post(const std::shared_ptr<State>& state, Event event);
    static void deliver(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace pallex
