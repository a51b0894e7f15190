// The USB driver shared by TI's two sniffer dongles (CC2531: 802.15.4, CC2540: Bluetooth LE advertising):
// vendor requests on the default control pipe configure and start the radio, and each received frame arrives
// as one transfer on the bulk-in pipe. Subclasses fix the ids, channels and link type, and parse a transfer.
//
// Threads: startCapture and stopCapture on the main thread; everything else on the capture's own thread
// ("pallex-cc2531" / "pallex-cc2540"): finding and opening the dongle, the start requests, the read loop, the
// stop requests and closing the device. That thread owns the USB objects from first to last, so the handle is
// never closed under a transfer in progress; reads wait at most kReadTimeout, and a stop is seen within it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/usb/UsbTransport.h"
#include "platform/NamedThread.h"

namespace pallex {

class UsbDevice;
class UsbDeviceInterface;
class UsbDeviceManager;
class UsbDevicePipe;

class PallexCaptureDeviceIEEE80215CC25XX : public PallexCaptureDeviceIEEE80215 {
public:
    static constexpr std::int64_t kVendorId = 0x0451;
    // One transfer carries one frame; the firmware never sends more.
    static constexpr std::size_t kTransferCapacity = 256;
    static constexpr std::chrono::milliseconds kReadTimeout{200};
    // The radio reaches capture mode within a few polls; a dongle that has not after these never will.
    static constexpr int kModePolls = 50;
    static constexpr std::chrono::milliseconds kModePollInterval{20};

    using TransportFactory = std::function<std::unique_ptr<UsbTransport>()>;

    // Main thread: stops the capture thread and waits for it.
    ~PallexCaptureDeviceIEEE80215CC25XX() override;

    void startCapture() override;
    void stopCapture() override;

    // Each capture makes its transport afresh with this (libusb unless a test says otherwise). Main thread,
    // before startCapture.
    void setTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }

protected:
    PallexCaptureDeviceIEEE80215CC25XX(QString name, QString path, std::int64_t productId);

    // Capture thread: one bulk transfer (at most kTransferCapacity bytes); frames go out through events().
    virtual void didCapturePacket(std::span<const std::uint8_t> transfer) = 0;
    // Capture thread, before the first transfer of each capture.
    virtual void beginCapture() {}
    // For the thread's name and the log: "CC2531", "CC2540".
    virtual const char* interfaceName() const = 0;
    // Main thread: ends the capture thread and waits for it. Each concrete class calls it in its destructor,
    // while the thread may still call into it.
    void stopAndWait();

private:
    void run(std::stop_token stop);  // capture thread, all below too
    bool open();
    bool start(std::uint8_t channel, std::stop_token stop);
    bool stop();
    void close();
    bool request(std::uint8_t requestType, std::uint8_t request, std::uint16_t index,
                 std::span<std::uint8_t> data = {});

    TransportFactory transportFactory_;
    std::unique_ptr<NamedThread> loop_;
    // Capture thread only, from open to close.
    std::unique_ptr<UsbTransport> transport_;
    std::unique_ptr<UsbDeviceManager> manager_;
    std::unique_ptr<UsbDevice> device_;
    std::unique_ptr<UsbDeviceInterface> interface_;
    std::unique_ptr<UsbDevicePipe> control_;
    std::unique_ptr<UsbDevicePipe> bulk_;
    const char* failedStep_ = "";
};

}  // namespace pallex
