// A real avahi-daemon on a private system bus, on the loopback interface only, and avahi-publish announcing
// test services and host addresses through it. The bus lives as long as its object; the daemon can be stopped
// and started again on the same bus. One at a time on a machine (the daemon's pid file is fixed); the Avahi
// tests share a CTest resource lock. Test main thread only; needs root.
#pragma once

#include <net/if.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "support/TestSupport.h"

namespace pallex::test {

// Ends a peer process (SIGTERM, then SIGKILL) and waits for it: a publisher's goodbye withdraws its records.
struct EndProcess {
    void operator()(QProcess* process) const {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        delete process;
    }
};
using PeerProcess = std::unique_ptr<QProcess, EndProcess>;

// A system bus of the test's own (Avahi's bus policy comes from /usr/share/dbus-1/system.d), and the daemon
// on it. Clients find the bus through DBUS_SYSTEM_BUS_ADDRESS: libdbus reads it once per process, so set it
// (systemBusAddress()) before any Avahi client of the process starts.
class AvahiDaemon {
public:
    AvahiDaemon() = default;
    ~AvahiDaemon() {
        stop();
        bus_.reset();
        if (!address_.isEmpty()) QFile::remove(socketPath());
    }
    AvahiDaemon(const AvahiDaemon&) = delete;
    AvahiDaemon& operator=(const AvahiDaemon&) = delete;

    // Starts the bus. Empty on success, else why not.
    QString startBus() {
        if (!dir_.isValid()) return QStringLiteral("no temporary directory");
        for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-publish"}) {
            if (runTool(QStringLiteral("sh"),
                        {QStringLiteral("-c"), QStringLiteral("command -v %1").arg(tool)})
                    .exitCode != 0)
                return QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(tool);
        }
        // The same socket for every bus of this process, as libdbus keeps the first address it read.
        QFile::remove(socketPath());
        address_ = QStringLiteral("unix:path=") + socketPath();
        writeFile(
            dir_.filePath(QStringLiteral("bus.conf")),
            QStringLiteral("<busconfig><type>system</type><listen>%1</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy><includedir>/usr/share/dbus-1/system.d</includedir></busconfig>")
                .arg(address_)
                .toUtf8());
        bus_.reset(new QProcess);
        bus_->setProgram(QStringLiteral("dbus-daemon"));
        bus_->setArguments({QStringLiteral("--config-file=") + dir_.filePath(QStringLiteral("bus.conf")),
                            QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        // Its complaint about the fd limit inside a container is not the test's output.
        bus_->setStandardErrorFile(QProcess::nullDevice());
        bus_->start();
        if (!bus_->waitForStarted(5000)) return QStringLiteral("dbus-daemon did not start");
        while (!bus_->canReadLine() && bus_->waitForReadyRead(10000)) {
        }
        if (!bus_->canReadLine()) return QStringLiteral("dbus-daemon printed no address");
        return {};
    }

    const QString& systemBusAddress() const { return address_; }
    // What the daemon said while starting and what failed publishers said, for failure messages.
    QString log() const { return QString::fromUtf8(log_); }

    // Starts avahi-daemon on lo (IPv4 and IPv6) and waits until it serves. Empty on success, else why not.
    QString start() {
        // The kernel's loopback has no MULTICAST flag by default; mDNS needs it. We are root.
        if (!loopbackHasMulticast()) {
            const ToolResult set = runTool(QStringLiteral("ip"), {"link", "set", "lo", "multicast", "on"});
            if (set.exitCode != 0) return QStringLiteral("ip link set lo multicast on: ") + set.errors;
        }
        const QString config = dir_.filePath(QStringLiteral("avahi-daemon.conf"));
        // A host name of its own, so a second daemon on the network does not rename it; no rate limit, as the
        // tests publish and withdraw quickly.
        writeFile(config,
                  "[server]\nhost-name=pallex-avahi-test\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=lo\n"
                  "enable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n[reflector]\n[rlimits]\n");
        daemon_.reset(new QProcess);
        daemon_->setProcessEnvironment(environment());
        daemon_->setProgram(QStringLiteral("avahi-daemon"));
        daemon_->setArguments({QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                               QStringLiteral("--no-rlimits"), QStringLiteral("-f"), config});
        daemon_->setProcessChannelMode(QProcess::MergedChannels);
        daemon_->start();
        if (!daemon_->waitForStarted(5000)) return QStringLiteral("avahi-daemon did not start");
        QByteArray output;
        while (!output.contains("Server startup complete") && daemon_->waitForReadyRead(10000))
            output += daemon_->readAll();
        log_ += output;
        if (!output.contains("Server startup complete"))
            return QStringLiteral("avahi-daemon did not come up: ") +
                   QString::fromUtf8(output + daemon_->readAll());
        return {};
    }

    // Ends the daemon (SIGTERM) and waits for it; its clients see the bus name go.
    void stop() { daemon_.reset(); }

    // An environment whose system bus is this one.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        return environment;
    }

    // Announces a service until the returned process is ended (by ending, or destroying, it): avahi-publish
    // -s [-H host] name type port txt... Null when it was not established within 10 s.
    PeerProcess publishService(const QString& name, const QString& type, int port, const QStringList& txt,
                               const QString& host = {}) {
        QStringList arguments{QStringLiteral("-s")};
        if (!host.isEmpty()) arguments << QStringLiteral("-H") << host;
        arguments << name << type << QString::number(port) << txt;
        return publish(arguments);
    }

    // Announces host -> address (no reverse record) until the returned process is ended.
    PeerProcess publishAddress(const QString& host, const QString& address) {
        return publish({QStringLiteral("-a"), QStringLiteral("-R"), host, address});
    }

    // Ends a publisher, and with it its announcement.
    static void end(PeerProcess& process) { process.reset(); }

private:
    static QString socketPath() {
        return QDir::temp().filePath(
            QStringLiteral("pallex-avahi-test-%1.bus").arg(QCoreApplication::applicationPid()));
    }

    static bool loopbackHasMulticast() {
        QFile flags(QStringLiteral("/sys/class/net/lo/flags"));
        if (!flags.open(QIODevice::ReadOnly)) return false;
        return (flags.readAll().trimmed().toUInt(nullptr, 16) & IFF_MULTICAST) != 0;
    }

    PeerProcess publish(const QStringList& arguments) {
        PeerProcess process(new QProcess);
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral("avahi-publish"), arguments);
        if (!process->waitForStarted(5000)) return nullptr;
        QByteArray output;
        while (!output.contains("Established") && process->waitForReadyRead(10000))
            output += process->readAll();
        if (!output.contains("Established")) {
            log_ += "avahi-publish " + arguments.join(QLatin1Char(' ')).toUtf8() + ": " + output + "\n";
            end(process);
            return nullptr;
        }
        return process;
    }

    QTemporaryDir dir_;
    QString address_;
    PeerProcess bus_;
    PeerProcess daemon_;
    QByteArray log_;
};

}  // namespace pallex::test
