// The identification table. Pure functions, any thread.
#include "devices/UsbDeviceIdentification.h"

#include <QFileInfo>

namespace pallex {

QString UsbDeviceIdentification::idKey(std::uint16_t vendorId, std::uint16_t productId) {
    return QStringLiteral("%1:%2")
        .arg(vendorId, 4, 16, QLatin1Char('0'))
        .arg(productId, 4, 16, QLatin1Char('0'))
        .toUpper();
}

QString UsbDeviceIdentification::keyFor(const UsbDeviceInfo& unit) {
    QString key = unit.serial && !unit.serial->isEmpty() && unit.serial->size() <= 63
                      ? *unit.serial
                      : idKey(unit.vendorId, unit.productId);
    if (unit.vendorId == kAppleVendor && key.size() == 24 && !key.contains(QLatin1Char('-'))) {
        key = QStringLiteral("%1-%2").arg(key.left(8), key.mid(8));
    }
    return key;
}

QString UsbDeviceIdentification::ubertoothKeyFor(const UsbDeviceInfo& unit) {
    if (unit.serial && !unit.serial->isEmpty() && unit.serial->size() <= kUbertoothSerialLength) return *unit.serial;
    const QString port = QFileInfo(unit.sysPath).fileName();
    return port.isEmpty() ? idKey(unit.vendorId, unit.productId) : port;
}

std::optional<IdentifiedUnit> UsbDeviceIdentification::identify(const UsbDeviceInfo& unit) {
    const QString product = unit.product.value_or(QString());
    auto entry = [&](UsbDeviceKind kind, QString name) {
        return IdentifiedUnit{kind, std::move(name), keyFor(unit)};
    };
    switch (unit.vendorId) {
        case kAppleVendor:
            // Phones, tablets and music players only; the name is what the unit calls itself.
            if (unit.product && product.size() <= 41) {
                for (const char* family : {"iPod", "iPhone", "iPad"}) {
                    if (product.compare(QLatin1String(family), Qt::CaseInsensitive) == 0) {
                        return entry(UsbDeviceKind::iOS, product);
                    }
                }
            }
            return std::nullopt;
        case 0x1D50:
            // Found again by serial number or port when a capture starts: a key made of the ids would name
            // no unit in particular.
            if (unit.productId == 0x6000) {
                return IdentifiedUnit{UsbDeviceKind::UbertoothZero, QStringLiteral("Ubertooth Zero"),
                                      ubertoothKeyFor(unit)};
            }
            if (unit.productId == 0x6002) {
                return IdentifiedUnit{UsbDeviceKind::UbertoothOne, QStringLiteral("Ubertooth One"),
                                      ubertoothKeyFor(unit)};
            }
            return std::nullopt;
        case kRapidConnectVendor:
            // Only this product: other CP210x bridges share the vendor id and are not Zigbee sticks.
            if (unit.productId == kRapidConnectProduct) {
                return entry(UsbDeviceKind::RapidConnect, QStringLiteral("RapidConnect Zigbee USB Stick"));
            }
            return std::nullopt;
        case 0x148F:
            if (unit.productId == 0x5370) return entry(UsbDeviceKind::WiFiCoconut, QStringLiteral("WiFi Coconut"));
            return std::nullopt;
        case 0x1D6B:
            // Onsite adapters share the Linux gadget ids and differ by product string; Nomad is tested first.
            if (unit.productId != 0x0104) return std::nullopt;
            if (product.contains(QLatin1String("Nomad"), Qt::CaseInsensitive)) {
                return entry(UsbDeviceKind::Nomad, QStringLiteral("Oscium Nomad"));
            }
            if (product.contains(QLatin1String("Clip"), Qt::CaseInsensitive)) {
                return entry(UsbDeviceKind::Clip, QStringLiteral("Hamina Clip"));
            }
            return std::nullopt;
        case 0x0451:
            // Fixed keys: one dongle of each kind is listed however many are plugged in.
            if (unit.productId == 0x16AE) {
                return IdentifiedUnit{UsbDeviceKind::CC2531, QStringLiteral("CC2531EMK-USB"), QStringLiteral("CC2531")};
            }
            if (unit.productId == 0x16B3) {
                return IdentifiedUnit{UsbDeviceKind::CC2540, QStringLiteral("CC2540EMK-USB"), QStringLiteral("CC2540")};
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace pallex
