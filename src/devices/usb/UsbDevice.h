// One USB device: opened, its configuration read and set, its interfaces listed. Failures are NO, 0, -1 or
// nothing, never a throw or a log line; lastError() keeps libusb's code of the last failure for whoever logs.
// Thread-compatible: the thread that opens the device closes it (a capture's read thread), after the last
// transfer on it has returned.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/usb/UsbTransport.h"

namespace pallex {

class UsbDeviceInterface;

class UsbDevice {
public:
    UsbDevice(UsbTransport& transport, UsbDeviceEntry entry) : transport_(transport), entry_(std::move(entry)) {}
    ~UsbDevice() { close(); }
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // The port path ("1-1.2"), as sysfs names the device.
    const QString& path() const { return entry_.path; }
    std::uint16_t vendorId() const { return entry_.vendorId; }
    std::uint16_t productId() const { return entry_.productId; }
    std::uint16_t deviceRelease() const { return entry_.bcdDevice; }

    // YES at once when already open.
    bool open();
    // Always YES. Interfaces made from this device must be closed (or gone) first.
    bool close();
    bool isOpen() const { return handle_ != nullptr; }

    // 0 when not open; -1 when the count cannot be read or is 0; else the count.
    std::int64_t numberOfConfigurations();
    // 0 when there is no configuration or it cannot be read; else the active configuration value.
    std::int64_t getConfiguration();
    // NO when there is no configuration or setting it fails.
    bool setConfiguration(std::int64_t value);
    // Nothing when not open or the configuration cannot be read; else every interface, in the device's order.
    std::optional<std::vector<std::unique_ptr<UsbDeviceInterface>>> interfaceList();

    // Nothing when not open or the device has no readable serial number; else at most maxLength characters.
    std::optional<QString> serialNumber(int maxLength);

    int lastError() const { return lastError_; }
    // Null while closed. For the device's interfaces and pipes.
    UsbTransportHandle* handle() const { return handle_.get(); }
    void setLastError(int error) { lastError_ = error; }

private:
    UsbTransport& transport_;
    const UsbDeviceEntry entry_;
    std::unique_ptr<UsbTransportHandle> handle_;
    int lastError_ = 0;
};

}  // namespace pallex
