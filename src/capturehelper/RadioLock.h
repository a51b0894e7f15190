// The lock that keeps two captures off one radio: an abstract unix socket bound to "pallex-capture/<key>".
// The kernel releases it when the process ends, however it ends, and it needs no writable folder. Main
// thread.
#pragma once

#include <string>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex::capturehelper {

class RadioLock {
public:
    // Error{EADDRINUSE, …} when another capture holds the radio.
    static Result<RadioLock> acquire(const std::string& key);

private:
    explicit RadioLock(UniqueFd socket) : socket_(std::move(socket)) {}
    UniqueFd socket_;
};

}  // namespace pallex::capturehelper
