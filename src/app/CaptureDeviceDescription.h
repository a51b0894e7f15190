// What the status menu and the progress panel need to know of a capture device: its family (which menu group
// it joins), its channels, protocol and firmware. One place decides the family from the device's class, so
// the menu and the panel agree. Main thread (devices are listed and captured from there).
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pallex {

class PallexCaptureDevice;

// The menu groups, in menu order. Clip and Nomad share one separator.
enum class CaptureDeviceFamily { Clip, Nomad, iOS, IEEE80215, WiFiCoconut };

struct CaptureDeviceDescription {
    std::shared_ptr<PallexCaptureDevice> device;
    CaptureDeviceFamily family = CaptureDeviceFamily::IEEE80215;
    std::vector<std::uint64_t> supportedChannels;  // 802.15.4 and WiFi Coconut
    std::int64_t protocol = 0;                     // 802.15.4: PallexDeviceProtocol
    QString firmwareVersion;                       // Clip and Nomad
    std::uint64_t channel = 0;                     // the channel being captured (0: all, for a WiFi Coconut)
    // Onsite devices: the configured (frequency MHz, width) pairs of the running capture.
    std::vector<std::pair<int, QString>> onsiteChannels;
};

// The description of a device of a family the menu knows; none for any other device (it is not listed).
std::optional<CaptureDeviceDescription> describeCaptureDevice(
    const std::shared_ptr<PallexCaptureDevice>& device);

}  // namespace pallex
