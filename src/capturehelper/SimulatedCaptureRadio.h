// The simulated radio as a capture radio: a TUN device of radiotap frames that exists for one capture,
// tuned through SimulatedRadio::tune. Main thread; its tuners may be used on any thread.
#pragma once

#include <memory>
#include <variant>

#include "capturehelper/CaptureRadio.h"
#include "wifi/SimulatedRadio.h"

namespace pallex::capturehelper {

class SimulatedCaptureRadio final : public CaptureRadio {
public:
    // Creates the TUN device with the default access points; "permission" without CAP_NET_ADMIN.
    static std::variant<std::unique_ptr<SimulatedCaptureRadio>, CaptureFailure> create(
        const std::string& name);

    const std::string& captureInterface() const override { return radio_->interfaceName(); }
    std::unique_ptr<ChannelTuner> newTuner() override;

private:
    explicit SimulatedCaptureRadio(std::unique_ptr<SimulatedRadio> radio) : radio_(std::move(radio)) {}
    std::unique_ptr<SimulatedRadio> radio_;
};

}  // namespace pallex::capturehelper
