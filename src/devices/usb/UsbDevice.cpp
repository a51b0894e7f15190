// One USB device on a transport; the thread of its user.
#include "devices/usb/UsbDevice.h"

#include "devices/usb/UsbDeviceInterface.h"

namespace pallex {

// Drives one device through the handle that open() gets from the transport; holding a handle is
// what being open means, and close() drops it. Calls that reach the device check for it first and
// keep a failing libusb code in lastError_, which a later success does not reset. The
// configuration calls rely on numberOfConfigurations() for that check.
bool UsbDevice::open() {
    if (handle_) return true;
    int error = 0;
    handle_ = transport_.open(entry_, error);
    if (!handle_) lastError_ = error;
    return handle_ != nullptr;
}

bool UsbDevice::close() {
    handle_.reset();
    return true;
}

std::optional<QString> UsbDevice::serialNumber(int maxLength) {
    if (!handle_) return std::nullopt;
    std::string serial;
    if (const int rc = handle_->serialNumber(serial, maxLength); rc < 0) {
        lastError_ = rc;
        return std::nullopt;
    }
    return QString::fromLatin1(serial.data(), static_cast<qsizetype>(serial.size()));
}

std::int64_t UsbDevice::numberOfConfigurations() {
    if (!handle_) return 0;
    const int count = handle_->numberOfConfigurations();
    if (count <= 0) {
        // A count of 0 is no libusb failure, so lastError_ keeps its earlier value.
        if (count < 0) lastError_ = count;
        return -1;
    }
    return count;
}

std::int64_t UsbDevice::getConfiguration() {
    // Covers both 0 (closed) and -1 (none or unreadable), so handle_ is not null below.
    if (numberOfConfigurations() < 1) return 0;
    int value = 0;
    if (const int rc = handle_->getConfiguration(value); rc < 0) {
        lastError_ = rc;
        return 0;
    }
    return value;
}

bool UsbDevice::setConfiguration(std::int64_t value) {
    if (numberOfConfigurations() < 1) return false;
    if (const int rc = handle_->setConfiguration(static_cast<std::uint8_t>(value)); rc < 0) {
        lastError_ = rc;
        return false;
    }
    return true;
}

std::optional<std::vector<std::unique_ptr<UsbDeviceInterface>>> UsbDevice::interfaceList() {
    if (!handle_) return std::nullopt;
    std::vector<UsbInterfaceInfo> infos;
    if (const int rc = handle_->interfaces(infos); rc < 0) {
        lastError_ = rc;
        return std::nullopt;
    }
    std::vector<std::unique_ptr<UsbDeviceInterface>> list;
    // Each interface refers back to this device and starts unclaimed.
    for (UsbInterfaceInfo& info : infos) list.push_back(std::make_unique<UsbDeviceInterface>(*this, std::move(info)));
    return list;
}

}  // namespace pallex
