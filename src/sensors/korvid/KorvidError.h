// The codes with which a Korvid connection reports that nothing could be run on the sensor. Thread-safe
// (constants).
#pragma once

namespace pallex {

enum class KorvidError : int {
    Unknown = 0,
    HostNotResolved = 1,
    Unreachable = 2,          // refused, or no answer within the connection timeout
    PromptCancelled = 3,      // credentials prompt cancelled, or the sensor's host key not trusted or changed
    AuthenticationRefused = 4,
};

}  // namespace pallex
