// Why a capture helper command failed: the kind the parent acts on, the exit status, libpcap's status when it
// gave one, and one line for the user. A plain value, used on the main thread.
#pragma once

#include <optional>
#include <string>

namespace pallex::capturehelper {

// Exit statuses besides 0 (success) and 1 (every other failure).
inline constexpr int kExitFailed = 1;
inline constexpr int kExitInvalid = 2;
inline constexpr int kExitBusy = 3;
inline constexpr int kExitPermission = 4;

struct CaptureFailure {
    std::string kind;  // invalid, busy, permission, no-interface, monitor-refused, activate, channel, …
    std::string reason;
    int exitCode = kExitFailed;
    std::optional<int> pcapStatus;

    static CaptureFailure invalid(std::string reason) {
        return {"invalid", std::move(reason), kExitInvalid, {}};
    }
    static CaptureFailure failed(std::string kind, std::string reason) {
        return {std::move(kind), std::move(reason), kExitFailed, {}};
    }
    // A system call or netlink refusal: EPERM/EACCES become "permission" (exit 4), anything else `kind`.
    static CaptureFailure fromErrno(int code, std::string kind, std::string reason) {
        if (code == 1 /* EPERM */ || code == 13 /* EACCES */) {
            return {"permission", std::move(reason), kExitPermission, {}};
        }
        return failed(std::move(kind), std::move(reason));
    }
};

}  // namespace pallex::capturehelper
