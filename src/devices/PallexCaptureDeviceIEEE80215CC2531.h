// The TI CC2531 sniffer dongle (0451:16AE): IEEE 802.15.4 on channels 11 to 26. Frames are written with link
// type 195 (802.15.4 with FCS) carrying a real FCS: the dongle's status bytes in its place are turned back
// into one (CC2531Transfer), so bad frames stay recognisable as bad. Threads as for the CC25XX driver.
#pragma once

#include "devices/PallexCaptureDeviceIEEE80215CC25XX.h"

namespace pallex {

class PallexCaptureDeviceIEEE80215CC2531 final : public PallexCaptureDeviceIEEE80215CC25XX {
public:
    static constexpr std::int64_t kProductId = 0x16AE;
    static constexpr std::int64_t kDataLinkType = 195;  // IEEE 802.15.4 with FCS
    static constexpr const char* kInterfaceName = "CC2531";

    PallexCaptureDeviceIEEE80215CC2531(QString name, QString path);
    ~PallexCaptureDeviceIEEE80215CC2531() override;

    std::vector<std::uint64_t> supportedChannels() const override;
    std::int64_t protocol() const override { return PallexDeviceProtocolZigbee; }
    std::int64_t dataLinkType() const override { return kDataLinkType; }

protected:
    void didCapturePacket(std::span<const std::uint8_t> transfer) override;
    const char* interfaceName() const override { return kInterfaceName; }
};

}  // namespace pallex
