// What this computer is, as start-up decisions need it: the processor brand and the Wi-Fi chipset behind a
// network interface, read from /proc and /sys under a root path (tests pass a fixture tree).
// Stateless reads of files: any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pallex {

// The hardware behind a wireless network interface, as the kernel describes it.
struct WiFiChipset {
    QString driver;    // kernel driver ("iwlwifi", "brcmfmac"); empty when the device has none bound
    QString bus;       // "pci", "usb", "sdio", or empty when the kernel does not say
    QString vendorId;  // four lower-case hex digits ("8086"); empty when the bus has no IDs
    QString deviceId;  // four lower-case hex digits ("2725"); empty when the bus has no IDs

    // The chip as a name to compare: the device ID when known, else the driver; empty when neither is.
    QString name() const { return deviceId.isEmpty() ? driver : deviceId; }
};

class Machine {
public:
    // rootPath: the directory that holds proc/ and sys/ ("/" on a running system).
    explicit Machine(QString rootPath = QStringLiteral("/"));

    // The "model name" of the first processor in /proc/cpuinfo ("Processor" on older ARM kernels), with the
    // surrounding blanks removed; empty when the kernel names none.
    QString processorBrand() const;

    // Network interfaces backed by an 802.11 device (they have /sys/class/net/<name>/phy80211), by name.
    QStringList wirelessInterfaceNames() const;

    // The device behind interfaceName, from /sys/class/net/<name>/device (its uevent and driver link); none
    // when the interface does not exist, has no device (a virtual or simulated interface), or the name could
    // leave /sys/class/net.
    std::optional<WiFiChipset> wifiChipset(const QString& interfaceName) const;

    // wifiChipset(interfaceName)->name(); with an empty interfaceName, that of the first wireless interface.
    // Empty when unknown.
    QString wifiChipsetName(const QString& interfaceName = QString()) const;

private:
    QString path(const QString& relative) const;

    QString rootPath_;
};

}  // namespace pallex
