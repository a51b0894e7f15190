// gnome-keyring's Secret Service on the test's own session bus (tests/peers/with-session-bus.sh), for the
// tests of the upload credentials' keyring path. Test main thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace pallex {

// gnome-keyring-daemon in the foreground, its login keyring created and unlocked with a known password.
// Stopped by PID and waited for.
class UnlockedKeyring {
public:
    UnlockedKeyring() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("HOME"), home_.path());
        env.remove(QStringLiteral("DISPLAY"));  // or an unlock prompt window would block the job
        daemon_.setProcessEnvironment(env);
        daemon_.setProgram(QStringLiteral("gnome-keyring-daemon"));
        daemon_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                              QStringLiteral("--components=secrets")});
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start();
        if (!daemon_.waitForStarted(5000)) return;
        daemon_.write("test-password");
        daemon_.closeWriteChannel();
        for (int i = 0; i < 100; ++i) {
            if (QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.secrets"))) {
                running_ = true;
                return;
            }
            QTest::qWait(100);
        }
    }
    ~UnlockedKeyring() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    bool running() const { return running_; }

private:
    QTemporaryDir home_;
    QProcess daemon_;
    bool running_ = false;
};

}  // namespace pallex
