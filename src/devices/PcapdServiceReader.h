// Traces a phone through its packet-capture service (com.apple.pcapd), reached through usbmuxd with
// libimobiledevice: where no rvictl exists, this is how a phone's traffic is read. Each message the service
// sends is parsed (PcapdPacket) into an Ethernet frame.
//
// Threads: construct, stop and destroy on one owning thread (the device's main thread); opening the service,
// the receive loop and every handler run on the reader's thread "pallex-pcapd", which also frees the
// libimobiledevice clients. stop never waits: the loop sees it within kReceiveTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "devices/PcapdPacket.h"
#include "platform/NamedThread.h"
#include "platform/Result.h"

namespace pallex {

class PcapdServiceReader {
public:
    static constexpr const char* kServiceName = "com.apple.pcapd";
    static constexpr std::chrono::milliseconds kReceiveTimeout{250};

    // All on the reader's thread. Either failed or stopped ends a run, exactly once, and nothing follows it.
    struct Handlers {
        std::function<void()> opened;                   // the service answers; frames follow
        std::function<void(const PcapdPacket&)> frame;  // one parsed frame
        std::function<void(const Error&)> failed;       // code 1: could not open; code 2: broke off
        std::function<void()> stopped;                  // ended by stop (also when stopped while opening)
    };

    // Starts the reader's thread at once; udid is the phone's identifier as usbmuxd knows it.
    PcapdServiceReader(std::string udid, Handlers handlers);
    // Stops and joins the thread; the handlers are not called after this returns.
    ~PcapdServiceReader();
    PcapdServiceReader(const PcapdServiceReader&) = delete;
    PcapdServiceReader& operator=(const PcapdServiceReader&) = delete;

    void stop();

    // True when usbmuxd can be asked for phones: its socket (/var/run/usbmuxd, or the one that
    // USBMUXD_SOCKET_ADDRESS names) exists, or USBMUXD_SOCKET_ADDRESS names a TCP address. Any thread.
    static bool usbmuxdIsReachable();

    // Messages refused by the parser in this run. Any thread.
    std::uint64_t malformedMessages() const { return malformed_.load(); }

private:
    void run(std::stop_token stop);  // the reader's thread

    const std::string udid_;
    const Handlers handlers_;
    std::atomic<std::uint64_t> malformed_{0};
    NamedThread thread_;  // last: it starts in the constructor and uses everything above
};

}  // namespace pallex
