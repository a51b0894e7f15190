// Ubertooth packet times; the capture thread.
#include "devices/UbertoothClock.h"

namespace pallex {

UbertoothClock::Timestamp UbertoothClock::timestampFor(std::uint32_t clock, TimePoint now) {
    if (!anchored_) {
        anchored_ = true;
        firstClock_ = clock;
        lastClock_ = clock;
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        startNanoseconds_ = sinceEpoch > 0 ? static_cast<std::uint64_t>(sinceEpoch) : 0;
    }
    if (clock < lastClock_) ++wraps_;
    lastClock_ = clock;
    const std::uint64_t ticks = (wraps_ << 32) + clock - firstClock_;
    const std::uint64_t time = startNanoseconds_ + ticks * kNanosecondsPerTick;
    return {static_cast<std::int64_t>(time / 1'000'000'000), static_cast<std::int32_t>(time % 1'000'000'000 / 1000)};
}

}  // namespace pallex
