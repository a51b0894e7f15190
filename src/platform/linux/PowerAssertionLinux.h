// The "no idle sleep" assertion on Linux: a systemd-logind inhibitor lock ("idle:sleep", mode "block") whose
// file descriptor we hold until release. Thread-safe: any thread creates and releases.
#pragma once

#include <QDBusConnection>
#include <map>
#include <mutex>

#include "platform/PowerAssertion.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PowerAssertionLinux final : public PowerAssertion {
public:
    // logind is reached on `systemBus`; tests pass a connection to a private bus with a fake login1.
    explicit PowerAssertionLinux(QDBusConnection systemBus);
    ~PowerAssertionLinux() override;

    Result<PowerAssertionId> createNoIdleSleepAssertion(const QString& reason) override;
    bool release(PowerAssertionId id) override;

private:
    QDBusConnection bus_;
    std::mutex mutex_;  // guards the two members below; never held during a D-Bus call
    PowerAssertionId lastId_ = 0;
    std::map<PowerAssertionId, UniqueFd> held_;  // logind keeps the lock while any copy of the fd is open
};

}  // namespace pallex
