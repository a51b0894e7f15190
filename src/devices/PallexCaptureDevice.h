// The capture device model: one object per attached capture unit (a sniffer dongle, a Zigbee stick, an
// Ubertooth, a WiFi Coconut, a phone, an Onsite adapter), and the delegate that receives its events.
//
// Threads — the contract every driver follows:
//   - startCapture, stopCapture, setDelegate and the destructor run on the main thread. startCapture returns
//     quickly: the start may finish on another thread. stopCapture may be called at any time after
//     startCapture and only asks the read loop to end; it never waits for it.
//   - initialize runs on the device manager's worker thread, before the device is offered for capture.
//   - A driver's read loop runs on its own named thread (never the main thread, never the shared pool, which
//     it would block). It reports through events() (DeviceEventRelay) from that thread or any other.
//   - Every delegate call arrives on the main thread, in the order the events happened: deviceDidStart once
//     per successful start, then the frames, then exactly one closing event, deviceDidStop (stopped) or
//     didTerminateWithError (failed, before or after frames; it brings no deviceDidStop). deviceDidStop comes
//     after the last frame: when it arrives, every frame of the run has been handed over. The relay enforces
//     all of this, so a driver cannot break it; a driver's startCapture calls events().beginRun() first.
//   - Transport objects a read loop uses (USB handles, pipes, stream readers) are released only once the loop
//     has ended, or been unblocked by closing the transport, never while a read on them is in progress.
//
// Abstract operations are pure virtual: a device class that misses one does not compile.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/PallexPacket.h"
#include "platform/Result.h"

namespace pallex {

class DeviceEventRelay;
class PallexCaptureDevice;

// The receiver of a device's events. Main thread, all four.
class PallexCaptureDeviceDelegate {
public:
    virtual ~PallexCaptureDeviceDelegate() = default;

    // Frames are about to flow.
    virtual void deviceDidStart(PallexCaptureDevice& device) = 0;
    // One captured frame, handed over (the device keeps nothing of it).
    virtual void didCapturePacket(PallexCaptureDevice& device, PallexPacket::Ptr packet) = 0;
    // The capture ended because it was stopped; every frame has been delivered before this.
    virtual void deviceDidStop(PallexCaptureDevice& device) = 0;
    // The capture failed to start or broke off; code is one of PallexCaptureDeviceError or any other value.
    virtual void didTerminateWithError(PallexCaptureDevice& device, std::int64_t code) = 0;

protected:
    PallexCaptureDeviceDelegate() = default;
    // A copy is another receiver with a lifetime of its own.
    PallexCaptureDeviceDelegate(const PallexCaptureDeviceDelegate&) {}
    PallexCaptureDeviceDelegate& operator=(const PallexCaptureDeviceDelegate&) { return *this; }

private:
    friend class PallexCaptureDevice;
    // Devices hold their delegate weakly through this: it expires when the delegate goes.
    std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);
};

class PallexCaptureDevice {
public:
    // initWithName:path:. name is the display name; path the key of the physical unit (a USB serial number,
    // "%04X:%04X" vendor and product ids, a fixed key, or a serial device's path).
    PallexCaptureDevice(QString name, QString path);
    // Main thread. Events not yet delivered are dropped. A driver stops and joins its read loop in its own
    // destructor, before this one runs.
    virtual ~PallexCaptureDevice();
    PallexCaptureDevice(const PallexCaptureDevice&) = delete;
    PallexCaptureDevice& operator=(const PallexCaptureDevice&) = delete;

    // libpcap link-layer type (DLT) of the frames; the capture file is created with it.
    virtual std::int64_t dataLinkType() const = 0;
    // Device manager's worker thread, once after creation; the base has nothing to prepare. A failure leaves
    // the device not ready, and its message is the reason the manager reports.
    virtual Result<void> initialize();
    // Main thread; see the contract above.
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;

    // False at creation; set by the device manager once initialize has succeeded. Any thread.
    bool isReady() const { return isReady_.load(); }
    void setReady(bool ready) { isReady_ = ready; }
    // Main thread. Not owned: null once the delegate has gone.
    PallexCaptureDeviceDelegate* delegate() const;
    void setDelegate(PallexCaptureDeviceDelegate* delegate);
    const QString& name() const { return name_; }
    const QString& path() const { return path_; }

    // Main thread: frames of the current run that could not be delivered (the main thread fell too far
    // behind), so the controller can count them with its own.
    std::uint64_t droppedFrames() const;

protected:
    // Where a driver reports its events, from any thread.
    DeviceEventRelay& events() { return *events_; }

private:
    const QString name_;
    const QString path_;
    std::atomic<bool> isReady_{false};
    PallexCaptureDeviceDelegate* delegate_ = nullptr;
    std::weak_ptr<const bool> delegateLifetime_;
    std::unique_ptr<DeviceEventRelay> events_;
};

}  // namespace pallex
