// The hopper thread. See ChannelHopper.h.
#include "capturehelper/ChannelHopper.h"

namespace pallex::capturehelper {

bool hopTo(ChannelTuner& tuner, const WiFiChannel& channel, ReportWriter& reports) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const Result<void> set = tuner.setChannel(channel);
        if (set) return true;
        reports.write(JsonObject()
                          .add("event", "tune-failed")
                          .add("attempt", attempt)
                          .addChannel(channel)
                          .add("reason", set.error().message));
    }
    return false;
}

ChannelHopper::ChannelHopper(std::unique_ptr<ChannelTuner> tuner, std::vector<WiFiChannel> channels,
                             std::chrono::milliseconds dwell, ReportWriter& reports)
    : tuner_(std::move(tuner)),
      channels_(std::move(channels)),
      dwell_(dwell),
      reports_(reports),
      thread_("pallex-hopper", [this](const std::stop_token& stop) { run(stop); }) {}

ChannelHopper::~ChannelHopper() {
    thread_.requestStop();  // wakes the dwell wait at once
    thread_.join();
}

void ChannelHopper::run(const std::stop_token& stop) {
    std::size_t next = 1 % channels_.size();
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, dwell_, [] { return false; });
        }
        if (stop.stop_requested()) return;
        hopTo(*tuner_, channels_[next], reports_);  // a failed hop stays on the old channel for this dwell
        next = (next + 1) % channels_.size();
    }
}

}  // namespace pallex::capturehelper
