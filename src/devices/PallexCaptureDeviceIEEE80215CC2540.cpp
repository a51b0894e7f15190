// The CC2540 driver's frames; didCapturePacket runs on the capture thread.
#include "devices/PallexCaptureDeviceIEEE80215CC2540.h"

#include "devices/DeviceEventRelay.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2540Packet.h"

namespace pallex {

PallexCaptureDeviceIEEE80215CC2540::PallexCaptureDeviceIEEE80215CC2540(QString name, QString path)
    : PallexCaptureDeviceIEEE80215CC25XX(std::move(name), std::move(path), kProductId) {}

// The capture thread must be gone before this class's part of the object is.
PallexCaptureDeviceIEEE80215CC2540::~PallexCaptureDeviceIEEE80215CC2540() { stopAndWait(); }

void PallexCaptureDeviceIEEE80215CC2540::didCapturePacket(std::span<const std::uint8_t> transfer) {
    const auto packet = PallexCaptureDeviceIEEE80215CC2540Packet::initWithBytes(transfer);
    if (!packet) return;
    const CC2540TickClock::Timestamp at = clock_.timestampFor(packet->ticks(), std::chrono::system_clock::now());
    static const InterfaceName interfaceName(kInterfaceName);
    deliverFrame(packet->record(), interfaceName, {at.seconds, at.microseconds});
}

}  // namespace pallex
