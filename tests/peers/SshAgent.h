// A real ssh-agent of the test's own on a socket in a temporary directory, holding the keys it is given, so
// that key logins work without the developer's agent or ~/.ssh (libssh reads the account's home from passwd,
// not $HOME). Test main thread only.
#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "support/TestSupport.h"

namespace pallex::test {

class SshAgent {
public:
    SshAgent() {
        process_.start(QStringLiteral("ssh-agent"), {QStringLiteral("-D"), QStringLiteral("-a"), socket()});
        ready_ = process_.waitForStarted(5000) &&
                 QTest::qWaitFor([this] { return QFile::exists(socket()); }, 5000);
    }
    ~SshAgent() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;

    // The value for SSH_AUTH_SOCK.
    QString socket() const { return dir_.filePath(QStringLiteral("agent")); }
    // Empty on success, else what ssh-add said.
    QString add(const QString& privateKeyPath) const {
        if (!ready_) return QStringLiteral("ssh-agent did not start");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket());
        const ToolResult added = runTool(QStringLiteral("ssh-add"), {privateKeyPath}, environment);
        return added.exitCode == 0 ? QString() : QStringLiteral("ssh-add: ") + added.errors;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    bool ready_ = false;
};

}  // namespace pallex::test
