// A real sshd on 127.0.0.1 standing in for a remote sensor: its own host key, a test account made with
// useradd (password set with chpasswd, an authorized key made at test time) whose PATH starts with stand-ins
// for the sensor's iw, ip, tcpdump, dumpcap and sudo. A file in the account's home chooses how the stand-ins
// answer. Several can run at once (each has its own port, and its own account unless made with SameAccountAs
// or RootLogin). Test main thread only; needs root.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "support/TestSupport.h"

namespace pallex::test {

class SshServer {
public:
    // How the stand-ins answer; written to ~/standin-mode.
    // Unplugged: the capture streams for about 1.5 s, then ends by itself with status 0, as dumpcap does when
    // its adapter goes away. Quiet: it sends the file header and then nothing, as on an idle channel.
    enum class Mode { Normal, Busy, NoInterface, SudoRefused, PasswordExpired, Failing, Unplugged, Quiet };

    SshServer() {
        static std::atomic<int> serial{0};
        user_ = QStringLiteral("pxk%1x%2").arg(::getpid()).arg(serial++);
        password_ = QStringLiteral("Sensor pass '%1'").arg(serial.load());
    }
    // A second sensor with the account of a running one (its user, password, home and authorized client key)
    // and an sshd, host key and stand-ins of its own: one login serves both. The account's owner outlives it.
    struct SameAccountAs {
        const SshServer& owner;
    };
    explicit SshServer(SameAccountAs account)
        : user_(account.owner.user_),
          password_(account.owner.password_),
          accountHome_(account.owner.home()),
          accountKey_(account.owner.clientKeyPath()) {}
    // A sensor logged in to as root, by key only (its password is not the test's to know), as sshd allows
    // with PermitRootLogin prohibit-password. The session's HOME is a directory of the server's, so the
    // stand-ins keep their mode and log there; processesOfUser() means nothing for it.
    struct RootLogin {};
    explicit SshServer(RootLogin) : user_(QStringLiteral("root")), root_(true) {}
    ~SshServer() { stop(); }
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Empty on success, else what failed.
    QString start() {
        if (!dir_.isValid()) return QStringLiteral("no temporary directory");
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                               QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        QDir().mkpath(QStringLiteral("/run/sshd"));
        QDir().mkpath(path(QStringLiteral("authorized")));
        QDir().mkpath(path(QStringLiteral("bin")));
        for (const QString& key : {QStringLiteral("host_key"), QStringLiteral("client_key")}) {
            if (key == QLatin1String("client_key") && !accountKey_.isEmpty()) continue;  // the account's own
            ToolResult made = runTool(QStringLiteral("ssh-keygen"),
                                      {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                       QStringLiteral("-N"), QString(), QStringLiteral("-f"), path(key)});
            if (made.exitCode != 0) return QStringLiteral("ssh-keygen: ") + made.errors;
        }
        if (root_) {
            QDir().mkpath(home());
        } else if (accountHome_.isEmpty()) {
            ToolResult added = runTool(QStringLiteral("useradd"),
                                       {QStringLiteral("-m"), QStringLiteral("-d"), home(),
                                        QStringLiteral("-s"), QStringLiteral("/bin/bash"), user_});
            if (added.exitCode != 0) return QStringLiteral("useradd: ") + added.errors;
            userAdded_ = true;
            QProcess chpasswd;
            chpasswd.start(QStringLiteral("chpasswd"));
            chpasswd.write((user_ + QLatin1Char(':') + password_ + QLatin1Char('\n')).toUtf8());
            chpasswd.closeWriteChannel();
            if (!chpasswd.waitForFinished(10000) || chpasswd.exitCode() != 0)
                return QStringLiteral("chpasswd failed");
        }
        QFile::copy(clientKeyPath() + QStringLiteral(".pub"), path(QStringLiteral("authorized/")) + user_);
        writeStandIns();
        if (accountHome_.isEmpty()) {
            setInterfaceType(QStringLiteral("wlan0"), 1);
            setMode(Mode::Normal);
        }

        port_ = freePort();
        writeFile(path(QStringLiteral("sshd_config")),
                  QStringLiteral(
                      "Port %1\nListenAddress 127.0.0.1\nHostKey %2\nPidFile %3\nStrictModes no\nUsePAM no\n"
                      "PasswordAuthentication yes\nPubkeyAuthentication yes\n"
                      "KbdInteractiveAuthentication no\nAuthorizedKeysFile %4/%u\nPermitRootLogin %6\n"
                      "SetEnv PATH=%5:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin%7\n")
                      .arg(port_)
                      .arg(path(QStringLiteral("host_key")), path(QStringLiteral("sshd.pid")),
                           path(QStringLiteral("authorized")), path(QStringLiteral("bin")),
                           root_ ? QStringLiteral("prohibit-password") : QStringLiteral("no"),
                           root_ ? QStringLiteral(" HOME=") + home() : QString())
                      .toUtf8());
        sshd_.setProgram(QStringLiteral("/usr/sbin/sshd"));
        sshd_.setArguments({QStringLiteral("-D"), QStringLiteral("-f"), path(QStringLiteral("sshd_config")),
                            QStringLiteral("-E"), path(QStringLiteral("sshd.log"))});
        sshd_.start();
        if (!sshd_.waitForStarted(5000)) return QStringLiteral("sshd did not start");
        for (int i = 0; i < 100; ++i) {
            if (accepts()) return {};
            if (sshd_.state() == QProcess::NotRunning) break;
            QTest::qWait(50);
        }
        return QStringLiteral("sshd is not listening: ") + log();
    }

