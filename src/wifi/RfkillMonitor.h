// The radio's power as Linux decides it: the rfkill switches (/dev/rfkill) of one Wi-Fi adapter, soft
// (NetworkManager's "Wi-Fi off", airplane mode) or hard (a hardware switch). Reads the state once, then
// follows the kernel's events on its own thread ("pallex-rfkill"). powerOn() from any thread; the change
// handler runs on "pallex-rfkill".
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

// Where the kernel shows rfkill; tests point both at their own FIFO and folder.
struct RfkillPaths {
    QString device = QStringLiteral("/dev/rfkill");
    QString sysfsRoot = QStringLiteral("/sys");
};

class RfkillMonitor {
public:
    // The adapter behind interfaceName (and adapter number wiphy, when known). Reads the switches as they are
    // now, then follows them. An error when the device cannot be opened (no rfkill in this kernel).
    static Result<std::unique_ptr<RfkillMonitor>> start(const QString& interfaceName,
                                                        std::optional<std::uint32_t> wiphy,
                                                        const RfkillPaths& paths = {});
    ~RfkillMonitor();  // stops and joins the thread
    RfkillMonitor(const RfkillMonitor&) = delete;
    RfkillMonitor& operator=(const RfkillMonitor&) = delete;

    // Off when a switch of the adapter blocks it, softly or by hardware; on when none does, and when the
    // adapter has no switch at all. Any thread.
    bool powerOn() const;
    // Called on "pallex-rfkill" after each change of powerOn(). Any thread; null for none.
    void setChangeHandler(std::function<void()> handler);

private:
    struct Switch {
        std::uint8_t type = 0;
        bool soft = false;
        bool hard = false;
    };
    RfkillMonitor(QString interfaceName, std::optional<std::uint32_t> wiphy, RfkillPaths paths,
                  UniqueFd device, UniqueFd wake);
    // The rfkill indices sysfs lists for the adapter.
    std::set<std::uint32_t> adapterSwitches() const;
    // Reads every event waiting; false at the end of the device. Under mutex_ for the state.
    bool readEvents();
    bool computePowerOn() const;  // mutex_ held
    void follow(std::stop_token stop);

    const QString interfaceName_;
    const std::optional<std::uint32_t> wiphy_;
    const RfkillPaths paths_;
    const UniqueFd device_;
    const UniqueFd wake_;  // an eventfd: written to stop the thread

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Switch> switches_;  // guarded by mutex_; every switch the kernel reports
    std::set<std::uint32_t> adapter_;           // guarded by mutex_
    std::function<void()> handler_;             // guarded by mutex_
    std::unique_ptr<NamedThread> thread_;
};

}  // namespace pallex
