// The IEEE 802.15.4 / Bluetooth LE device class and its protocol table (pure functions, any thread), and the
// hand-over of a frame (a driver's capture thread).
#include "devices/PallexCaptureDeviceIEEE80215.h"

#include <ctime>

#include "capture/PallexPacket.h"
#include "devices/DeviceEventRelay.h"

namespace pallex {

// Gives protocols their display and icon names, and wraps a driver's raw frame bytes into packets.
// A driver calls deliverFrame with the bytes, the interface and a time, which now() can supply.
// The packet then goes to the device's event relay, which queues it for the main thread or counts
// it as dropped.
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

// An unlisted protocol has no icon, though nameForProtocol still gives it a text, so callers must
// handle the empty result.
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

PallexCaptureDeviceIEEE80215::FrameTime PallexCaptureDeviceIEEE80215::now() {
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    // The division cuts off the fraction: 1,999 ns becomes 1 microsecond. The result stays below
    // 1,000,000 and fits 32 bits.
    return {clock.tv_sec, static_cast<std::int32_t>(clock.tv_nsec / 1000)};
}

void PallexCaptureDeviceIEEE80215::deliverFrame(std::span<const std::uint8_t> frame, const InterfaceName& interface,
                                                FrameTime at) {
    PacketHeader header;
    header.seconds = at.seconds;
    header.microseconds = at.microseconds;
    header.capturedLength = static_cast<std::uint32_t>(frame.size());
    // Equal lengths mark the frame as complete: 60 bytes are recorded as 60 captured of 60.
    header.originalLength = header.capturedLength;
    // Frames handed over before deviceDidStart has been reported are dropped by the relay.
    events().didCapturePacket(
        PallexPacket::initWithHeader(header, frame.data(), interface, static_cast<std::int32_t>(dataLinkType())));
}

}  // namespace pallex
