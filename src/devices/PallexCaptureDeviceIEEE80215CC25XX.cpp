// The TI sniffer dongles' shared USB driver: main thread for start and stop, the capture thread for all USB
// work (see the header).
#include "devices/PallexCaptureDeviceIEEE80215CC25XX.h"

#include <libusb.h>

#include <array>
#include <cctype>
#include <string>
#include <thread>

#include "devices/CaptureDeviceError.h"
#include "devices/DeviceEventRelay.h"
#include "devices/usb/UsbDevice.h"
#include "devices/usb/UsbDeviceInterface.h"
#include "devices/usb/UsbDeviceManager.h"
#include "devices/usb/UsbDevicePipe.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// Runs one capture from a USB sniffer dongle on a thread of its own. startCapture ends any earlier
// run and starts a thread in run(), which builds the transport, takes a matching unit, opens it,
// sends the start requests and hands each completed bulk transfer to the subclass. The USB objects
// are made and destroyed on that thread. Each way out of run() goes through close() first and then
// reports one final event, so the device is already released when the event goes out. failedStep_
// carries the name of the current step to the log.
constexpr std::uint8_t kHostToDevice = 0x40;  // vendor request, device recipient
constexpr std::uint8_t kDeviceToHost = 0xC0;
// Equal to kDeviceToHost in value only: this goes in the request field, that in the request type.
constexpr std::uint8_t kQuery = 0xC0;
constexpr std::uint8_t kSetMode = 0xC5;
constexpr std::uint8_t kGetMode = 0xC6;
constexpr std::uint8_t kPrepare = 0xC9;
constexpr std::uint8_t kSetChannel = 0xD2;
constexpr std::uint8_t kStart = 0xD0;
constexpr std::uint8_t kStop = 0xD1;
// Sent in the index field of kSetMode, and compared with the single byte that kGetMode returns.
constexpr std::uint16_t kCaptureMode = 4;
constexpr std::uint16_t kIdleMode = 0;

}  // namespace

PallexCaptureDeviceIEEE80215CC25XX::PallexCaptureDeviceIEEE80215CC25XX(QString name, QString path,
                                                                       std::int64_t productId)
    : PallexCaptureDeviceIEEE80215(std::move(name), std::move(path), kVendorId, productId),
      transportFactory_(makeLibusbTransport) {}

PallexCaptureDeviceIEEE80215CC25XX::~PallexCaptureDeviceIEEE80215CC25XX() { stopAndWait(); }

// Blocks until run() has returned, then drops the thread object, so a second call does nothing.
// The concrete class's destructor has to call it first: run() makes virtual calls into that class,
// and by the time the destructor here runs, that part of the object is gone.
void PallexCaptureDeviceIEEE80215CC25XX::stopAndWait() {
    stopCapture();
    if (loop_) loop_->join();
    loop_.reset();
}

void PallexCaptureDeviceIEEE80215CC25XX::startCapture() {
    // A previous capture's thread has been told to stop; it ends within one read time-out.
    stopAndWait();
    // Comes after the join, so the old thread has sent its last event before the new run begins.
    events().beginRun();
    std::string threadName = "pallex-";
    for (const char* c = interfaceName(); *c != 0; ++c) threadName += static_cast<char>(std::tolower(*c));
    loop_ = std::make_unique<NamedThread>(threadName, [this](std::stop_token stop) { run(stop); });
}

// Sets the stop flag and returns without waiting; run() looks at it between reads and between mode
// polls.
void PallexCaptureDeviceIEEE80215CC25XX::stopCapture() {
    if (loop_) loop_->requestStop();
}

