// The USB devices and serial ports the kernel lists under sysfs, read from a root directory ("/" on a running
// system; tests build their own trees). Serial ports are walked up to the USB device they belong to. Reads
// files only; opens no device. Thread-compatible: one scan at a time per object (the manager's scan thread).
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "devices/UsbDeviceIdentification.h"

namespace pallex {

struct SerialPortInfo {
    QString devicePath;  // /dev/<name>
    QString ttyName;     // ttyUSB0
    std::optional<UsbDeviceInfo> usbParent;  // none for ports not on USB
};

class SysfsDeviceTree {
public:
    explicit SysfsDeviceTree(QString root);

    // <root>/sys/bus/usb/devices: every entry with an idVendor (interfaces and hubs without one are left out).
    std::vector<UsbDeviceInfo> usbDevices() const;
    // <root>/sys/class/tty.
    std::vector<SerialPortInfo> serialPorts() const;

    // The USB device in a sysfs directory, or none when it has no idVendor and idProduct.
    static std::optional<UsbDeviceInfo> readUsbDevice(const QString& directory);

private:
    QString sys_;
};

}  // namespace pallex
