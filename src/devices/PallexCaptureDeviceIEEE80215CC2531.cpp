// The CC2531 driver's frames; didCapturePacket runs on the capture thread.
#include "devices/PallexCaptureDeviceIEEE80215CC2531.h"

#include <time.h>

#include "devices/CC2531Transfer.h"
#include "devices/DeviceEventRelay.h"

namespace pallex {

PallexCaptureDeviceIEEE80215CC2531::PallexCaptureDeviceIEEE80215CC2531(QString name, QString path)
    : PallexCaptureDeviceIEEE80215CC25XX(std::move(name), std::move(path), kProductId) {}

// The capture thread must be gone before this class's part of the object is.
PallexCaptureDeviceIEEE80215CC2531::~PallexCaptureDeviceIEEE80215CC2531() { stopAndWait(); }

std::vector<std::uint64_t> PallexCaptureDeviceIEEE80215CC2531::supportedChannels() const {
    std::vector<std::uint64_t> channels;
    for (std::uint64_t c = 11; c <= 26; ++c) channels.push_back(c);
    return channels;
}

void PallexCaptureDeviceIEEE80215CC2531::didCapturePacket(std::span<const std::uint8_t> transfer) {
    const std::optional<CC2531Transfer> parsed = CC2531Transfer::parse(transfer);
    if (!parsed) return;
    // The dongle's own time field is not used: the host's clock as the transfer arrives.
    static const InterfaceName interfaceName(kInterfaceName);
    deliverFrame(parsed->frame(), interfaceName, now());
}

}  // namespace pallex
