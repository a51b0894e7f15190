// A generic netlink socket bound to the kernel's nl80211 family, and the message type it sends: owners of the
// libnl handles. Thread-compatible: one socket per thread at a time (each operation of the interface opens
// its own, so callers on the main, capture and hopper threads never share one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Result.h"

struct nl_msg;
struct nl_sock;

namespace pallex {

// errno-style code of "this kernel has no nl80211": the state every caller treats as "no Wi-Fi support".
inline constexpr int kNl80211Missing = 19;  // ENODEV

struct Nl80211MessageDeleter {
    void operator()(nl_msg* message) const;
};
using Nl80211Message = std::unique_ptr<nl_msg, Nl80211MessageDeleter>;

class Nl80211Socket {
public:
    // Connects and resolves the family; Error{kNl80211Missing, …} when the kernel has no nl80211.
    static Result<Nl80211Socket> open();

    // A request for `command` with the flags given (NLM_F_DUMP for dumps), ready for attributes; null only
    // when memory is exhausted.
    Nl80211Message newMessage(std::uint8_t command, int flags = 0) const;

    // Sends the request and reads every answer until the kernel acknowledges it or ends the dump; each valid
    // answer goes to onMessage. A refusal comes back with the kernel's errno and its text after `what`.
    Result<void> request(Nl80211Message message, const std::function<void(nl_msg*)>& onMessage,
                         const char* what) const;

    // The id of one of nl80211's multicast groups ("mlme", "config", "scan", "regulatory").
    Result<int> multicastGroup(const char* name) const;

    int familyId() const { return familyId_; }
    nl_sock* get() const { return socket_.get(); }

private:
    struct SocketDeleter {
        void operator()(nl_sock* socket) const;
    };
    Nl80211Socket(std::unique_ptr<nl_sock, SocketDeleter> socket, int familyId)
        : socket_(std::move(socket)), familyId_(familyId) {}

    std::unique_ptr<nl_sock, SocketDeleter> socket_;
    int familyId_ = -1;
};

}  // namespace pallex