    // Stops sshd (by its PID) and everything the account runs, then removes the account.
    void stop() {
        if (sshd_.state() != QProcess::NotRunning) {
            sshd_.terminate();
            if (!sshd_.waitForFinished(5000)) {
                sshd_.kill();
                sshd_.waitForFinished(5000);
            }
        }
        if (root_) {  // what its sessions left, found by the stand-ins' paths
            runTool(QStringLiteral("pkill"),
                    {QStringLiteral("-KILL"), QStringLiteral("-f"), path(QStringLiteral("bin/"))});
        }
        if (userAdded_) {
            runTool(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), user_});
            for (int i = 0; i < 50 && !processesOfUser().isEmpty(); ++i) QTest::qWait(100);
            runTool(QStringLiteral("userdel"), {QStringLiteral("-r"), user_});
            userAdded_ = false;
        }
    }

    int port() const { return port_; }
    const QString& user() const { return user_; }
    const QString& password() const { return password_; }
    QString home() const { return accountHome_.isEmpty() ? path(QStringLiteral("home")) : accountHome_; }
    QString clientKeyPath() const {
        return accountKey_.isEmpty() ? path(QStringLiteral("client_key")) : accountKey_;
    }
    QString log() const { return readText(path(QStringLiteral("sshd.log"))); }
    // "SHA256:<base64>" of the host key, as ssh-keygen shows it.
    QString hostKeyFingerprint() const { return fingerprintOf(path(QStringLiteral("host_key.pub"))); }

    // ssh-keygen -l prints size, hash, comment and type separated by spaces, so "256 SHA256:Ab1 me
    // (ED25519)" yields "SHA256:Ab1". Empty output yields an empty string.
    static QString fingerprintOf(const QString& publicKeyPath) {
        ToolResult shown = runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-E"),
                                                                  QStringLiteral("sha256"), QStringLiteral("-f"), publicKeyPath});
        return shown.output.section(QLatin1Char(' '), 1, 1);
    }

    void setMode(Mode mode) {
        static const char* const names[] = {"normal",  "busy",    "nointerface", "sudo-refused",
                                            "expired", "failing", "unplugged",   "quiet"};
        writeOwned(home() + QStringLiteral("/standin-mode"), names[int(mode)]);
    }
    // The interface type the script reads from the account's own sysfs stand-in (803: already a monitor).
    void setInterfaceType(const QString& interface, int type) {
        const QString folder = home() + QStringLiteral("/.pallex-rcap-test/sysfs/") + interface;
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/type"), QByteArray::number(type) + '\n');
        writeFile(folder + QStringLiteral("/flags"), "0x1003\n");
        runTool(QStringLiteral("chown"), {QStringLiteral("-R"), user_ + QLatin1Char(':') + user_,
                                          home() + QStringLiteral("/.pallex-rcap-test")});
    }
    // What the stand-ins were asked to do, one command a line ("iw dev wlan0 set type monitor", "capture ...").
    QString standInLog() const { return readText(home() + QStringLiteral("/standin.log")); }
    void clearStandInLog() { QFile::remove(home() + QStringLiteral("/standin.log")); }

    // PIDs of the account's processes (none once a session has ended completely).
    QStringList processesOfUser() const {
        ToolResult found = runTool(QStringLiteral("pgrep"), {QStringLiteral("-u"), user_});
        return found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Drops this server's connections, as a pulled cable or a rebooted sensor would: the sshd processes of
    // its sessions go (the account's side first, then the monitors), not those of another server of the
    // account.
    void cutConnections() const {
        const QString daemon = QString::number(sshd_.processId());
        const QStringList monitors = runTool(QStringLiteral("pgrep"), {QStringLiteral("-P"), daemon})
                                         .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& monitor : monitors)
            runTool(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-P"), monitor});
        runTool(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-P"), daemon});
    }
    QStringList captureProcesses() const {
        ToolResult found = runTool(QStringLiteral("pgrep"), {QStringLiteral("-u"), user_, QStringLiteral("-f"),
                                                             path(QStringLiteral("bin/")) + QStringLiteral("(dumpcap|tcpdump)")});
        return found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A file that cannot be opened reads as empty, so a log nobody has written yet is no error.
    static QString readText(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    void writeOwned(const QString& file, const QByteArray& bytes) {
        writeFile(file, bytes);
        runTool(QStringLiteral("chown"), {user_ + QLatin1Char(':') + user_, file});
    }

    bool accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    // Binding with port 0 lets the kernel choose, and getsockname tells which port it chose. The
    // socket is closed before returning so that sshd can bind that port.
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // The scripts belong to root but are run by the account, so everyone gets read and execute
    // permission.
    void writeStandIn(const QString& name, const QByteArray& text) {
        const QString file = path(QStringLiteral("bin/")) + name;
        writeFile(file, text);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }

    void writeStandIns() {
        QFile::copy(fixturePath(QStringLiteral("captures/ieee802.11_exthdr.pcap")), path(QStringLiteral("frames.pcap")));
        QFile::setPermissions(path(QStringLiteral("frames.pcap")), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        const QByteArray prologue =
            "#!/bin/bash\nmode=$(cat \"$HOME/standin-mode\" 2>/dev/null)\n"
            "printf '%s\\n' \"${0##*/} $*\" >>\"$HOME/standin.log\"\n";
        // Commands that match no case succeed silently. Exit status 240 is error -16 cut to eight
        // bits (256 - 16).
        writeStandIn(QStringLiteral("iw"), prologue + R"SH(case "$*" in
dev)
    [ "$mode" = nointerface ] && { echo "phy#0"; exit 0; }
    printf 'phy#0\n\tInterface wlan0\n\t\tifindex 3\n\t\ttype managed\n' ;;
"dev "*" info") printf 'Interface %s\n\ttype managed\n' "$2" ;;
"dev "*" set type monitor")
    [ "$mode" = busy ] && { echo "command failed: Device or resource busy (-16)" >&2; exit 240; } ;;
esac
exit 0
)SH");
        writeStandIn(QStringLiteral("ip"), prologue + "exit 0\n");
        // A refusal exits before exec, so the wrapped command never runs or logs. Otherwise exec
        // replaces the shell, and the command keeps its PID and receives signals directly.
        writeStandIn(QStringLiteral("sudo"), prologue + R"SH([ "$1" = -n ] && shift
case "$mode" in
sudo-refused) echo "sudo: a password is required" >&2; exit 1 ;;
expired) echo "sudo: Your password has expired, please change it" >&2; exit 1 ;;
esac
exec "$@"
)SH");
        // The capture: the fixture's frames as a pcap stream, one record every 20 ms, round and round until TERM,
        // each stamped with the time it is sent, as a capture tool stamps what it receives.
        const QByteArray capture =
            "#!/usr/bin/python3\n"
            "# standin-capture\n"
            "import os, signal, struct, sys, time\n"
            "signal.signal(signal.SIGTERM, lambda *a: os._exit(0))\n"
            "home = os.environ.get('HOME', '')\n"
            "mode = open(home + '/standin-mode').read().strip() if os.path.exists(home + '/standin-mode') "
            "else ''\n"
            "open(home + '/standin.log', 'a').write('capture ' + ' '.join(sys.argv[1:]) + '\\n')\n"
            "if mode == 'failing':\n"
            "    sys.stderr.write('capture: the adapter stopped answering\\n'); sys.exit(1)\n"
            "data = open('" +
            path(QStringLiteral("frames.pcap")).toUtf8() +
            "', 'rb').read()\n"
            "records = []\n"
            "at = 24\n"
            "while at + 16 <= len(data):\n"
            "    length = struct.unpack('<I', data[at + 8:at + 12])[0]\n"
            "    records.append(data[at:at + 16 + length]); at += 16 + length\n"
            "out = sys.stdout.buffer\n"
            "out.write(data[:24]); out.flush()\n"
            "while mode == 'quiet':\n"
            "    time.sleep(1)\n"
            "sent = 0\n"
            "while True:\n"
            "    for record in records:\n"
            "        if mode == 'unplugged' and sent == 75:\n"
            "            sys.stderr.write('Packets captured: 75\\ndumpcap: The network adapter is no longer "
            "'\n"
            "                             'attached; the capture has stopped.\\n'); sys.exit(0)\n"
            "        now = time.time()\n"
            "        stamp = struct.pack('<II', int(now), int((now - int(now)) * 1e6))\n"
            "        out.write(stamp + record[8:]); out.flush(); time.sleep(0.02); sent += 1\n";
        // Both tools are the same script, which logs itself as "capture". It skips the 24-byte
        // pcap header, then walks the records: 16 header bytes with the little-endian captured
        // length at offset 8, so a 100-byte frame at 24 puts the next record at 140. The new time
        // replaces a record's first 8 bytes and the rest is sent unchanged.
        writeStandIn(QStringLiteral("tcpdump"), capture);
        writeStandIn(QStringLiteral("dumpcap"), capture);
    }

    QTemporaryDir dir_;
    QString user_;
    QString password_;
    QString accountHome_;  // another server's account: its home and client key
    QString accountKey_;
    int port_ = 0;
    bool userAdded_ = false;
    bool root_ = false;
    QProcess sshd_;
};

}  // namespace pallex::test
