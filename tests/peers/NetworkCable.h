// A cable to a sensor that can be pulled out: tests/peers/network-cable.py run as a child process makes an
// address, in a network namespace of its own, whose TCP connections on port() reach a local server, and
// pull() stops every packet between the two without closing anything. Needs root; test main thread only.
#pragma once

#include <signal.h>

#include <QProcess>
#include <QString>
#include <atomic>

#include "support/TestSupport.h"

namespace pallex::test {

class NetworkCable {
public:
    // target: the port of the server on 127.0.0.1 that the far address stands for.
    explicit NetworkCable(int target) {
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("%1x%2").arg(::getpid() % 100000).arg(serial++);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("python3"),
                       {QStringLiteral(PALLEX_FIXTURES_DIR "/../peers/network-cable.py"), name,
                        QString::number(kPort), QString::number(target)});
        if (!process_.waitForReadyRead(10000)) return;
        const QStringList ready = QString::fromUtf8(process_.readLine()).trimmed().split(QLatin1Char(' '));
        if (ready.size() == 2 && ready[0] == QLatin1String("ready")) address_ = ready[1];
    }
    // Ends the cable (its namespace goes with it).
    ~NetworkCable() {
        process_.terminate();  // it removes its namespace on the way out
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    NetworkCable(const NetworkCable&) = delete;
    NetworkCable& operator=(const NetworkCable&) = delete;

    // Empty when the cable could not be made.
    const QString& address() const { return address_; }
    int port() const { return kPort; }
    // From now on nothing passes either way.
    void pull() { ::kill(pid_t(process_.processId()), SIGUSR1); }

private:
    static constexpr int kPort = 22;
    QProcess process_;
    QString address_;
};

}  // namespace pallex::test
