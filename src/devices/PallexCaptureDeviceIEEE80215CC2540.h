// The TI CC2540 sniffer dongle (0451:16B3): Bluetooth LE advertising channels 37, 38 and 39, written with link
// type 256 (Bluetooth LE link layer with pseudo-header), timed by CC2540TickClock. Threads as for the CC25XX
// driver.
#pragma once

#include "devices/CC2540TickClock.h"
#include "devices/PallexCaptureDeviceIEEE80215CC25XX.h"

namespace pallex {

class PallexCaptureDeviceIEEE80215CC2540 final : public PallexCaptureDeviceIEEE80215CC25XX {
public:
    static constexpr std::int64_t kProductId = 0x16B3;
    static constexpr std::int64_t kDataLinkType = 256;  // Bluetooth LE link layer with pseudo-header
    static constexpr const char* kInterfaceName = "CC2540";

    PallexCaptureDeviceIEEE80215CC2540(QString name, QString path);
    ~PallexCaptureDeviceIEEE80215CC2540() override;

    std::vector<std::uint64_t> supportedChannels() const override { return {37, 38, 39}; }
    std::int64_t protocol() const override { return PallexDeviceProtocolBluetoothLE; }
    std::int64_t dataLinkType() const override { return kDataLinkType; }

protected:
    void didCapturePacket(std::span<const std::uint8_t> transfer) override;
    void beginCapture() override { clock_.reset(); }
    const char* interfaceName() const override { return kInterfaceName; }

private:
    CC2540TickClock clock_;  // capture thread
};

}  // namespace pallex
