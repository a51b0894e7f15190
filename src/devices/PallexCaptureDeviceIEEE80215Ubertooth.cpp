// The Ubertooth driver: main thread for start and stop, the capture thread for all USB work (see the header).
#include "devices/PallexCaptureDeviceIEEE80215Ubertooth.h"

#include <libusb.h>

#include <array>
#include <thread>

#include "devices/CaptureDeviceError.h"
#include "devices/DeviceEventRelay.h"
#include "devices/UbertoothPacketRecord.h"
#include "devices/usb/UsbDevice.h"
#include "devices/usb/UsbDeviceInterface.h"
#include "devices/usb/UsbDeviceManager.h"
#include "devices/usb/UsbDevicePipe.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// Runs one Bluetooth LE capture from start to finish on a thread of its own. startCapture launches
// run, which opens the unit and then loops in poll until a stop is requested or a transfer fails;
// complete records go through deliver, which timestamps them and hands them on. open builds a
// chain of USB objects, each resting on the one before, and close takes it down in reverse after
// asking the unit to stop. A run ends with either didTerminateWithError or deviceDidStop, not
// both.
constexpr std::uint8_t kHostToDevice = 0x40;  // vendor request, device recipient
constexpr std::uint8_t kDeviceToHost = 0xC0;
constexpr std::uint16_t kModulationBluetoothLowEnergy = 1;
constexpr std::uint16_t kJamNone = 0;

// The high byte is the major part and the low byte the minor, both printed in hex: 0x0102 is shown
// as 1.02.
unsigned major(std::uint16_t version) { return version >> 8; }
unsigned minor(std::uint16_t version) { return version & 0xFF; }

}  // namespace

PallexCaptureDeviceIEEE80215Ubertooth::PallexCaptureDeviceIEEE80215Ubertooth(QString name, QString path,
                                                                             std::int64_t productId)
    : PallexCaptureDeviceIEEE80215(std::move(name), std::move(path), kVendorId, productId),
      transportFactory_(makeLibusbTransport) {}

// The join has to happen here: members are destroyed in reverse order of declaration, so the USB
// objects would otherwise go before loop_, while its thread could still be using them.
PallexCaptureDeviceIEEE80215Ubertooth::~PallexCaptureDeviceIEEE80215Ubertooth() {
    stopCapture();
    loop_.reset();  // joins
}

std::uint16_t PallexCaptureDeviceIEEE80215Ubertooth::frequencyForChannel(std::uint64_t channel) {
    switch (channel) {
        case 37: return 2402;
        case 38: return 2426;
        default: return 2480;
    }
}

void PallexCaptureDeviceIEEE80215Ubertooth::startCapture() {
    // A previous capture's thread has been told to stop; it ends within one poll.
    stopCapture();
    // Blocks until the old thread has ended, because both runs would share clock_ and the USB
    // members.
    loop_.reset();
    events().beginRun();
    loop_ = std::make_unique<NamedThread>("pallex-ubertooth", [this](std::stop_token stop) { run(stop); });
}

void PallexCaptureDeviceIEEE80215Ubertooth::stopCapture() {
    // Only asks; the thread closes the unit and reports later. A stop requested while open is
    // still working is noticed in poll, so a successful open still reports a start and then a
    // stop.
    if (loop_) loop_->requestStop();
}

void PallexCaptureDeviceIEEE80215Ubertooth::run(std::stop_token stop) {
    clock_.reset();
    if (const std::int64_t failure = open(); failure != 0) {
        // open can fail with only part of the chain built; close copes with the members that are
        // still null.
        close();
        events().didTerminateWithError(failure);
        return;
    }
    events().deviceDidStart();
    poll(stop);
}

