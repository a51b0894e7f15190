// One interface of an opened USB device: claimed (a kernel driver bound to it is detached first), its pipes
// listed, released. Failures are NO or nothing, never a throw or a log line. Thread-compatible, like its
// device: opened and closed by the thread that opened the device, after the last transfer has returned.
#pragma once

#include <optional>
#include <vector>

#include "devices/usb/UsbDevicePipe.h"
#include "devices/usb/UsbTransport.h"

namespace pallex {

class UsbDevice;

class UsbDeviceInterface {
public:
    // The device is borrowed: it outlives its interfaces.
    UsbDeviceInterface(UsbDevice& device, UsbInterfaceInfo info) : device_(device), info_(std::move(info)) {}
    ~UsbDeviceInterface() { close(); }
    UsbDeviceInterface(const UsbDeviceInterface&) = delete;
    UsbDeviceInterface& operator=(const UsbDeviceInterface&) = delete;

    // Claims the interface; YES at once when already open; NO when the device is not open.
    bool open();
    // Always YES.
    bool close();
    bool isOpen() const { return open_; }

    // Nothing when not open; else the default control pipe (index 0) followed by one pipe per endpoint.
    std::optional<std::vector<UsbDevicePipe>> pipeList();

    UsbDevice& device() const { return device_; }
    std::uint8_t number() const { return info_.number; }

private:
    UsbDevice& device_;
    const UsbInterfaceInfo info_;
    bool open_ = false;
};

}  // namespace pallex
