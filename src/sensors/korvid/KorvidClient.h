// One connection to one remote sensor over SSH: resolve, connect, check the host key, authenticate, run a
// shell script with an environment and stream its standard output back through a pipe. Public operations:
// any thread. Each run happens on the client's own thread, named "korvid-<name>", which makes every delegate
// and prompter call.
#pragma once

#include <QMap>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/NamedThread.h"
#include "sensors/korvid/KorvidClientDelegate.h"

namespace pallex {

class KorvidClient {
public:
    // identifier: the sensor's uuid (keys its kept login); name: shown to the user; hostname: a DNS name, a
    // ".local" name (resolved through Avahi) or an address, optionally preceded by "user@"; port: 22 when absent; timeout: for connecting and
    // for each step of the SSH exchange.
    KorvidClient(QString identifier, QString name, QString hostname, std::optional<int> port,
                 std::chrono::seconds timeout);
    // Stops the run and joins the client's thread.
    ~KorvidClient();
    KorvidClient(const KorvidClient&) = delete;
    KorvidClient& operator=(const KorvidClient&) = delete;

    // Non-owning: the client never keeps the delegate alive between callbacks, and a delegate that has gone
    // gets none. A callback already running keeps it until it returns. Setting it from inside a callback is
    // allowed (the next callback goes to the new one).
    void setDelegate(std::weak_ptr<KorvidClientDelegate> delegate);

    const QString& identifier() const { return identifier_; }
    const QString& name() const { return name_; }
    const QString& hostname() const { return hostname_; }
    std::optional<int> port() const { return port_; }
    // hostname without a leading "user@"; the account to log in as by default: that user, else the login
    // name of this process.
    QString host() const;
    QString defaultUser() const;
    std::chrono::seconds timeout() const { return timeout_; }

    // Starts running script on the sensor with environment exported in front of it (names must match
    // ^[A-Za-z_][A-Za-z0-9_]*$, values are passed literally). Returns at once; the delegate hears either
    // korvidClientDidStart then korvidClientDidTerminate, or korvidClientDidFail. A run still going is
    // stopped first.
    void run(QString script, QMap<QString, QString> environment);
    // Ends the remote command (TERM) and the connection; the standard output pipe reaches EOF. No callback
    // follows a stop. Returns without waiting for the network; repeatable.
    void stop();
    // Runs the last script again with the same environment; the callbacks follow as for run(). Does
    // nothing when nothing was run yet.
    void retry();

    // Where trusted host keys are kept; KorvidKnownHosts::defaultPath() unless set (before run()).
    void setKnownHostsPath(QString path);
    // How long the connection may go without a sign of the sensor (its kernel acknowledging what was sent,
    // or answering a keep-alive probe when nothing is) before it counts as lost: a pulled cable or a sensor
    // that lost power then ends the run as a lost connection instead of leaving it silent for ever. Before
    // run(); kDefaultLinkTimeout unless set.
    void setLinkTimeout(std::chrono::seconds timeout);
    static constexpr std::chrono::seconds kDefaultLinkTimeout{30};

    struct Run;  // one run's stop state, shared with its thread

private:
    void startRun();  // with mutex_ held

    const QString identifier_;
    const QString name_;
    const QString hostname_;
    const std::optional<int> port_;
    const std::chrono::seconds timeout_;

    std::mutex mutex_;  // guards what follows
    std::weak_ptr<KorvidClientDelegate> delegate_;
    QString script_;
    QMap<QString, QString> environment_;
    bool hasScript_ = false;
    QString knownHostsPath_;
    std::chrono::seconds linkTimeout_ = kDefaultLinkTimeout;
    std::shared_ptr<Run> run_;
    std::unique_ptr<NamedThread> thread_;
    std::vector<std::unique_ptr<NamedThread>> retired_;  // threads of stopped runs, joined by the destructor
};

}  // namespace pallex
