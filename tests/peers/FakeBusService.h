// A stand-in D-Bus service: one of the Python scripts in tests/peers, run against a private bus. It prints
// "ready" once it owns its name, then a line for each call it answers. Stopped by PID and waited for. Test
// main thread only.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include "support/TestSupport.h"

namespace pallex::test {

class FakeBusService {
public:
    // script: a file name in tests/peers, e.g. "fake-logind.py".
    FakeBusService(const QString& script, const QString& busAddress) {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(
            {QDir::cleanPath(fixturePath(QStringLiteral("../peers/") + script)), busAddress});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        ready_ = process_.waitForStarted(5000) && waitForLine(QStringLiteral("ready"), 10000);
    }
    ~FakeBusService() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    bool ready() const { return ready_; }

    // Reads lines until one equals `line` (true) or `timeoutMs` has passed (false).
    bool waitForLine(const QString& line, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            while (process_.canReadLine()) {
                const QString read = QString::fromUtf8(process_.readLine()).trimmed();
                lines_ << read;
                if (read == line) return true;
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || !process_.waitForReadyRead(static_cast<int>(left))) return false;
        }
    }
    // Every line read so far.
    const QStringList& lines() const { return lines_; }

private:
    QProcess process_;
    QStringList lines_;
    bool ready_ = false;
};

}  // namespace pallex::test
