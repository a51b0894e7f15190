// The IEEE 802.15.4 / Bluetooth LE device class and its protocol table. Pure functions, any thread.
#include "devices/PallexCaptureDeviceIEEE80215.h"

namespace pallex {

PallexCaptureDeviceIEEE80215::PallexCaptureDeviceIEEE80215(QString name, QString path, std::int64_t vendorId,
                                                           std::int64_t productId)
    : PallexCaptureDevice(std::move(name), std::move(path)), vendorId_(vendorId), productId_(productId) {}

QString PallexCaptureDeviceIEEE80215::nameForProtocol(std::int64_t protocol) {
    switch (protocol) {
        case PallexDeviceProtocolBluetoothLE:
            return QStringLiteral("Bluetooth LE");
        case PallexDeviceProtocolZigbee:
            return QStringLiteral("Zigbee");
        default:
            return QStringLiteral("Unknown");
    }
}

std::optional<QString> PallexCaptureDeviceIEEE80215::iconForProtocol(std::int64_t protocol) {
    switch (protocol) {
        case PallexDeviceProtocolBluetoothLE:
            return QStringLiteral("ble");
        case PallexDeviceProtocolZigbee:
            return QStringLiteral("zigbee");
        default:
            return std::nullopt;
    }
}

}  // namespace pallex
