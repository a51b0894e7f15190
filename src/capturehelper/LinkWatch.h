// Notices that a network interface was removed (an adapter unplugged, its driver unloaded, the interface
// deleted) through rtnetlink's link notifications: libpcap alone may only see the interface go down and then
// hear nothing more. Main thread.
#pragma once

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex::capturehelper {

class LinkWatch {
public:
    // Watches the interface with this index; open it before the interface is used, so no removal is missed.
    static Result<LinkWatch> open(int ifindex);

    // Readable when notifications wait.
    int fd() const { return socket_.get(); }
    // Reads the waiting notifications; true once the interface has been removed.
    bool removed();

private:
    LinkWatch(UniqueFd socket, int ifindex) : socket_(std::move(socket)), ifindex_(ifindex) {}
    UniqueFd socket_;
    int ifindex_;
};

}  // namespace pallex::capturehelper