void PallexCaptureDeviceIEEE80215CC25XX::run(std::stop_token stop) {
    transport_ = transportFactory_();
    manager_ = std::make_unique<UsbDeviceManager>(*transport_);
    if (!manager_->open()) {
        logFormat("%s: USB access is not available (%s)", qPrintable(name()), libusb_error_name(transport_->status()));
        close();
        events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
        return;
    }
    auto found = manager_->deviceListWithVendorId(vendorId(), productId());
    if (!found || found->empty()) {
        logFormat("%s: no %04llX:%04llX unit is attached", qPrintable(name()),
                  static_cast<unsigned long long>(vendorId()), static_cast<unsigned long long>(productId()));
        close();
        events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
        return;
    }
    // With several matching units attached, the first one listed is used.
    device_ = std::move(found->front());
    const bool opened = open();
    // start() needs both pipes, so it is skipped when open() failed. The channel is read once
    // here; a later setChannel takes effect at the next start.
    if (!opened || !start(static_cast<std::uint8_t>(channel()), stop)) {
        // start() also returns false when a stop cuts its polling short. That is an ordinary stop,
        // so it is reported as one and not as a failure to open.
        if (stop.stop_requested()) {
            close();
            events().deviceDidStop();
            return;
        }
        // The error has to be read before close() destroys the pipe and the device. Until a
        // control pipe exists, the device holds the last error.
        const int error = control_ ? control_->lastError() : device_->lastError();
        logFormat("%s (USB %s): %s failed (%s)", qPrintable(name()), qPrintable(device_->path()), failedStep_,
                  error != 0 ? libusb_error_name(error) : "no answer");
        close();
        events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
        return;
    }
    events().deviceDidStart();
    beginCapture();

    std::array<std::uint8_t, kTransferCapacity> buffer{};
    std::size_t have = 0;  // bytes of a transfer that a time-out cut; the rest comes in the next read
    std::uint64_t overflows = 0;
    while (!stop.stop_requested()) {
        // Reads into the space behind what is already there. If 60 bytes arrive before a time-out
        // and 20 more complete the transfer, the subclass gets all 80 at once.
        const UsbPipeRead got = bulk_->read(std::span(buffer).subspan(have), kReadTimeout);
        if (got.count > 0) have += static_cast<std::size_t>(got.count);
        // A time-out with the buffer full also counts as a whole transfer: going round again would
        // ask for zero bytes with all 256 still waiting.
        if (got.status == 0 || (got.status == LIBUSB_ERROR_TIMEOUT && have == buffer.size())) {
            didCapturePacket(std::span<const std::uint8_t>(buffer.data(), have));
            have = 0;
            continue;
        }
        if (got.status == LIBUSB_ERROR_TIMEOUT) continue;
        if (got.status == LIBUSB_ERROR_OVERFLOW) {
            // More than a frame's worth in one transfer is not a frame; the next transfer starts afresh.
            ++overflows;
            have = 0;
            continue;
        }
        // A read that fails once a stop has been asked for ends the run as a stop, not as a read
        // error.
        if (stop.stop_requested()) break;
        logFormat("%s (USB %s): reading frames failed (%s)", qPrintable(name()), qPrintable(device_->path()),
                  libusb_error_name(got.status));
        close();
        events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
        return;
    }
    if (overflows > 0) {
        logFormat("%s: %llu transfers longer than %zu bytes dropped", qPrintable(name()),
                  static_cast<unsigned long long>(overflows), buffer.size());
    }
    close();
    events().deviceDidStop();
}

// Fills interface_, control_ and bulk_ step by step and names each step in failedStep_ before
// trying it. On failure it leaves what it has opened for the caller's close() to release.
bool PallexCaptureDeviceIEEE80215CC25XX::open() {
    failedStep_ = "opening the device";
    if (!device_->open()) return false;
    // Re-selecting the active configuration, as other systems do, resets the device under libusb and fails
    // while any driver holds an interface: it is set only on a device that has none yet.
    failedStep_ = "setting its configuration";
    if (device_->getConfiguration() == 0 && !device_->setConfiguration(1)) return false;
    failedStep_ = "listing its interfaces";
    auto interfaces = device_->interfaceList();
    if (!interfaces || interfaces->empty()) return false;
    interface_ = std::move(interfaces->front());
    failedStep_ = "claiming its interface";
    if (!interface_->open()) return false;
    failedStep_ = "finding its control and bulk-in pipes";
    auto pipes = interface_->pipeList();
    if (!pipes) return false;
    // The first pipe of each kind wins; later ones are ignored.
    for (const UsbDevicePipe& pipe : *pipes) {
        if (!control_ && pipe.type() == UsbPipeTypeControl) control_ = std::make_unique<UsbDevicePipe>(pipe);
        if (!bulk_ && pipe.type() == UsbPipeTypeBulk && pipe.direction() == UsbPipeDirectionIn) {
            bulk_ = std::make_unique<UsbDevicePipe>(pipe);
        }
    }
    return control_ && bulk_;
}

