// Hops the capture radio over a channel list on its own thread ("pallex-hopper"), staying the dwell time on
// each; a channel that cannot be set after three attempts is reported and the hopper goes on. It stops within
// a few milliseconds when destroyed. Threads: made and destroyed on the main thread; hops on its own.
#pragma once

#include <chrono>
#include <condition_variable>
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

private:
    void run(const std::stop_token& stop);

    const std::unique_ptr<ChannelTuner> tuner_;
    const std::vector<WiFiChannel> channels_;
    const std::chrono::milliseconds dwell_;
    ReportWriter& reports_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    NamedThread thread_;  // last: started after everything it uses
};

}  // namespace pallex::capturehelper
