// Keeping the machine from idle sleep while a capture runs. Thread-safe: a capture thread takes the
// assertion, whichever thread ends the capture releases it.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "platform/Result.h"

namespace pallex {

// Names one held assertion; 0 is never handed out and means "none" (as `sleepAssertionID` stores it).
using PowerAssertionId = std::uint32_t;

class PowerAssertion {
public:
    virtual ~PowerAssertion() = default;

    // Takes a "no idle sleep" assertion named `reason`, held until release() or until this object goes.
    // Blocks the calling thread for one round trip to the power service (a few seconds at most).
    virtual Result<PowerAssertionId> createNoIdleSleepAssertion(const QString& reason) = 0;

    // Ends the assertion; false when `id` is not held by this object (0, unknown or already released).
    virtual bool release(PowerAssertionId id) = 0;
};

// The power service of this platform, reached through the system bus.
std::unique_ptr<PowerAssertion> makePowerAssertion();

}  // namespace pallex
