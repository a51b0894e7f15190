// The event reader: a poll loop over the nl80211 and rtnetlink sockets and a wake pipe, on thread
// "wifi-events". The owner's thread only starts and stops it.
#include "wifi/Nl80211EventMonitor.h"

#include <fcntl.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Log.h"
#include "wifi/LinkState.h"
#include "wifi/Nl80211Attributes.h"

namespace pallex {

void Nl80211EventMonitor::SocketDeleter::operator()(nl_sock* socket) const {
    nl_socket_free(socket);
}

// Sockets, callbacks and pipe are all set up on the caller's thread before the reader thread
// exists, so none of it needs a lock. An early return destroys a monitor whose thread_ is still
// empty, which the destructor allows for.
Result<std::unique_ptr<Nl80211EventMonitor>> Nl80211EventMonitor::start(Sink sink) {
    std::unique_ptr<Nl80211EventMonitor> monitor(new Nl80211EventMonitor(std::move(sink)));

    Result<Nl80211Socket> nl80211 = Nl80211Socket::open();
    if (nl80211) {
        nl_sock* socket = nl80211->get();
        // Notifications carry no sequence numbers of ours.
        nl_socket_disable_seq_check(socket);
        // The callback keeps a raw pointer to the monitor. That holds because the monitor lives on
        // the heap: handing the unique_ptr to the caller does not move the object.
        nl_socket_modify_cb(socket, NL_CB_VALID, NL_CB_CUSTOM, onNl80211Message, monitor.get());
        for (const char* group : {"mlme", "config"}) {
            const Result<int> id = nl80211->multicastGroup(group);
            if (!id) return id.error();
            if (const int error = nl_socket_add_membership(socket, *id); error < 0) {
                return Error{EIO, std::string("Could not join nl80211's \"") + group +
                                      "\" events: " + nl_geterror(error) + "."};
            }
        }
        // This has to follow the group lookups, which wait for the kernel's reply on this same
        // socket. From here on a read with nothing queued returns -NLE_AGAIN instead of blocking
        // the thread where the wake pipe could not reach it.
        nl_socket_set_nonblocking(socket);
        monitor->nl80211_.emplace(std::move(*nl80211));
    } else if (nl80211.error().code != kNl80211Missing) {
        // Every other failure ends start. When nl80211 is missing, nl80211_ stays empty and run
        // polls only the link socket and the pipe.
        return nl80211.error();
    }

    monitor->link_.reset(nl_socket_alloc());
    nl_sock* link = monitor->link_.get();
    if (link == nullptr) return Error{ENOMEM, "Could not allocate a netlink socket."};
    nl_socket_disable_seq_check(link);
    nl_socket_modify_cb(link, NL_CB_VALID, NL_CB_CUSTOM, onLinkMessage, monitor.get());
    // The socket has no descriptor until it is connected, so joining the group and switching to
    // non-blocking must come after this.
    if (const int error = nl_connect(link, NETLINK_ROUTE); error < 0) {
        return Error{EIO,
                     std::string("Could not open a routing netlink socket: ") + nl_geterror(error) + "."};
    }
    if (const int error = nl_socket_add_membership(link, RTNLGRP_LINK); error < 0) {
        return Error{EIO, std::string("Could not join the link events: ") + nl_geterror(error) + "."};
    }
    nl_socket_set_nonblocking(link);

    std::array<int, 2> pipe{-1, -1};
    if (::pipe2(pipe.data(), O_CLOEXEC | O_NONBLOCK) < 0) {
        return Error{
            errno, std::string("Could not create the Wi-Fi event wake pipe: ") + std::strerror(errno) + "."};
    }
    monitor->wakeRead_.reset(pipe[0]);
    monitor->wakeWrite_.reset(pipe[1]);

    Nl80211EventMonitor* self = monitor.get();
    // Starting the thread is the last step, because run reads the descriptors once at its
    // beginning and may call the sink straight away.
    monitor->thread_.emplace("wifi-events", [self](std::stop_token stop) { self->run(stop); });
    return monitor;
}

// thread_ is empty when start failed part way, and then there is nothing to wake. Otherwise the
// stop request ends the loop condition and the byte ends a poll that has no timeout. The join must
// finish before the members go, since run and the callbacks use them through raw pointers.
Nl80211EventMonitor::~Nl80211EventMonitor() {
    if (!thread_) return;
    thread_->requestStop();
    const char byte = 0;
    // The pipe is never full: the thread stops at its first byte.
    if (::write(wakeWrite_.get(), &byte, 1) < 0) logLine("Wi-Fi events: could not wake the event thread");
    thread_->join();
}

// The descriptors are collected once, so the sockets and the pipe must stay the same for as long
// as the thread runs.
void Nl80211EventMonitor::run(const std::stop_token& stop) {
    std::array<pollfd, 3> fds{};
    fds[0] = {wakeRead_.get(), POLLIN, 0};
    fds[1] = {nl_socket_get_fd(link_.get()), POLLIN, 0};
    fds[2] = {nl80211_ ? nl_socket_get_fd(nl80211_->get()) : -1, POLLIN, 0};  // poll skips a negative fd
    while (!stop.stop_requested()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logFormat("Wi-Fi events: poll failed: %s; no more interface events", std::strerror(errno));
            return;
        }
        // Any revents bit counts, not just POLLIN: a socket with a pending error shows POLLERR,
        // and only reading it fetches and clears that error. The pipe is checked first, so once
        // its byte is seen no further notification is read.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) receive(link_.get());
        if (fds[2].revents != 0) receive(nl80211_->get());
    }
}

