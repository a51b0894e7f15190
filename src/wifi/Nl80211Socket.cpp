// nl80211 requests over libnl-genl-3. Runs on whichever thread owns the socket.
#include "wifi/Nl80211Socket.h"

#include <netlink/errno.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pallex {
namespace {

// Lives on the stack of Nl80211Socket::request and is shared with the four callbacks below through
// their void pointer. They run inside nl_recvmsgs, so it outlives their use of it.
struct RequestState {
    const std::function<void(nl_msg*)>* onMessage = nullptr;
    int error = 1;  // 1 while waiting, 0 when done, a negative errno when refused
};

// An empty onMessage is allowed: the answers are then dropped and only the outcome counts.
int onValid(nl_msg* message, void* arg) {
    auto* state = static_cast<RequestState*>(arg);
    if (*state->onMessage) (*state->onMessage)(message);
    return NL_OK;
}

// Called for the message that ends a dump. A request that is not a dump ends in onAck or onError
// instead.
int onFinish(nl_msg*, void* arg) {
    static_cast<RequestState*>(arg)->error = 0;
    return NL_SKIP;
}

int onAck(nl_msg*, void* arg) {
    static_cast<RequestState*>(arg)->error = 0;
    return NL_STOP;
}

// The stored value must be negative: 0 would pass for success and a positive one would keep
// request waiting, so anything unexpected becomes -EPROTO.
int onError(sockaddr_nl*, nlmsgerr* error, void* arg) {
    // The kernel's own errno: libnl's return codes would lose it in translation.
    static_cast<RequestState*>(arg)->error = error->error < 0 ? error->error : -EPROTO;
    return NL_STOP;
}

std::string errnoText(int code) {
    return std::strerror(code);
}

}  // namespace

void Nl80211MessageDeleter::operator()(nl_msg* message) const {
    nlmsg_free(message);
}

void Nl80211Socket::SocketDeleter::operator()(nl_sock* socket) const {
    nl_socket_free(socket);  // closes the file descriptor too
}

// The family id is assigned by the running kernel, so it is looked up by name, which needs the
// connected socket. The separate kNl80211Missing code lets Nl80211EventMonitor::start go on with
// link events alone.
Result<Nl80211Socket> Nl80211Socket::open() {
    std::unique_ptr<nl_sock, SocketDeleter> socket(nl_socket_alloc());
    if (!socket) return Error{ENOMEM, "Could not allocate a netlink socket."};
    if (const int error = genl_connect(socket.get()); error < 0) {
        return Error{EIO,
                     std::string("Could not open a generic netlink socket: ") + nl_geterror(error) + "."};
    }
    const int familyId = genl_ctrl_resolve(socket.get(), "nl80211");
    if (familyId < 0) {
        return Error{kNl80211Missing, std::string("The kernel has no nl80211 (") + nl_geterror(familyId) +
                                          "): no Wi-Fi support."};
    }
    return Nl80211Socket(std::move(socket), familyId);
}

// Port and sequence number are left automatic, and nl_send_auto fills them in. A null result may
// be passed straight to request, which turns it into ENOMEM.
Nl80211Message Nl80211Socket::newMessage(std::uint8_t command, int flags) const {
    Nl80211Message message(nlmsg_alloc());
    if (message &&
        genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, familyId_, 0, flags, command, 0) == nullptr) {
        message.reset();
    }
    return message;
}

// Blocks until the kernel has finished, refused or acknowledged the request, calling onMessage on
// this thread for each answer before it returns.
Result<void> Nl80211Socket::request(Nl80211Message message, const std::function<void(nl_msg*)>& onMessage,
                                    const char* what) const {
    if (!message) return Error{ENOMEM, std::string(what) + ": out of memory."};
    // A callback set for this request alone: the handlers installed on the socket itself are left
    // as they are, and none of them keeps a pointer to state after the return.
    std::unique_ptr<nl_cb, void (*)(nl_cb*)> callbacks(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
    if (!callbacks) return Error{ENOMEM, std::string(what) + ": out of memory."};
    RequestState state{&onMessage};
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onValid, &state);
    nl_cb_set(callbacks.get(), NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &state);
    nl_cb_set(callbacks.get(), NL_CB_ACK, NL_CB_CUSTOM, onAck, &state);
    nl_cb_err(callbacks.get(), NL_CB_CUSTOM, onError, &state);

    // By default nl_send_auto also asks for an acknowledgement, so a command that has no answer of
    // its own still ends the loop below.
    if (const int sent = nl_send_auto(socket_.get(), message.get()); sent < 0) {
        return Error{EIO, std::string(what) + ": " + nl_geterror(sent) + "."};
    }
    // One receive may not be enough: a dump can span several datagrams, and an acknowledgement can
    // arrive after the answer.
    while (state.error > 0) {
        // A receive error matters only while the outcome is open; once a callback has recorded
        // one, that stands.
        if (const int received = nl_recvmsgs(socket_.get(), callbacks.get());
            received < 0 && state.error > 0) {
            return Error{EIO, std::string(what) + ": " + nl_geterror(received) + "."};
        }
    }
    // The sign is flipped for the caller: a stored -EBUSY is returned as code EBUSY with its
    // strerror text.
    if (state.error < 0) return Error{-state.error, std::string(what) + ": " + errnoText(-state.error) + "."};
    return {};
}

// The lookup makes its own round trip to the kernel, so it belongs before the socket is made
// non-blocking. The id is what nl_socket_add_membership takes.
Result<int> Nl80211Socket::multicastGroup(const char* name) const {
    const int group = genl_ctrl_resolve_grp(socket_.get(), "nl80211", name);
    if (group < 0) {
        return Error{ENOENT, std::string("nl80211 has no multicast group \"") + name +
                                 "\": " + nl_geterror(group) + "."};
    }
    return group;
}

}  // namespace pallex
