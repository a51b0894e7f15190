// The simulated radio as a capture radio: a TUN device of radiotap frames that exists for one capture,
// tuned through SimulatedRadio::tune. Main thread; its tuners may be used on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "capturehelper/CaptureRadio.h"
#include "wifi/SimulatedRadio.h"

namespace pallex::capturehelper {

class SimulatedCaptureRadio final : public CaptureRadio {
public:
    // Creates the TUN device with the default access points, and with busyNetwork(loadChannel, load) too when
    // load > 0; "permission" without CAP_NET_ADMIN.
    static std::variant<std::unique_ptr<SimulatedCaptureRadio>, CaptureFailure> create(
        const std::string& name, int load = 0, const WiFiChannel& loadChannel = {});

    // A simulation knob for benchmarks: an access point on `channel` sending QoS data frames with 200-byte
    // bodies at framesPerSecond to one station.
    static SimulatedAccessPoint busyNetwork(const WiFiChannel& channel, int framesPerSecond);

    const std::string& captureInterface() const override { return radio_->interfaceName(); }
    std::unique_ptr<ChannelTuner> newTuner() override;
    // Frames the radio has written to its device so far.
    std::uint64_t framesSent() const { return radio_->framesWritten(); }

private:
    explicit SimulatedCaptureRadio(std::unique_ptr<SimulatedRadio> radio) : radio_(std::move(radio)) {}
    std::unique_ptr<SimulatedRadio> radio_;
};

}  // namespace pallex::capturehelper
