// Device families for the menu and the progress panel. Main thread.
#include "app/CaptureDeviceDescription.h"

#include "devices/PallexCaptureDeviceIEEE80215.h"

namespace pallex {

// The families whose classes exist are recognised here; each new driver family adds its class test.
std::optional<CaptureDeviceDescription> describeCaptureDevice(
    const std::shared_ptr<PallexCaptureDevice>& device) {
    if (!device) return std::nullopt;
    if (const auto* ieee = dynamic_cast<const PallexCaptureDeviceIEEE80215*>(device.get())) {
        CaptureDeviceDescription d;
        d.device = device;
        d.family = CaptureDeviceFamily::IEEE80215;
        d.supportedChannels = ieee->supportedChannels();
        d.protocol = ieee->protocol();
        d.channel = ieee->channel();
        return d;
    }
    return std::nullopt;
}

}  // namespace pallex
