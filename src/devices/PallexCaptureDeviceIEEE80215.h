// The common class of the IEEE 802.15.4 (Zigbee) and Bluetooth LE capture devices: USB ids, the channel to
// capture on, and the protocol they capture. Threads as for PallexCaptureDevice; the channel is set on the
// main thread before startCapture and read by the driver from then on.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/InterfaceName.h"
#include "devices/PallexCaptureDevice.h"

namespace pallex {

enum PallexDeviceProtocol : std::int64_t {
    PallexDeviceProtocolBluetoothLE = 0,
    PallexDeviceProtocolZigbee = 1,
};

class PallexCaptureDeviceIEEE80215 : public PallexCaptureDevice {
public:
    // initWithName:path:vendorId:productId:
    PallexCaptureDeviceIEEE80215(QString name, QString path, std::int64_t vendorId, std::int64_t productId);

    // The channel numbers the controller offers: 802.15.4 channels 11 to 26, or the Bluetooth LE advertising
    // channels 37, 38 and 39.
    virtual std::vector<std::uint64_t> supportedChannels() const = 0;
    // One of PallexDeviceProtocol.
    virtual std::int64_t protocol() const = 0;

    std::int64_t vendorId() const { return vendorId_; }
    std::int64_t productId() const { return productId_; }
    std::uint64_t channel() const { return channel_.load(); }
    void setChannel(std::uint64_t channel) { channel_ = channel; }

    // "Bluetooth LE", "Zigbee", or "Unknown".
    static QString nameForProtocol(std::int64_t protocol);
    // The name of the protocol's image resource ("ble", "zigbee"); none for an unknown protocol. The tray
    // loads the image.
    static std::optional<QString> iconForProtocol(std::int64_t protocol);

protected:
    // When a frame arrived, as a time of day.
    struct FrameTime {
        std::int64_t seconds = 0;
        std::int32_t microseconds = 0;
    };
    // The host's clock now: for radios whose frames carry no time of their own that could be trusted.
    static FrameTime now();
    // Capture thread: one whole frame to the delegate, with the device's link type.
    void deliverFrame(std::span<const std::uint8_t> frame, const InterfaceName& interface, FrameTime at);

private:
    const std::int64_t vendorId_;
    const std::int64_t productId_;
    std::atomic<std::uint64_t> channel_{0};
};

}  // namespace pallex
