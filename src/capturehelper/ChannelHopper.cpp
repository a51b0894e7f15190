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
    stop();
}

void ChannelHopper::stop() {
    thread_.requestStop();  // wakes the dwell wait at once
    thread_.join();
}

ChannelHopper::Summary ChannelHopper::summary() const {
    std::lock_guard lock(mutex_);
    Summary summary{hops_, 0};
    if (hops_ >= 2) {
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(lastHop_ - firstHop_);
        summary.dwellMeanMicroseconds = span.count() / static_cast<std::int64_t>(hops_ - 1);
    }
    return summary;
}

void ChannelHopper::run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    std::size_t next = 1 % channels_.size();
    Clock::time_point deadline = Clock::now() + dwell_;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, stop, deadline, [] { return false; });
        }
        if (stop.stop_requested()) return;
        const Clock::time_point started = Clock::now();
        hopTo(*tuner_, channels_[next], reports_);  // a failed hop stays on the old channel for this dwell
        {
            std::lock_guard lock(mutex_);
            if (hops_++ == 0) firstHop_ = started;
            lastHop_ = started;
        }
        next = (next + 1) % channels_.size();
        deadline += dwell_;
        // Tuning that took longer than a whole dwell (a stuck driver): start over from now rather than hop
        // in a burst to catch up.
        if (const Clock::time_point now = Clock::now(); now >= deadline) deadline = now + dwell_;
    }
}

}  // namespace pallex::capturehelper
