// Times for an Ubertooth's packets. Each record carries the unit's free-running clock in 100 ns units (32
// bits: it wraps every 429 s) that says nothing about the time of day: a capture's times are the host's clock
// at its first packet plus the unit's clock since, counting wraps, so packets keep the unit's spacing and
// times never go backwards. Thread-compatible: the capture thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace pallex {

class UbertoothClock {
public:
    static constexpr std::uint64_t kNanosecondsPerTick = 100;
    using TimePoint = std::chrono::system_clock::time_point;

    struct Timestamp {
        std::int64_t seconds = 0;
        std::int32_t microseconds = 0;
    };

    // A new capture: the next packet anchors the clock again.
    void reset() { *this = UbertoothClock(); }
    // The time of a packet stamped clock that arrived at now (the host's clock).
    Timestamp timestampFor(std::uint32_t clock, TimePoint now);

    std::uint64_t wraps() const { return wraps_; }

private:
    bool anchored_ = false;
    std::uint64_t startNanoseconds_ = 0;
    std::uint32_t firstClock_ = 0;
    std::uint32_t lastClock_ = 0;
    std::uint64_t wraps_ = 0;
};

}  // namespace pallex
