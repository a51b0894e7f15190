// The udev monitor; main thread.
#include "devices/UdevMonitor.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pallex {

Result<std::unique_ptr<UdevMonitor>> UdevMonitor::create() {
    // Events of the udev group come from udevd once it has set up a device node (and its access rights);
    // where it does not run, nobody sends them.
    if (::access("/run/udev/control", F_OK) != 0) {
        return Error{ENOENT, "udevd is not running (no /run/udev/control)"};
    }
    udev* context = udev_new();
    if (context == nullptr) return Error{errno, std::string("udev_new failed: ") + std::strerror(errno)};
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr) {
        const int code = errno;
        udev_unref(context);
        return Error{code, std::string("cannot monitor udev: ") + std::strerror(code)};
    }
    std::unique_ptr<UdevMonitor> result(new UdevMonitor(context, monitor));
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        return Error{EIO, "cannot start the udev monitor"};
    }
    return result;
}

UdevMonitor::~UdevMonitor() {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
}

int UdevMonitor::fileDescriptor() const {
    return udev_monitor_get_fd(monitor_);
}

int UdevMonitor::drain() {
    int count = 0;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        udev_device_unref(device);
        ++count;
    }
    return count;
}

}  // namespace pallex
