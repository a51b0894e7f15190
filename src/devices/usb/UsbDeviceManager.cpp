// Device lookup on a transport; the thread of its user.
#include "devices/usb/UsbDeviceManager.h"

namespace pallex {

bool UsbDeviceManager::open() {
    // The transport's status is read only while closed, so a failed open can simply be tried
    // again.
    if (!open_) open_ = transport_.status() == 0;
    return open_;
}

bool UsbDeviceManager::close() {
    open_ = false;
    return true;
}

std::optional<std::vector<std::unique_ptr<UsbDevice>>> UsbDeviceManager::deviceListWithVendorId(
    std::int64_t vendorId, std::int64_t productId) {
    if (!open_) return std::nullopt;
    std::vector<UsbDeviceEntry> entries;
    if (transport_.devices(entries) < 0) return std::nullopt;
    std::vector<std::unique_ptr<UsbDevice>> found;
    for (const UsbDeviceEntry& entry : entries) {
        // The 16-bit ids are widened, not the arguments narrowed: 65537 does not match an id of 1.
        if (entry.vendorId == vendorId && entry.productId == productId) {
            // Each device is built still closed, with its own entry, since entries ends with this
            // call.
            found.push_back(std::make_unique<UsbDevice>(transport_, entry));
        }
    }
    return found;
}

}  // namespace pallex