// Reading hands each valid message to onNl80211Message or onLinkMessage, so the sink runs inside
// this call. -NLE_AGAIN only means there was nothing to read.
void Nl80211EventMonitor::receive(nl_sock* socket) {
    const int result = nl_recvmsgs_default(socket);
    if (result >= 0 || result == -NLE_AGAIN) return;
    if (result == -NLE_NOMEM) {
        // The kernel dropped notifications (ENOBUFS): anything may have changed, so say everything did.
        sink_(WiFiEventType::InterfacesChanged, -1);
        // linkUp_ holds the interfaces that link messages have named so far. With indexes 3 and 5
        // in it, the sink is called nine times: once for InterfacesChanged, then four times for
        // each interface.
        for (const auto& [ifindex, up] : linkUp_) {
            for (const WiFiEventType type : {WiFiEventType::BSSID, WiFiEventType::Power,
                                             WiFiEventType::ModeChange, WiFiEventType::SSID}) {
                sink_(type, ifindex);
            }
        }
        return;
    }
    logFormat("Wi-Fi events: reading a notification failed: %s", nl_geterror(result));
}

// One notification can reach the sink several times. NL80211_CMD_DEL_INTERFACE for index 4 gives
// InterfacesChanged with -1, then Power and ModeChange with 4. A message without an interface
// index gives at most InterfacesChanged.
int Nl80211EventMonitor::onNl80211Message(nl_msg* message, void* self) {
    auto* monitor = static_cast<Nl80211EventMonitor*>(self);
    if (changesInterfaceList(message)) monitor->sink_(WiFiEventType::InterfacesChanged, -1);
    const nlmsghdr* header = nlmsg_hdr(message);
    // The generic netlink header must fit before attributes are parsed behind it: 16 bytes of
    // netlink header plus 4 make 20 the smallest length accepted.
    if (header->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return NL_OK;
    // Indexed by attribute type up to and including NL80211_ATTR_MAX, hence the extra element.
    // Entries start null, so an absent attribute stays null.
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    if (const auto target = nl80211::attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX])) {
        const int ifindex = static_cast<int>(*target);
        for (const WiFiEventType type : eventsForNl80211Message(message, ifindex))
            monitor->sink_(type, ifindex);
    }
    return NL_OK;
}

