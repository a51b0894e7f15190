// systemd-logind's Inhibit over the system bus. Any thread: the blocking call runs on the caller's thread
// (QDBusConnection is thread-safe) and the table of held locks is guarded by a mutex.
#include "platform/linux/PowerAssertionLinux.h"

#include <fcntl.h>

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pallex {
namespace {

constexpr int kInhibitTimeoutMs = 5000;

Error dbusError(const QString& what, const QDBusMessage& reply) {
    const int code =
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ? EACCES : EIO;
    return Error{code, (what + QStringLiteral(": ") + reply.errorMessage() + QStringLiteral(" (") +
                        reply.errorName() + QStringLiteral(")."))
                           .toStdString()};
}

}  // namespace

PowerAssertionLinux::PowerAssertionLinux(QDBusConnection systemBus) : bus_(std::move(systemBus)) {}

PowerAssertionLinux::~PowerAssertionLinux() = default;

Result<PowerAssertionId> PowerAssertionLinux::createNoIdleSleepAssertion(const QString& reason) {
    const QString what = QStringLiteral("Could not take an idle sleep inhibitor lock from systemd-logind");
    if (!bus_.isConnected()) {
        return Error{ENOTCONN, (what + QStringLiteral(": the system bus is not reachable (") +
                                bus_.lastError().message() + QStringLiteral(")."))
                                   .toStdString()};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // "block" rather than "delay": the capture must not be interrupted by sleep at all, not merely warned.
    call << QStringLiteral("idle:sleep") << QStringLiteral("Pallex") << reason << QStringLiteral("block");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kInhibitTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return dbusError(what, reply);

    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || !arguments.front().canConvert<QDBusUnixFileDescriptor>()) {
        return Error{EPROTO, (what + QStringLiteral(": the answer holds no file descriptor.")).toStdString()};
    }
    const auto lock = qvariant_cast<QDBusUnixFileDescriptor>(arguments.front());
    // Our own close-on-exec copy: Qt closes its copy with the reply, and a child we spawn later (the
    // analyser, a user command) must not inherit the lock and keep the machine awake after the capture has
    // ended.
    UniqueFd fd(lock.isValid() ? ::fcntl(lock.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1);
    if (!fd.valid()) {
        const int code = lock.isValid() ? errno : EPROTO;
        return Error{code, (what + QStringLiteral(": the lock's file descriptor is unusable (") +
                            QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(")."))
                               .toStdString()};
    }

    const std::lock_guard guard(mutex_);
    do {
        ++lastId_;  // wraps past 0, which means "none"
    } while (lastId_ == 0 || held_.contains(lastId_));
    held_.emplace(lastId_, std::move(fd));
    return lastId_;
}

bool PowerAssertionLinux::release(PowerAssertionId id) {
    UniqueFd fd;  // closed outside the mutex; closing it is what ends the inhibition
    {
        const std::lock_guard guard(mutex_);
        const auto it = held_.find(id);
        if (it == held_.end()) return false;
        fd = std::move(it->second);
        held_.erase(it);
    }
    return true;
}

std::unique_ptr<PowerAssertion> makePowerAssertion() {
    return std::make_unique<PowerAssertionLinux>(QDBusConnection::systemBus());
}

}  // namespace pallex
