// rtnetlink link notifications. Main thread.
#include "capturehelper/LinkWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace pallex::capturehelper {

Result<LinkWatch> LinkWatch::open(int ifindex) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        const int code = errno;
        return Error{code, std::string("Could not watch the network interfaces (rtnetlink): ") +
                               std::strerror(code) + "."};
    }
    return LinkWatch(std::move(socket), ifindex);
}

bool LinkWatch::removed() {
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
        const ssize_t length = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            // ENOBUFS: notifications were lost, so ask whether the interface is still there.
            if (errno == ENOBUFS) {
                char name[IF_NAMESIZE];
                if (if_indextoname(static_cast<unsigned>(ifindex_), name) == nullptr) return true;
                continue;
            }
            return false;  // EAGAIN: all read
        }
        const auto size = static_cast<std::size_t>(length);
        constexpr std::size_t kHeader = NLMSG_ALIGN(sizeof(nlmsghdr));
        for (std::size_t offset = 0; offset + kHeader <= size;) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            if (header->nlmsg_len < kHeader || offset + header->nlmsg_len > size) break;
            if (header->nlmsg_type == RTM_DELLINK && header->nlmsg_len >= kHeader + sizeof(ifinfomsg)) {
                const auto* link = reinterpret_cast<const ifinfomsg*>(buffer + offset + kHeader);
                // A bridge announces a port leaving it with RTM_DELLINK of family AF_BRIDGE; the device
                // stays.
                if (link->ifi_index == ifindex_ && link->ifi_family != AF_BRIDGE) return true;
            }
            offset += NLMSG_ALIGN(header->nlmsg_len);
        }
    }
}

}  // namespace pallex::capturehelper
