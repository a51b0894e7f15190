// Interface events from the kernel for every Wi-Fi interface: nl80211's "mlme" and "config" multicast groups
// (association, disconnection, interface changes, adapters plugged in or removed) and rtnetlink's link group
// (up/down).
// Threads: made and destroyed on the owner's thread (the main thread); the sockets are read on its own named
// thread, which calls the sink there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/WiFiClient.h"

struct nl_msg;
struct nl_sock;

namespace pallex {

class Nl80211EventMonitor {
public:
    // Called on the monitor thread, once per event, with the interface it is about (-1 for
    // InterfacesChanged).
    using Sink = std::function<void(WiFiEventType, int ifindex)>;

    // Starts reading at once. Without nl80211 in the kernel only link events arrive.
    static Result<std::unique_ptr<Nl80211EventMonitor>> start(Sink sink);
    // Wakes the thread and waits for it.
    ~Nl80211EventMonitor();
    Nl80211EventMonitor(const Nl80211EventMonitor&) = delete;
    Nl80211EventMonitor& operator=(const Nl80211EventMonitor&) = delete;

    // The events an nl80211 notification means for interface `ifindex` (pure).
    static std::vector<WiFiEventType> eventsForNl80211Message(nl_msg* message, int ifindex);
    // Whether a notification says an adapter or an interface appeared or went (pure).
    static bool changesInterfaceList(nl_msg* message);
    // The events an rtnetlink link notification means for `ifindex`, given whether the link was last seen up;
    // updates that (pure).
    static std::vector<WiFiEventType> eventsForLinkMessage(nl_msg* message, int ifindex,
                                                           std::optional<bool>& wasUp);

private:
    struct SocketDeleter {
        void operator()(nl_sock* socket) const;
    };
    using Socket = std::unique_ptr<nl_sock, SocketDeleter>;

    explicit Nl80211EventMonitor(Sink sink) : sink_(std::move(sink)) {}
    void run(const std::stop_token& stop);  // monitor thread
    void receive(nl_sock* socket);          // monitor thread
    static int onNl80211Message(nl_msg* message, void* self);
    static int onLinkMessage(nl_msg* message, void* self);

    const Sink sink_;
    std::optional<Nl80211Socket> nl80211_;  // none without nl80211
    Socket link_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::map<int, std::optional<bool>> linkUp_;  // by interface index; monitor thread only, once started
    std::optional<NamedThread> thread_;          // last: stopped before the sockets close
};

}  // namespace pallex
