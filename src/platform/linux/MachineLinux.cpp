// Machine facts from procfs and sysfs. Stateless file reads: any thread.
#include "platform/Machine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <utility>

namespace pallex {
namespace {

// sysfs and procfs files report a size that is not their length; read them to their end.
QByteArray readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(1 << 20);
}

// "14C3" → "14c3", "bda" → "0bda"; empty for anything that is not 1 to 4 hex digits.
QString normalizedId(const QString& text) {
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 16);
    if (!ok || text.trimmed().size() > 4) return {};
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// An interface name that stays a single entry of /sys/class/net.
bool isPlainInterfaceName(const QString& name) {
    return !name.isEmpty() && name.size() < 16 && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

}  // namespace

Machine::Machine(QString rootPath) : rootPath_(std::move(rootPath)) {}

QString Machine::path(const QString& relative) const {
    return QDir(rootPath_).filePath(relative);
}

QString Machine::processorBrand() const {
    const QList<QByteArray> lines = readSmallFile(path(QStringLiteral("proc/cpuinfo"))).split('\n');
    for (const char* key : {"model name", "Processor"}) {
        for (const QByteArray& line : lines) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0 || line.left(colon).trimmed() != key) continue;
            return QString::fromUtf8(line.mid(colon + 1).trimmed());
        }
    }
    return {};
}

QStringList Machine::wirelessInterfaceNames() const {
    QStringList names;
    const QDir net(path(QStringLiteral("sys/class/net")));
    for (const QString& name : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (QFileInfo::exists(net.filePath(name + QStringLiteral("/phy80211")))) names << name;
    }
    return names;
}

std::optional<WiFiChipset> Machine::wifiChipset(const QString& interfaceName) const {
    if (!isPlainInterfaceName(interfaceName)) return std::nullopt;
    const QString device = path(QStringLiteral("sys/class/net/") + interfaceName + QStringLiteral("/device"));
    if (!QFileInfo(device).isDir()) return std::nullopt;

    WiFiChipset chipset;
    const QList<QByteArray> lines = readSmallFile(device + QStringLiteral("/uevent")).split('\n');
    for (const QByteArray& line : lines) {
        const qsizetype equals = line.indexOf('=');
        if (equals < 0) continue;
        const QByteArray key = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        if (key == "DRIVER") {
            chipset.driver = value;
        } else if (key == "MODALIAS") {
            chipset.bus = value.section(QLatin1Char(':'), 0, 0);
        } else if (key == "PCI_ID" || key == "SDIO_ID") {  // "8086:2725"
            chipset.bus = key == "PCI_ID" ? QStringLiteral("pci") : QStringLiteral("sdio");
            chipset.vendorId = normalizedId(value.section(QLatin1Char(':'), 0, 0));
            chipset.deviceId = normalizedId(value.section(QLatin1Char(':'), 1, 1));
        } else if (key == "PRODUCT") {  // USB: "bda/8812/0", hex without leading zeros
            chipset.bus = QStringLiteral("usb");
            chipset.vendorId = normalizedId(value.section(QLatin1Char('/'), 0, 0));
            chipset.deviceId = normalizedId(value.section(QLatin1Char('/'), 1, 1));
        }
    }
    if (chipset.driver.isEmpty()) {
        // uevent names the driver only while one is bound; the link says the same when uevent is unreadable.
        const QFileInfo driverLink(device + QStringLiteral("/driver"));
        if (driverLink.isSymLink()) chipset.driver = QFileInfo(driverLink.symLinkTarget()).fileName();
    }
    return chipset;
}

QString Machine::wifiChipsetName(const QString& interfaceName) const {
    QString name = interfaceName;
    if (name.isEmpty()) {
        const QStringList wireless = wirelessInterfaceNames();
        if (wireless.isEmpty()) return {};
        name = wireless.front();
    }
    const std::optional<WiFiChipset> chipset = wifiChipset(name);
    return chipset ? chipset->name() : QString();
}

}  // namespace pallex
