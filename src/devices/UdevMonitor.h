// A udev netlink monitor for USB devices and ttys: its descriptor becomes readable when udev has finished
// handling a device that came or went. Made only where udevd runs (without it the udev group never speaks).
// Main thread: the manager owns it and drains it from its socket notifier.
#pragma once

#include "platform/Result.h"

#include <memory>

struct udev;
struct udev_monitor;

namespace pallex {

class UdevMonitor {
public:
    static Result<std::unique_ptr<UdevMonitor>> create();
    ~UdevMonitor();
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    int fileDescriptor() const;
    // Reads every event waiting; returns how many there were.
    int drain();

private:
    UdevMonitor(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
    udev* udev_;
    udev_monitor* monitor_;
};

}  // namespace pallex