std::int64_t PallexCaptureDeviceIEEE80215Ubertooth::open() {
    transport_ = transportFactory_();
    manager_ = std::make_unique<UsbDeviceManager>(*transport_);
    if (!manager_->open()) {
        logFormat("%s: USB access is not available (%s)", qPrintable(name()), libusb_error_name(transport_->status()));
        return PallexCaptureDeviceErrorReadFailed;
    }
    auto found = manager_->deviceListWithVendorId(vendorId(), productId());
    if (found) {
        // The serial number can only be read from an opened unit, so candidates are opened in turn
        // and one that will not open is passed over. Those that do not match are released with the
        // list when open returns.
        for (std::unique_ptr<UsbDevice>& candidate : *found) {
            if (!candidate->open()) continue;
            const std::optional<QString> serial = candidate->serialNumber(kSerialLength);
            // A unit without a readable serial number is known by the port it sits on.
            if ((serial && !serial->isEmpty() && *serial == path()) || candidate->path() == path()) {
                device_ = std::move(candidate);
                break;
            }
        }
    }
    if (!device_) {
        logFormat("%s: no unit %s is attached", qPrintable(name()), qPrintable(path()));
        return PallexCaptureDeviceErrorReadFailed;
    }
    auto interfaces = device_->interfaceList();
    if (interfaces) {
        for (std::unique_ptr<UsbDeviceInterface>& candidate : *interfaces) {
            // If no interface has number 0, interface_ stays null and the next check ends the
            // start.
            if (candidate->number() == 0) interface_ = std::move(candidate);
        }
    }
    if (!interface_ || !interface_->open()) {
        logFormat("%s (USB %s): claiming interface 0 failed (%s)", qPrintable(name()), qPrintable(device_->path()),
                  libusb_error_name(device_->lastError()));
        interface_.reset();
        return PallexCaptureDeviceErrorReadFailed;
    }
    // From here on a failure makes close send RequestStop, since control_ is set; that includes
    // the version refusal below.
    control_ = std::make_unique<UsbDevicePipe>(UsbDevicePipe::controlPipe(*interface_));
    const std::uint16_t version = device_->deviceRelease();
    if (version <= kNewestUnsupportedVersion) {
        logFormat("Ubertooth API version %X.%02X found, Pallex 2 requires %X.%02X", major(version), minor(version),
                  major(kNewestUnsupportedVersion + 1), minor(kNewestUnsupportedVersion + 1));
        logLine("Please update to latest released firmware.");
        return PallexCaptureDeviceErrorUnsupported;
    }
    logFormat("Ubertooth API version %X.%02X.", major(version), minor(version));
    // Sniffing comes last so that the unit is fully configured when packets begin. channel() is
    // read once per capture, here: 38 becomes 2426. The first step that fails ends the start.
    const struct {
        std::uint8_t request;
        std::uint16_t value;
        const char* what;
    } steps[] = {
        {RequestJamMode, kJamNone, "turning jamming off"},
        {RequestSetModulation, kModulationBluetoothLowEnergy, "selecting Bluetooth LE"},
        {RequestSetChannel, frequencyForChannel(channel()), "setting the channel"},
        {RequestBtleSniffing, 0, "starting to sniff"},
    };
    for (const auto& step : steps) {
        if (!request(step.request, step.value)) {
            logFormat("%s (USB %s): %s failed (%s)", qPrintable(name()), qPrintable(device_->path()), step.what,
                      libusb_error_name(control_->lastError()));
            return PallexCaptureDeviceErrorReadFailed;
        }
    }
    return 0;
}

// Sends a request that carries no data, only value. After false the reason is in
// control_->lastError(); control_ must not be null.
bool PallexCaptureDeviceIEEE80215Ubertooth::request(std::uint8_t request, std::uint16_t value) {
    UsbDeviceRequest r{kHostToDevice, request, value, 0, 0, nullptr, 0};
    return control_->controlRequest(r);
}

void PallexCaptureDeviceIEEE80215Ubertooth::poll(std::stop_token stop) {
    std::array<std::uint8_t, UbertoothPacketRecord::kLength> buffer{};
    std::uint64_t stalledRounds = 0;
    while (!stop.stop_requested()) {
        int result = 0;
        for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
            UsbDeviceRequest r{kDeviceToHost, RequestPoll, 0, 0, static_cast<std::uint16_t>(buffer.size()),
                               buffer.data(), 0};
            // Folds both outcomes into one number: bytes transferred if zero or more, a libusb
            // error code if negative.
            result = control_->controlRequest(r) ? static_cast<int>(r.transferred) : control_->lastError();
            // Only a stall is repeated at once. After the loop, result is still LIBUSB_ERROR_PIPE
            // only if all the attempts stalled.
            if (result != LIBUSB_ERROR_PIPE) break;
        }
        // Must come before the general error branch: LIBUSB_ERROR_PIPE is negative too and would
        // end the capture there.
        if (result == LIBUSB_ERROR_PIPE) {
            // The firmware stalls a poll now and then while it is busy; the next round usually answers.
            ++stalledRounds;
        } else if (result < 0) {
            logFormat("%s (USB %s): polling for packets failed (%s)", qPrintable(name()),
                      qPrintable(device_->path()), libusb_error_name(result));
            // After the log line, which still needs device_, and before the report, so the unit is
            // already released when the error is handled.
            close();
            events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
            return;
        } else if (static_cast<std::size_t>(result) == buffer.size()) {
            // Only a full record gets here; an empty or short answer is ignored and the next round
            // reuses the buffer.
            deliver(buffer);
        }
        // Applies after a packet as well, so there are at most 2000 rounds a second.
        std::this_thread::sleep_for(kPollInterval);
    }
    if (stalledRounds > 0) {
        logFormat("%s: %llu polls stalled %d times in a row and were skipped", qPrintable(name()),
                  static_cast<unsigned long long>(stalledRounds), kPollAttempts);
    }
    close();
    events().deviceDidStop();
}

void PallexCaptureDeviceIEEE80215Ubertooth::deliver(std::span<const std::uint8_t> bytes) {
    const std::optional<UbertoothPacketRecord> packet = UbertoothPacketRecord::initWithBytes(bytes);
    if (!packet) return;
    // Relates the packet's own clock to the host's time on receipt. clock_ carries state from
    // packet to packet, so run resets it for each capture.
    const UbertoothClock::Timestamp at = clock_.timestampFor(packet->clock(), std::chrono::system_clock::now());
    static const InterfaceName interfaceName(kInterfaceName);
    deliverFrame(packet->record(), interfaceName, {at.seconds, at.microseconds});
}

// Capture thread, after its last request: nothing else uses the handle any more.
void PallexCaptureDeviceIEEE80215Ubertooth::close() {
    // A unit that has gone cannot be told to stop (the request fails at once); it stops by itself.
    if (control_) request(RequestStop, 0);
    // Each object was obtained from the one released after it, so this order keeps the lower
    // layers alive until their users are gone.
    control_.reset();
    interface_.reset();  // releases interface 0
    device_.reset();
    manager_.reset();
    transport_.reset();
}

}  // namespace pallex