// The value field is fixed at 0, so parameters travel in the index or in the data. data is sent or
// filled according to the direction bit in requestType. control_ must be set.
bool PallexCaptureDeviceIEEE80215CC25XX::request(std::uint8_t requestType, std::uint8_t request,
                                                 std::uint16_t index, std::span<std::uint8_t> data) {
    UsbDeviceRequest r{requestType, request, 0, index, static_cast<std::uint16_t>(data.size()), data.data(), 0};
    return control_->controlRequest(r);
}

// Brings the radio up in a fixed order: query, clear the pipe, capture mode, prepare, channel,
// start. The first failure ends it with failedStep_ naming the step; undoing the earlier steps is
// left to close().
bool PallexCaptureDeviceIEEE80215CC25XX::start(std::uint8_t channel, std::stop_token stop) {
    std::array<std::uint8_t, 8> identification{};
    failedStep_ = "the query request";
    if (!request(kDeviceToHost, kQuery, 0, identification)) return false;
    failedStep_ = "clearing the bulk pipe";
    if (!bulk_->clear()) return false;
    failedStep_ = "setting capture mode";
    if (!request(kHostToDevice, kSetMode, kCaptureMode)) return false;
    failedStep_ = "waiting for capture mode";
    bool inCaptureMode = false;
    // The first poll goes out at once and the other 49 wait 20 ms each, so giving up takes about a
    // second plus the requests themselves. The stop flag is checked on each round to keep
    // stopAndWait from waiting that long.
    for (int poll = 0; poll < kModePolls && !inCaptureMode; ++poll) {
        if (stop.stop_requested()) return false;
        if (poll > 0) std::this_thread::sleep_for(kModePollInterval);
        std::array<std::uint8_t, 1> mode{};
        if (!request(kDeviceToHost, kGetMode, 0, mode)) return false;
        inCaptureMode = mode[0] == kCaptureMode;
    }
    if (!inCaptureMode) {
        failedStep_ = "waiting for capture mode (the dongle never reached it)";
        return false;
    }
    failedStep_ = "the prepare request";
    if (!request(kHostToDevice, kPrepare, 0)) return false;
    failedStep_ = "setting the channel";
    // The channel setting is sent as two single bytes: for channel 25, 0x19 at index 0 and then
    // 0x00 at index 1.
    std::array<std::uint8_t, 1> channelByte{channel};
    if (!request(kHostToDevice, kSetChannel, 0, channelByte)) return false;
    std::array<std::uint8_t, 1> zero{0};
    if (!request(kHostToDevice, kSetChannel, 1, zero)) return false;
    failedStep_ = "the start request";
    return request(kHostToDevice, kStart, 0);
}

// Without a control pipe, as after a failed open, there is nothing to send to. Idle mode is
// requested only if the stop request went through.
bool PallexCaptureDeviceIEEE80215CC25XX::stop() {
    if (!control_) return false;
    return request(kHostToDevice, kStop, 0) && request(kHostToDevice, kSetMode, kIdleMode);
}

// Capture thread, after its last transfer: nothing else uses the handle any more.
void PallexCaptureDeviceIEEE80215CC25XX::close() {
    // A dongle that has gone cannot be told to stop (the request fails at once); it stops by itself.
    stop();
    // Released in the reverse order of their making. manager_ was built on a reference to
    // *transport_, so the transport has to go last.
    control_.reset();
    bulk_.reset();
    interface_.reset();
    device_.reset();
    manager_.reset();
    transport_.reset();
}

}  // namespace pallex
