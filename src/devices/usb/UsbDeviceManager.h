// Finds USB devices by vendor and product id on a transport. Failures are an empty result, never a throw or a
// log line. Thread-compatible: used by one thread at a time (a capture's read thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/usb/UsbDevice.h"
#include "devices/usb/UsbTransport.h"

namespace pallex {

class UsbDeviceManager {
public:
    // The transport is borrowed: it outlives the manager and every device found through it.
    explicit UsbDeviceManager(UsbTransport& transport) : transport_(transport) {}

    // YES when the transport's stack is usable (already open: YES).
    bool open();
    // Always YES.
    bool close();
    bool isOpen() const { return open_; }

    // Nothing when not open or the bus cannot be listed; otherwise the matching devices in the bus's order,
    // possibly none.
    std::optional<std::vector<std::unique_ptr<UsbDevice>>> deviceListWithVendorId(std::int64_t vendorId,
                                                                                 std::int64_t productId);

private:
    UsbTransport& transport_;
    bool open_ = false;
};

}  // namespace pallex
