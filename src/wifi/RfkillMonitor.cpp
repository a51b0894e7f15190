// Reads struct rfkill_event records (one per read, RFKILL_EVENT_SIZE_V1 bytes: the layout every kernel
// delivers to a reader that asks for it) from /dev/rfkill. Opening it yields an ADD event for each switch,
// then ADD, DEL and CHANGE as they happen. Threads: start() on the caller's; events on "pallex-rfkill".
#include "wifi/RfkillMonitor.h"

#include <fcntl.h>
#include <linux/rfkill.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstring>

#include "platform/Log.h"

namespace pallex {
namespace {

// Takes the index from the folder name: "rfkill3" gives 3, and a name with no number after the
// prefix is skipped. A folder that does not exist yields no names, so found is left unchanged.
void addSwitchesIn(const QString& folder, std::set<std::uint32_t>& found) {
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("rfkill*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const std::uint32_t index = name.mid(6).toUInt(&ok);
        if (ok) found.insert(index);
    }
}

}  // namespace

Result<std::unique_ptr<RfkillMonitor>> RfkillMonitor::start(const QString& interfaceName,
                                                            std::optional<std::uint32_t> wiphy,
                                                            const RfkillPaths& paths) {
    // O_NONBLOCK is essential: readEvents() reads until the device has nothing more, and a
    // blocking read there would hang start() with mutex_ held.
    UniqueFd device(::open(paths.device.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!device.valid()) {
        return Error{errno, "Cannot read the radio switches from " + paths.device.toStdString() + ": " +
                                std::strerror(errno) + "."};
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid())
        return Error{errno, std::string("Cannot follow the radio switches: ") + std::strerror(errno)};
    std::unique_ptr<RfkillMonitor> monitor(
        new RfkillMonitor(interfaceName, wiphy, paths, std::move(device), std::move(wake)));
    {
        // The lock must be released before readEvents(), which takes the same non-recursive mutex.
        std::lock_guard lock(monitor->mutex_);
        monitor->adapter_ = monitor->adapterSwitches();
    }
    // The initial ADD events are waiting already: powerOn() is right from the start.
    if (monitor->readEvents()) {
        // The raw pointer stays good when the unique_ptr is moved to the caller, and the
        // destructor joins the thread before the object goes away. If the first read fails, no
        // thread starts and powerOn() keeps answering from what was read.
        RfkillMonitor* self = monitor.get();
        monitor->thread_ = std::make_unique<NamedThread>(
            "pallex-rfkill", [self](std::stop_token stop) { self->follow(stop); });
    }
    return monitor;
}

RfkillMonitor::RfkillMonitor(QString interfaceName, std::optional<std::uint32_t> wiphy, RfkillPaths paths,
                             UniqueFd device, UniqueFd wake)
    : interfaceName_(std::move(interfaceName)),
      wiphy_(wiphy),
      paths_(std::move(paths)),
      device_(std::move(device)),
      wake_(std::move(wake)) {}

RfkillMonitor::~RfkillMonitor() {
    // The thread waits in poll() without a timeout and would not notice the stop request alone, so
    // the write to the eventfd wakes it. The request comes first, so that it is already visible on
    // waking. The change handler must not destroy the monitor, as the thread would then join
    // itself.
    if (thread_) {
        thread_->requestStop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
        thread_->join();
    }
}

// Looks the adapter up both by interface name and, when known, by number; the set merges a switch
// found both ways. Wiphy 0 is looked up under class/ieee80211/phy0.
std::set<std::uint32_t> RfkillMonitor::adapterSwitches() const {
    std::set<std::uint32_t> found;
    addSwitchesIn(
        paths_.sysfsRoot + QStringLiteral("/class/net/") + interfaceName_ + QStringLiteral("/phy80211"),
        found);
    if (wiphy_)
        addSwitchesIn(paths_.sysfsRoot + QStringLiteral("/class/ieee80211/phy%1").arg(*wiphy_), found);
    return found;
}

bool RfkillMonitor::computePowerOn() const {
    for (const std::uint32_t index : adapter_) {
        const auto found = switches_.find(index);
        // sysfs may list a switch whose event has not been read, or that has since been removed;
        // it then counts as not blocking.
        if (found == switches_.end()) continue;
        const Switch& s = found->second;
        if ((s.type == RFKILL_TYPE_WLAN || s.type == RFKILL_TYPE_ALL) && (s.soft || s.hard)) return false;
    }
    return true;
}

// Drains the device under one lock, so powerOn() never sees a batch half applied. An empty queue
// is the normal end and returns true; false tells the caller to stop following.
bool RfkillMonitor::readEvents() {
    std::lock_guard lock(mutex_);
    while (true) {
        rfkill_event event{};
        const ssize_t got = ::read(device_.get(), &event, RFKILL_EVENT_SIZE_V1);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            logFormat("rfkill: reading %s failed: %s", qPrintable(paths_.device), std::strerror(errno));
            return false;
        }
        // End of file, which a FIFO reports once its last writer has closed.
        if (got == 0) return false;
        if (got != RFKILL_EVENT_SIZE_V1) continue;  // not a whole event: nothing to trust in it
        switch (event.op) {
            case RFKILL_OP_ADD:
            case RFKILL_OP_CHANGE:
                switches_[event.idx] = {event.type, event.soft != 0, event.hard != 0};
                // A new switch may be the adapter's own, registered after it: sysfs shows it by now.
                if (event.op == RFKILL_OP_ADD) adapter_ = adapterSwitches();
                break;
            case RFKILL_OP_DEL:
                // The index may stay in adapter_; computePowerOn() passes over it because its
                // entry here is gone.
                switches_.erase(event.idx);
                break;
            default:
                break;
        }
    }
}

void RfkillMonitor::follow(std::stop_token stop) {
    // Once the thread runs, only its own readEvents() changes the switches, so this is the state
    // start() read and no change is missed in between.
    bool was = powerOn();
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logFormat("rfkill: waiting for events failed: %s", std::strerror(errno));
            return;
        }
        // Stopping takes precedence: events that arrived together with the wake-up are left
        // unread.
        if (fds[1].revents != 0 || stop.stop_requested()) return;
        const bool more = readEvents();
        std::function<void()> handler;
        bool now = true;
        {
            // The handler is copied under the lock but called outside it, so it may call powerOn()
            // or setChangeHandler() without deadlock.
            std::lock_guard lock(mutex_);
            now = computePowerOn();
            handler = handler_;
        }
        // Compares the state before and after a whole batch: a block and unblock read together
        // cause no call. was advances even without a handler, so one set later is not told of an
        // old change.
        if (now != was && handler) handler();
        was = now;
        // Checked last, so that a change read just before the device closed is still reported.
        if (!more || (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            logFormat("rfkill: %s has closed; the radio's power is no longer followed",
                      qPrintable(paths_.device));
            return;
        }
    }
}

bool RfkillMonitor::powerOn() const {
    std::lock_guard lock(mutex_);
    return computePowerOn();
}

// Does not call the new handler for the present state. The previous one may still be running, or
// about to run from its copy, after this returns, so what it uses must outlive that call.
void RfkillMonitor::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

}  // namespace pallex
