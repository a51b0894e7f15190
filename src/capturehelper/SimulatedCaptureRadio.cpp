// Tuning the simulated radio. Main thread; tuners on any thread.
#include "capturehelper/SimulatedCaptureRadio.h"

#include "wifi/SimulatedAccessPoint.h"

namespace pallex::capturehelper {
namespace {

// Joins a simulated radio to the capture interfaces: creation builds the radio from its access
// points, and each tuner forwards to it. Tuners keep no channel of their own, so one tuner's
// change shows in what the others report as current.
class SimulatedTuner final : public ChannelTuner {
public:
    explicit SimulatedTuner(SimulatedRadio& radio) : radio_(radio) {}
    Result<void> setChannel(const WiFiChannel& channel) override {
        radio_.tune(channel);
        return {};
    }
    std::optional<WiFiChannel> currentChannel() override { return radio_.tunedChannel(); }

private:
    // Not owned: the SimulatedCaptureRadio that made the tuner must outlive it.
    SimulatedRadio& radio_;
};

}  // namespace

std::variant<std::unique_ptr<SimulatedCaptureRadio>, CaptureFailure> SimulatedCaptureRadio::create(
    const std::string& name, int load, const WiFiChannel& loadChannel) {
    std::vector<SimulatedAccessPoint> accessPoints = defaultSimulatedAccessPoints();
    if (load > 0) accessPoints.push_back(busyNetwork(loadChannel, load));
    Result<std::unique_ptr<SimulatedRadio>> radio = SimulatedRadio::create(name, std::move(accessPoints));
    if (!radio) return CaptureFailure::fromErrno(radio.error().code, "other", radio.error().message);
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<SimulatedCaptureRadio>(new SimulatedCaptureRadio(std::move(*radio)));
}

SimulatedAccessPoint SimulatedCaptureRadio::busyNetwork(const WiFiChannel& channel, int framesPerSecond) {
    SimulatedAccessPoint busy;
    busy.ssid = "Simulated load";
    // The 0x02 bit in the first byte marks a locally administered address, outside the ranges
    // assigned to manufacturers.
    busy.bssid = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    busy.channel = channel;
    busy.dataFramesPerSecond = framesPerSecond;
    busy.dataFrameBodyLength = 200;
    return busy;
}

std::unique_ptr<ChannelTuner> SimulatedCaptureRadio::newTuner() {
    return std::make_unique<SimulatedTuner>(*radio_);
}

}  // namespace pallex::capturehelper
