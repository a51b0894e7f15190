// Times for the CC2540's frames. The dongle stamps each frame with a free-running 32 MHz tick counter (32
// bits: it wraps every 134 s) that says nothing about the time of day: a capture's times are the host's clock
// at its first frame plus the tick deltas since, so frames keep the dongle's precise spacing. A gap longer
// than one wrap is recognised from the host's clock. Thread-compatible: the capture thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace pallex {

class CC2540TickClock {
public:
    static constexpr std::int64_t kTicksPerSecond = 32'000'000;
    using TimePoint = std::chrono::system_clock::time_point;

    struct Timestamp {
        std::int64_t seconds = 0;
        std::int32_t microseconds = 0;
    };

    // A new capture: the next frame anchors the clock again.
    void reset() { anchored_ = false; }
    // The time of a frame stamped ticks that arrived at now (the host's clock).
    Timestamp timestampFor(std::uint32_t ticks, TimePoint now);

private:
    bool anchored_ = false;
    std::int64_t anchorMicroseconds_ = 0;
    std::uint32_t lastTicks_ = 0;
    TimePoint lastArrival_;
    std::uint64_t elapsedTicks_ = 0;
};

}  // namespace pallex
