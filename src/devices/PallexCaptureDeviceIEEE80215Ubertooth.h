// The Ubertooth Zero (1D50:6000) and One (1D50:6002) sniffing Bluetooth LE advertising packets on one of the
// channels 37, 38 and 39: vendor control requests configure the unit and start sniffing, and the driver polls
// it for packets, one 64-byte record per request (UbertoothPacketRecord), written with link type 256. The
// device's path is the unit's serial number, or, for a unit without one, its USB port path ("1-1.2").
//
// Threads: startCapture and stopCapture on the main thread; everything else on the capture's own thread
// ("pallex-ubertooth"): finding and opening the unit, the version check, the start requests, the poll loop,
// the stop request and closing. That thread owns the USB objects from first to last, so the handle is never
// closed under a request in progress; each poll waits at most a second, and a stop is seen within it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/UbertoothClock.h"
#include "devices/UsbDeviceIdentification.h"
#include "devices/usb/UsbTransport.h"
#include "platform/NamedThread.h"

namespace pallex {

class UsbDevice;
class UsbDeviceInterface;
class UsbDeviceManager;
class UsbDevicePipe;

class PallexCaptureDeviceIEEE80215Ubertooth final : public PallexCaptureDeviceIEEE80215 {
public:
    static constexpr std::int64_t kVendorId = 0x1D50;
    static constexpr std::int64_t kProductIdZero = 0x6000;
    static constexpr std::int64_t kProductIdOne = 0x6002;
    static constexpr std::int64_t kDataLinkType = 256;  // Bluetooth LE link layer with pseudo-header
    static constexpr const char* kInterfaceName = "Ubertooth";
    // Firmware whose interface version is this or older lacks the requests the driver makes.
    static constexpr std::uint16_t kNewestUnsupportedVersion = 0x0101;
    // A poll that stalls is sent again at once, this many attempts in all, before the round is given up.
    static constexpr int kPollAttempts = 3;
    static constexpr std::chrono::microseconds kPollInterval{500};
    // The serial number is read and compared at most this long (the device manager keys longer ones by port).
    static constexpr int kSerialLength = static_cast<int>(UsbDeviceIdentification::kUbertoothSerialLength);

    // Vendor requests (request type 0x40 out, 0xC0 in; index 0).
    enum Request : std::uint8_t {
        RequestSetChannel = 12,
        RequestStop = 21,
        RequestSetModulation = 23,
        RequestBtleSniffing = 42,
        RequestPoll = 49,
        RequestJamMode = 59,
    };

    using TransportFactory = std::function<std::unique_ptr<UsbTransport>()>;

    // productId tells the Zero from the One.
    PallexCaptureDeviceIEEE80215Ubertooth(QString name, QString path, std::int64_t productId = kProductIdOne);
    // Main thread: stops the capture thread and waits for it.
    ~PallexCaptureDeviceIEEE80215Ubertooth() override;

    std::vector<std::uint64_t> supportedChannels() const override { return {37, 38, 39}; }
    std::int64_t protocol() const override { return PallexDeviceProtocolBluetoothLE; }
    std::int64_t dataLinkType() const override { return kDataLinkType; }

    void startCapture() override;
    void stopCapture() override;

    // Each capture makes its transport afresh with this (libusb unless a test says otherwise). Main thread,
    // before startCapture.
    void setTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }

    // The frequency in MHz the unit listens on for an advertising channel (anything but 37 and 38: 39's).
    static std::uint16_t frequencyForChannel(std::uint64_t channel);

private:
    void run(std::stop_token stop);  // capture thread, all below too
    // The device error code when the unit cannot be found, opened or started; 0 when it is sniffing.
    std::int64_t open();
    void poll(std::stop_token stop);
    void deliver(std::span<const std::uint8_t> bytes);
    bool request(std::uint8_t request, std::uint16_t value);
    void close();

    TransportFactory transportFactory_;
    std::unique_ptr<NamedThread> loop_;
    // Capture thread only, from open to close.
    std::unique_ptr<UsbTransport> transport_;
    std::unique_ptr<UsbDeviceManager> manager_;
    std::unique_ptr<UsbDevice> device_;
    std::unique_ptr<UsbDeviceInterface> interface_;
    std::unique_ptr<UsbDevicePipe> control_;
    UbertoothClock clock_;
};

}  // namespace pallex
