// Reading sysfs; the manager's scan thread (or the CLI's main thread).
#include "devices/SysfsDeviceTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pallex {
namespace {

std::optional<QString> readAttribute(const QString& directory, const char* name) {
    QFile file(directory + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Attributes are small; a long read would be a sysfs tree that is not the kernel's.
    return QString::fromUtf8(file.read(4096)).trimmed();
}

std::optional<std::uint16_t> readHex(const QString& directory, const char* name) {
    const std::optional<QString> text = readAttribute(directory, name);
    if (!text) return std::nullopt;
    bool ok = false;
    const uint value = text->toUInt(&ok, 16);
    if (!ok || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

SysfsDeviceTree::SysfsDeviceTree(QString root) : sys_(QDir(root).filePath(QStringLiteral("sys"))) {}

std::optional<UsbDeviceInfo> SysfsDeviceTree::readUsbDevice(const QString& directory) {
    const std::optional<std::uint16_t> vendor = readHex(directory, "idVendor");
    const std::optional<std::uint16_t> product = readHex(directory, "idProduct");
    if (!vendor || !product) return std::nullopt;
    UsbDeviceInfo unit;
    unit.sysPath = directory;
    unit.vendorId = *vendor;
    unit.productId = *product;
    unit.serial = readAttribute(directory, "serial");
    unit.product = readAttribute(directory, "product");
    unit.bcdDevice = readHex(directory, "bcdDevice").value_or(0);
    return unit;
}

std::vector<UsbDeviceInfo> SysfsDeviceTree::usbDevices() const {
    std::vector<UsbDeviceInfo> units;
    const QDir devices(sys_ + QStringLiteral("/bus/usb/devices"));
    for (const QString& entry : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = QFileInfo(devices.filePath(entry)).canonicalFilePath();
        if (path.isEmpty()) continue;  // a link whose device has gone since the listing
        if (std::optional<UsbDeviceInfo> unit = readUsbDevice(path)) units.push_back(std::move(*unit));
    }
    return units;
}

std::vector<SerialPortInfo> SysfsDeviceTree::serialPorts() const {
    std::vector<SerialPortInfo> ports;
    const QDir ttys(sys_ + QStringLiteral("/class/tty"));
    const QString sysRoot = QFileInfo(sys_).canonicalFilePath();
    for (const QString& name : ttys.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        QString path = QFileInfo(ttys.filePath(name)).canonicalFilePath();
        if (path.isEmpty()) continue;
        SerialPortInfo port;
        port.ttyName = name;
        port.devicePath = QStringLiteral("/dev/") + name;
        // Up from the port's own directory to the first ancestor that is a USB device (interface, then
        // device); a port on no USB device reaches the top of sysfs.
        for (QDir dir(path); dir.cdUp();) {
            const QString current = dir.absolutePath();
            if (current.size() <= sysRoot.size()) break;
            if (std::optional<UsbDeviceInfo> unit = readUsbDevice(current)) {
                port.usbParent = std::move(unit);
                break;
            }
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace pallex
