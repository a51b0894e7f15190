// Hops the capture radio over a channel list on its own thread ("pallex-hopper"), staying the dwell time on
// each; a channel that cannot be set after three attempts is reported and the hopper goes on. Hops start on
// deadlines (start + k × dwell), so the mean interval is the dwell whatever tuning costs. It stops at once
// when asked or destroyed. Threads: made, stopped and destroyed on the main thread; hops on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capturehelper/CaptureRadio.h"
#include "capturehelper/ReportWriter.h"
#include "platform/NamedThread.h"

namespace pallex::capturehelper {

// One hop: up to three attempts in a row, each failure reported as "tune-failed". True when one succeeded.
bool hopTo(ChannelTuner& tuner, const WiFiChannel& channel, ReportWriter& reports);

class ChannelHopper {
public:
    // Starts with the channel after `channels[0]`, which the caller has already tuned to.
    ChannelHopper(std::unique_ptr<ChannelTuner> tuner, std::vector<WiFiChannel> channels,
                  std::chrono::milliseconds dwell, ReportWriter& reports);
    ~ChannelHopper();

    struct Summary {
        std::uint64_t hops = 0;
        // Mean interval between successive hop starts; 0 with fewer than two hops.
        std::int64_t dwellMeanMicroseconds = 0;
    };
    // Stops hopping and waits for the thread; then summary() is final.
    void stop();
    Summary summary() const;

private:
    void run(const std::stop_token& stop);

    const std::unique_ptr<ChannelTuner> tuner_;
    const std::vector<WiFiChannel> channels_;
    const std::chrono::milliseconds dwell_;
    ReportWriter& reports_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::uint64_t hops_ = 0;                          // guarded by mutex_
    std::chrono::steady_clock::time_point firstHop_;  // guarded by mutex_
    std::chrono::steady_clock::time_point lastHop_;   // guarded by mutex_
    NamedThread thread_;                              // last: started after everything it uses
};

}  // namespace pallex::capturehelper
