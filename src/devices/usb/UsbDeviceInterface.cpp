// One claimed interface; the thread of its user.
#include "devices/usb/UsbDeviceInterface.h"

#include "devices/usb/UsbDevice.h"

namespace pallex {

bool UsbDeviceInterface::open() {
    if (open_) return true;
    UsbTransportHandle* handle = device_.handle();
    if (!handle) return false;
    if (const int rc = handle->claimInterface(info_.number); rc < 0) {
        device_.setLastError(rc);
        return false;
    }
    open_ = true;
    return true;
}

bool UsbDeviceInterface::close() {
    if (!open_) return true;
    open_ = false;
    // A device that has gone cannot be released; the handle's close cleans up either way.
    if (UsbTransportHandle* handle = device_.handle()) handle->releaseInterface(info_.number);
    return true;
}

std::optional<std::vector<UsbDevicePipe>> UsbDeviceInterface::pipeList() {
    if (!open_) return std::nullopt;
    std::vector<UsbDevicePipe> pipes;
    pipes.push_back(UsbDevicePipe::controlPipe(*this));
    std::uint64_t index = 1;
    for (const UsbEndpointInfo& endpoint : info_.endpoints) pipes.push_back(UsbDevicePipe(*this, index++, endpoint));
    return pipes;
}

}  // namespace pallex
