// The USB transport on libusb 1.0: one libusb context per transport, devices found and opened by the port
// path sysfs also uses. Threads as for UsbTransport (UsbTransport.h).
#pragma once

#include <libusb.h>

#include "devices/usb/UsbTransport.h"

namespace pallex {

class LibusbTransport final : public UsbTransport {
public:
    LibusbTransport();
    ~LibusbTransport() override;
    LibusbTransport(const LibusbTransport&) = delete;
    LibusbTransport& operator=(const LibusbTransport&) = delete;

    int status() const override { return status_; }
    int devices(std::vector<UsbDeviceEntry>& out) override;
    std::unique_ptr<UsbTransportHandle> open(const UsbDeviceEntry& entry, int& error) override;

    // "1-1.2" for bus 1, ports 1 and 2; "usb1" for a root hub, as sysfs names them.
    static QString portPath(libusb_device* device);

private:
    libusb_context* context_ = nullptr;
    int status_ = 0;
};

}  // namespace pallex
