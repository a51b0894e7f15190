// The CC2540's tick clock; the capture thread.
#include "devices/CC2540TickClock.h"

namespace pallex {

CC2540TickClock::Timestamp CC2540TickClock::timestampFor(std::uint32_t ticks, TimePoint now) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    if (!anchored_) {
        anchored_ = true;
        anchorMicroseconds_ = duration_cast<microseconds>(now.time_since_epoch()).count();
        elapsedTicks_ = 0;
    } else {
        // Unsigned arithmetic carries a single wrap by itself.
        std::uint64_t delta = static_cast<std::uint32_t>(ticks - lastTicks_);
        // Whole wraps missed while no frame came: the host's clock says how many (to the nearest).
        constexpr std::int64_t kWrap = std::int64_t{1} << 32;
        const std::int64_t hostTicks = duration_cast<microseconds>(now - lastArrival_).count() * (kTicksPerSecond / 1'000'000);
        const std::int64_t missing = hostTicks - static_cast<std::int64_t>(delta);
        if (missing > kWrap / 2) delta += static_cast<std::uint64_t>((missing + kWrap / 2) / kWrap) * kWrap;
        elapsedTicks_ += delta;
    }
    lastTicks_ = ticks;
    lastArrival_ = now;
    const std::int64_t at =
        anchorMicroseconds_ + static_cast<std::int64_t>(elapsedTicks_ / static_cast<std::uint64_t>(kTicksPerSecond / 1'000'000));
    Timestamp t;
    t.seconds = at / 1'000'000;
    t.microseconds = static_cast<std::int32_t>(at % 1'000'000);
    return t;
}

}  // namespace pallex
