// A sysfs tree for tests, laid out as the kernel lays it out: USB devices under sys/devices/usb1, linked from
// sys/bus/usb/devices, and their serial ports linked from sys/class/tty through the interface directory.
// Units and ports can be added in either order and removed, as hot-plug does. Main thread of the test.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>

namespace pallex::test {

class SysfsTreeBuilder {
public:
    SysfsTreeBuilder() {
        QDir root(dir_.path());
        root.mkpath(QStringLiteral("sys/bus/usb/devices"));
        root.mkpath(QStringLiteral("sys/class/tty"));
        root.mkpath(QStringLiteral("sys/devices/usb1"));
        // A USB interface and a root hub without ids, and a port on no USB device, as on a real machine.
        root.mkpath(QStringLiteral("sys/devices/platform/serial8250/tty/ttyS0"));
        QFile::link(QStringLiteral("../../devices/platform/serial8250/tty/ttyS0"),
                    root.filePath(QStringLiteral("sys/class/tty/ttyS0")));
    }

    QString root() const { return dir_.path(); }

    void addUsbDevice(const QString& name, std::uint16_t vendor, std::uint16_t product,
                      std::optional<QString> serial = std::nullopt, std::optional<QString> productString = std::nullopt) {
        const QString device = devicePath(name);
        QDir().mkpath(device);
        write(device + "/idVendor", QStringLiteral("%1").arg(vendor, 4, 16, QLatin1Char('0')));
        write(device + "/idProduct", QStringLiteral("%1").arg(product, 4, 16, QLatin1Char('0')));
        write(device + "/bcdDevice", QStringLiteral("0100"));
        if (serial) write(device + "/serial", *serial);
        if (productString) write(device + "/product", *productString);
        QDir().mkpath(device + "/" + name + ":1.0");
        QFile::link("../../../devices/usb1/" + name, sys("bus/usb/devices/" + name));
        QFile::link("../../../devices/usb1/" + name + "/" + name + ":1.0",
                    sys("bus/usb/devices/" + name + ":1.0"));
    }
    void removeUsbDevice(const QString& name) {
        QFile::remove(sys("bus/usb/devices/" + name));
        QFile::remove(sys("bus/usb/devices/" + name + ":1.0"));
        for (const char* attribute : {"idVendor", "idProduct", "bcdDevice", "serial", "product"}) {
            QFile::remove(devicePath(name) + "/" + attribute);
        }
    }
    // The port ttyName on the first interface of the USB device usbName (which may not be there yet).
    void addTty(const QString& usbName, const QString& ttyName) {
        const QString relative = "devices/usb1/" + usbName + "/" + usbName + ":1.0/" + ttyName + "/tty/" + ttyName;
        QDir().mkpath(sys(relative));
        QFile::link("../../" + relative, sys("class/tty/" + ttyName));
    }
    void removeTty(const QString& ttyName) { QFile::remove(sys("class/tty/" + ttyName)); }

private:
    QString sys(const QString& relative) const { return dir_.path() + "/sys/" + relative; }
    QString devicePath(const QString& name) const { return sys("devices/usb1/" + name); }
    static void write(const QString& path, const QString& text) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write((text + "\n").toUtf8());
    }

    QTemporaryDir dir_;
};

}  // namespace pallex::test