int Nl80211EventMonitor::onLinkMessage(nl_msg* message, void* self) {
    auto* monitor = static_cast<Nl80211EventMonitor*>(self);
    nlmsghdr* header = nlmsg_hdr(message);
    if (nlmsg_datalen(header) < static_cast<int>(sizeof(ifinfomsg))) return NL_OK;
    ifinfomsg link{};
    std::memcpy(&link, nlmsg_data(header), sizeof link);
    // operator[] adds an empty entry for an interface not seen before, which eventsForLinkMessage
    // reads as "state unknown". The reference stays valid through the loop because the entry is
    // erased only afterwards.
    std::optional<bool>& wasUp = monitor->linkUp_[link.ifi_index];
    for (const WiFiEventType type : eventsForLinkMessage(message, link.ifi_index, wasUp)) {
        monitor->sink_(type, link.ifi_index);
    }
    // A removed link is forgotten, so the map does not grow with every interface that ever existed.
    if (header->nlmsg_type == RTM_DELLINK) monitor->linkUp_.erase(link.ifi_index);
    return NL_OK;
}

bool Nl80211EventMonitor::changesInterfaceList(nl_msg* message) {
    const nlmsghdr* header = nlmsg_hdr(message);
    if (header->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return false;
    switch (nl80211::genericHeader(message)->cmd) {
        case NL80211_CMD_NEW_WIPHY:
        case NL80211_CMD_DEL_WIPHY:
        case NL80211_CMD_NEW_INTERFACE:
        case NL80211_CMD_DEL_INTERFACE:
            return true;
        default:
            return false;
    }
}

// A message about another interface, or about none, yields an empty list. onNl80211Message passes
// the index it has just read from the same message, so there the filter lets it through.
std::vector<WiFiEventType> Nl80211EventMonitor::eventsForNl80211Message(nl_msg* message, int ifindex) {
    const nlmsghdr* header = nlmsg_hdr(message);
    if (header->nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return {};
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const auto target = nl80211::attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX]);
    if (!target || static_cast<int>(*target) != ifindex) return {};

    switch (nl80211::genericHeader(message)->cmd) {
        case NL80211_CMD_CONNECT:
            // A failed attempt leaves the interface where it was.
            if (nl80211::attributeValue<std::uint16_t>(attributes[NL80211_ATTR_STATUS_CODE]).value_or(0) !=
                0) {
                return {};
            }
            return {WiFiEventType::BSSID, WiFiEventType::SSID};
        case NL80211_CMD_ROAM:
        case NL80211_CMD_DISCONNECT:
            return {WiFiEventType::BSSID, WiFiEventType::SSID};
        case NL80211_CMD_NEW_INTERFACE:
        case NL80211_CMD_SET_INTERFACE:
            return {WiFiEventType::ModeChange};
        case NL80211_CMD_DEL_INTERFACE:
            // A removal can report Power twice, since RTM_DELLINK on the other socket also yields
            // it if the link was last seen up.
            return {WiFiEventType::Power, WiFiEventType::ModeChange};
        default:
            return {};
    }
}

// An empty wasUp equals neither true nor false, so the first RTM_NEWLINK for an interface reports
// Power even if the link is down. After that, up, up, down gives nothing for the repeated up and
// one Power for the down. RTM_DELLINK counts as down whatever its flags say.
std::vector<WiFiEventType> Nl80211EventMonitor::eventsForLinkMessage(nl_msg* message, int ifindex,
                                                                     std::optional<bool>& wasUp) {
    nlmsghdr* header = nlmsg_hdr(message);
    if (header->nlmsg_type != RTM_NEWLINK && header->nlmsg_type != RTM_DELLINK) return {};
    if (nlmsg_datalen(header) < static_cast<int>(sizeof(ifinfomsg))) return {};
    ifinfomsg link{};
    std::memcpy(&link, nlmsg_data(header), sizeof link);
    if (link.ifi_index != ifindex) return {};
    const bool up = header->nlmsg_type == RTM_NEWLINK && (link.ifi_flags & IFF_UP) != 0;
    // Most link notifications are about addresses, statistics or carrier: only a change of IFF_UP counts.
    if (wasUp == up) return {};
    wasUp = up;
    return {WiFiEventType::Power};
}

}  // namespace pallex
