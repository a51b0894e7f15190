// One SSH connection to a sensor and the run of one script on it. The public operations run on any thread;
// everything that touches libssh runs on the client's thread "korvid-<name>" (a libssh session is not
// thread-safe), which stop() only wakes.
#include "sensors/korvid/KorvidClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <libssh/libssh.h>
#include <vector>

#include "platform/Log.h"
#include "sensors/korvid/KorvidCredentials.h"
#include "sensors/korvid/KorvidError.h"
#include "sensors/korvid/KorvidHostResolver.h"
#include "sensors/korvid/KorvidKnownHosts.h"
#include "sensors/korvid/KorvidPrompter.h"

namespace pallex {

// Shared between a run's thread and stop(): the stop flag, a wake-up for the thread's polls, and the socket
// to shut down while the thread may be blocked inside libssh (connecting, authenticating).
struct KorvidClient::Run {
    std::atomic<bool> stopped{false};
    UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::mutex socketMutex;
    int socket = -1;         // owned by libssh once handed over; -1 when there is none
    bool streaming = false;  // the script runs: stop by signal over the channel, not by cutting the socket

    void requestStop() {
        stopped.store(true, std::memory_order_release);
        const uint64_t one = 1;
        if (wake.valid()) (void)!::write(wake.get(), &one, sizeof one);
        std::lock_guard lock(socketMutex);
        if (socket >= 0 && !streaming) ::shutdown(socket, SHUT_RDWR);
    }
    void setSocket(int fd) {
        std::lock_guard lock(socketMutex);
        socket = fd;
    }
    void setStreaming() {
        std::lock_guard lock(socketMutex);
        streaming = true;
    }
    bool isStopped() const { return stopped.load(std::memory_order_acquire); }
};

namespace {

constexpr qsizetype kMaxErrorBytes = 64 * 1024;
// The script's output is gathered into large writes on a large pipe, so that the reader wakes once per
// buffer rather than once per SSH packet (32 KiB), and a busy reader does not stall the connection.
constexpr std::size_t kReadBytes = 256 * 1024;
// A write to the reader waits for this much, or for kGatherWait after its first byte.
constexpr std::size_t kGatherBytes = 128 * 1024;
constexpr std::chrono::milliseconds kGatherWait{2};
constexpr int kPipeBytes = 1024 * 1024;
constexpr int kStatusWithoutExitStatus = 255;  // as ssh(1) reports a session that ended without one
constexpr int kConnectAttempts = 5;            // for a connection the server closes before it answers
// The first line the script's shell writes to standard error: its process ID, for the stop (taken out of what
// the script itself writes there).
constexpr char kPidLine[] = "korvid-pid ";
// How long the stop waits for the sensor to take the TERM (a link gone dead would otherwise hold it for the
// whole session timeout).
constexpr long kStopWaitSeconds = 2;

struct Failure {
    KorvidError code = KorvidError::Unknown;
    QString message;
};

struct SessionDeleter {
    void operator()(ssh_session session) const {
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
};
using UniqueSession = std::unique_ptr<ssh_session_struct, SessionDeleter>;

struct ChannelDeleter {
    void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
using UniqueChannel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

QString sshError(ssh_session session) { return QString::fromUtf8(ssh_get_error(session)); }

// Whether the processor encrypts AES in hardware (x86 AES-NI, the Arm cryptography extension).
#if defined(__x86_64__) || defined(__i386__)
bool hasAesInstructions() { return __builtin_cpu_supports("aes"); }  // GCC and clang
#elif defined(__aarch64__)
bool hasAesInstructions() { return (::getauxval(AT_HWCAP) & HWCAP_AES) != 0; }
#else
bool hasAesInstructions() { return false; }
#endif

// With AES in hardware, AES-GCM costs both ends less than libssh's first choice, ChaCha20-Poly1305, which
// stays first otherwise (it is the faster one in software). The same set as libssh's default, reordered.
constexpr const char* kAesFirstCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

// `export NAME='value'` lines; a value's ' is written as '\'' so that nothing in it is interpreted.
Result<QByteArray> environmentPrologue(const QMap<QString, QString>& environment) {
    static const QRegularExpression validName(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    QByteArray prologue = QByteArray("printf '") + kPidLine + "%s\\n' \"$$\" >&2\n";
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (!validName.match(it.key()).hasMatch()) {
            return Error{EINVAL, QStringLiteral("Invalid environment variable name: \"%1\"").arg(it.key()).toStdString()};
        }
        QString value = it.value();
        value.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        prologue += "export " + it.key().toUtf8() + "='" + value.toUtf8() + "'\n";
    }
    return prologue;
}

// Waits until fd is ready for events or the run is stopped; false when stopped or on error.
bool waitFor(const KorvidClient::Run& run, int fd, short events, int timeoutMs, bool* timedOut = nullptr) {
    pollfd fds[2] = {{fd, events, 0}, {run.wake.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (timedOut) *timedOut = ready == 0;
        if (ready <= 0 || run.isStopped() || (fds[1].revents & POLLIN)) return false;
        return true;
    }
}

// Whether the other end closed the connection (an end or a reset), rather than only staying silent.
bool closedByPeer(int fd) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // After a reset that libssh has already read, the socket is no longer connected.
    return got == 0 || (got < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE));
}

// A dead link sends nothing back: without this, a stream whose sensor lost its cable or its power would stay
// silent for ever. The kernel gives up on data left unacknowledged for the link timeout (TCP_USER_TIMEOUT),
// and on a quiet connection it probes first (keep-alive), which that timeout then also ends; the next read
// fails with ETIMEDOUT. Best effort: a socket that refuses an option is used as it is.
void watchLink(int fd, std::chrono::seconds linkTimeout) {
    const int seconds = int(std::max<std::chrono::seconds::rep>(linkTimeout.count(), 3));
    const int on = 1;
    const int idle = seconds / 3;
    const int interval = std::max(1, seconds / 6);
    const int probes = 3;
    const unsigned int userTimeout = unsigned(seconds) * 1000u;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// A TCP connection to the first address that answers within the timeout, watched for a dead link.
Result<UniqueFd> connectSocket(const KorvidClient::Run& run,
                               const std::vector<KorvidHostResolver::Address>& addresses,
                               const QString& hostname, int port, std::chrono::seconds timeout,
                               std::chrono::seconds linkTimeout) {
    QString lastError;
    for (const KorvidHostResolver::Address& address : addresses) {
        UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            lastError = QString::fromUtf8(std::strerror(errno));
            continue;
        }
        int error = 0;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                bool timedOut = false;
                if (!waitFor(run, fd.get(), POLLOUT, int(std::chrono::milliseconds(timeout).count()), &timedOut)) {
                    if (run.isStopped()) return Error{ECANCELED, "Stopped."};
                    error = timedOut ? ETIMEDOUT : EIO;
                } else {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                }
            }
        }
        if (error == 0) {
            // libssh expects a blocking socket.
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            watchLink(fd.get(), linkTimeout);
            return fd;
        }
        lastError = QStringLiteral("%1 port %2: %3").arg(address.text).arg(port).arg(QString::fromUtf8(std::strerror(error)));
    }
    return Error{EHOSTUNREACH, QStringLiteral("Cannot connect to %1 (%2).").arg(hostname, lastError).toStdString()};
}

// Writes all of data to the pipe unless the reader has gone (false, *readerGone set) or the run was stopped.
bool writeToPipe(const KorvidClient::Run& run, int fd, const char* data, size_t size, bool* readerGone) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            if (!waitFor(run, fd, POLLOUT, -1)) return false;
            continue;
        }
        if (written < 0 && errno == EPIPE) {
            // SIGPIPE is blocked on this thread: take the pending one so it never fires later.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            const timespec zero{};
            sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        *readerGone = true;
        return false;
    }
    return true;
}

}  // namespace

// The work of one run, on the client's thread.
class KorvidRunner {
public:
    KorvidRunner(KorvidClient& client, std::shared_ptr<KorvidClient::Run> run, QString knownHostsPath,
                 std::chrono::seconds linkTimeout,
                 std::function<std::shared_ptr<KorvidClientDelegate>()> delegate)
        : client_(client),
          run_(std::move(run)),
          knownHosts_(std::move(knownHostsPath)),
          linkTimeout_(linkTimeout),
          delegate_(std::move(delegate)) {}

    void execute(const QString& script, const QMap<QString, QString>& environment) {
        Result<QByteArray> prologue = environmentPrologue(environment);
        if (!prologue) return fail({KorvidError::Unknown, QString::fromStdString(prologue.error().message)});
        const int port = client_.port().value_or(22);
        Result<std::vector<KorvidHostResolver::Address>> addresses =
            KorvidHostResolver::resolve(client_.host(), port, client_.timeout());
        if (!addresses) {
            return fail({KorvidError::HostNotResolved, QString::fromStdString(addresses.error().message)});
        }
        addresses_ = std::move(*addresses);
        UniqueSession session = open(client_.defaultUser());
        if (!session) return fail(failure_);
        if (!authenticate(session)) {
            closeSession(session);
            return fail(failure_);
        }
        stream(session.get(), *prologue, script);
        closeSession(session);
    }

private:
    // Told to the delegate alone, which reports it where someone sees it (an alert, the log, a sheet).
    void fail(const Failure& failure) {
        if (run_->isStopped()) return;
        if (auto delegate = delegate_()) delegate->korvidClientDidFail(client_, int(failure.code), failure.message);
    }

    // A connected session for user whose host key has been checked; nullptr with failure_ set otherwise.
    // sshd drops connections at random while many are still logging in (MaxStartups, 10 by default), as
    // when eight interfaces of one sensor start at once: a connection closed before the server said
    // anything is made again, a few times, after a short random pause.
    UniqueSession open(const QString& user) {
        for (int attempt = 1;; ++attempt) {
            bool dropped = false;
            UniqueSession session = connectOnce(user, &dropped);
            if (session || !dropped || attempt == kConnectAttempts) return session;
            const int pause = 50 * attempt + int(QRandomGenerator::global()->bounded(100));
            logFormat(
                "Sensor %s (%s): the connection was closed before the server answered; connecting again",
                client_.name().toUtf8().constData(), client_.host().toUtf8().constData());
            // poll ignores a negative descriptor: only the pause's end or a stop ends the wait.
            waitFor(*run_, -1, 0, pause);
            if (run_->isStopped()) return nullptr;
        }
    }

    UniqueSession connectOnce(const QString& user, bool* dropped) {
        const int port = client_.port().value_or(22);
        Result<UniqueFd> socket =
            connectSocket(*run_, addresses_, client_.host(), port, client_.timeout(), linkTimeout_);
        if (!socket) {
            failure_ = {KorvidError::Unreachable, QString::fromStdString(socket.error().message)};
            return nullptr;
        }
        UniqueSession session(ssh_new());
        if (!session) {
            failure_ = {KorvidError::Unknown, QStringLiteral("Cannot create an SSH session.")};
            return nullptr;
        }
        const QByteArray host = client_.host().toUtf8();
        const QByteArray userName = user.toUtf8();
        const unsigned int portNumber = unsigned(port);
        const long timeoutSeconds = long(client_.timeout().count());
        const bool processConfig = false;
        // libssh gets a copy of the connection's descriptor: it closes the one it was given itself when the
        // connection fails (a reset, an end, a timeout), and leaves it open after a clean disconnect. Ours
        // stays ours (to shut down on a stop, to close once the session is gone), so no number is ever closed
        // twice.
        UniqueFd given(::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
        if (!given.valid()) {
            failure_ = {KorvidError::Unknown, QStringLiteral("Cannot set up the SSH session: %1")
                                                  .arg(QString::fromUtf8(std::strerror(errno)))};
            return nullptr;
        }
        socket_t fd = given.get();
        Result<void> knownHosts = knownHosts_.configure(session.get());
        if (ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
            ssh_options_set(session.get(), SSH_OPTIONS_HOST, host.constData()) != SSH_OK ||
            ssh_options_set(session.get(), SSH_OPTIONS_PORT, &portNumber) != SSH_OK ||
            ssh_options_set(session.get(), SSH_OPTIONS_USER, userName.constData()) != SSH_OK ||
            ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds) != SSH_OK || !knownHosts ||
            (hasAesInstructions() &&
             (ssh_options_set(session.get(), SSH_OPTIONS_CIPHERS_C_S, kAesFirstCiphers) != SSH_OK ||
              ssh_options_set(session.get(), SSH_OPTIONS_CIPHERS_S_C, kAesFirstCiphers) != SSH_OK)) ||
            ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
            failure_ = {KorvidError::Unknown, QStringLiteral("Cannot set up the SSH session: %1").arg(sshError(session.get()))};
            return nullptr;
        }
        socket_ = std::move(*socket);
        run_->setSocket(socket_.get());
        (void)given.release();  // the session's from here on
        const int connected = ssh_connect(session.get());
        if (connected != SSH_OK) {
            // The error text lives in the session: read before the session goes.
            failure_ = {KorvidError::Unreachable, QStringLiteral("The SSH connection to %1 failed: %2")
                                                      .arg(client_.host(), sshError(session.get()))};
            *dropped = ssh_get_serverbanner(session.get()) == nullptr && !run_->isStopped() &&
                       closedByPeer(socket_.get());
            closeSession(session);
            return nullptr;
        }
        // Credentials are only ever sent once the host key passed this check.
        std::shared_ptr<KorvidPrompter> prompter = KorvidPrompter::shared();
        const KorvidKnownHosts::Check check =
            knownHosts_.verify(session.get(), client_.name(), client_.host(), prompter.get());
        if (check.verdict != KorvidKnownHosts::Verdict::Trusted) {
            closeSession(session);
            failure_ = {check.verdict == KorvidKnownHosts::Verdict::Failed ? KorvidError::Unknown
                                                                           : KorvidError::PromptCancelled,
                        check.message};
            return nullptr;
        }
        user_ = user;
        return session;
    }

    void closeSession(UniqueSession& session) {
        // The socket's number may be reused once it is closed: stop() must no longer touch it.
        run_->setSocket(-1);
        if (session) {
            // The session's copy is left to us only by a clean disconnect (the deleter's, when connected);
            // after a failure libssh has closed it, and ssh_free closes one it still holds.
            const socket_t held = ssh_get_fd(session.get());
            const bool leftToUs = held != SSH_INVALID_SOCKET && ssh_is_connected(session.get());
            session.reset();
            if (leftToUs) ::close(held);
        }
        socket_.reset();
    }

    // No secret needed: the server lets the user in, or the agent's or the user's own keys are accepted (the
    // automatic public key login asks the agent first). Asking the agent a second time on one session leaks
    // its list of keys in libssh 0.10.
    static bool acceptedWithoutPassword(ssh_session session) {
        if (ssh_userauth_none(session, nullptr) == SSH_AUTH_SUCCESS) return true;
        return ssh_userauth_publickey_auto(session, nullptr, nullptr) == SSH_AUTH_SUCCESS;
    }

    bool authenticate(UniqueSession& session) {
        if (acceptedWithoutPassword(session.get())) return true;
        if (run_->isStopped()) return stopped();

        if (std::optional<KorvidCredentials> kept = KorvidCredentials::keptCredentials(client_)) {
            switch (tryPassword(session, *kept)) {
            case Attempt::Accepted:
                return true;
            case Attempt::Refused:
                logFormat("Sensor %s: the kept login was refused; asking for another.", client_.name().toUtf8().constData());
                break;
            case Attempt::Failed:
                return false;
            }
        }
        bool persist = false;
        std::optional<KorvidCredentials> credentials;
        if (auto delegate = delegate_()) credentials = delegate->credentialsForKorvidClient(client_, &persist);
        if (run_->isStopped()) return stopped();
        if (!credentials) {
            failure_ = {KorvidError::PromptCancelled, QStringLiteral("The login was cancelled.")};
            return false;
        }
        switch (tryPassword(session, *credentials)) {
        case Attempt::Accepted:
            if (persist) {
                if (Result<void> kept = KorvidCredentials::keepCredentials(client_, *credentials); !kept) {
                    logFormat("Sensor %s: cannot keep the login: %s", client_.name().toUtf8().constData(),
                              kept.error().message.c_str());
                }
            }
            return true;
        case Attempt::Refused:
            failure_ = {KorvidError::AuthenticationRefused,
                        QStringLiteral("%1 refused the login of %2.").arg(client_.host(), user_)};
            return false;
        case Attempt::Failed:
            return false;
        }
        return false;
    }

    bool stopped() {
        failure_ = {KorvidError::Unknown, QStringLiteral("Stopped.")};
        return false;
    }

    enum class Attempt { Accepted, Refused, Failed };
    Attempt tryPassword(UniqueSession& session, const KorvidCredentials& credentials) {
        const QString user = credentials.username.isEmpty() ? client_.defaultUser() : credentials.username;
        if (user != user_) {
            // OpenSSH ends the connection when the user name changes between attempts: start again as this user.
            closeSession(session);
            session = open(user);
            if (!session) return Attempt::Failed;
            if (acceptedWithoutPassword(session.get())) return Attempt::Accepted;
        }
        const QByteArray password = credentials.password.toUtf8();
        const int methods = ssh_userauth_list(session.get(), nullptr);
        int result = SSH_AUTH_DENIED;
        if (methods & SSH_AUTH_METHOD_PASSWORD) result = ssh_userauth_password(session.get(), nullptr, password.constData());
        if (result == SSH_AUTH_DENIED && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
            result = keyboardInteractive(session.get(), password);
        }
        if (result == SSH_AUTH_SUCCESS) return Attempt::Accepted;
        if (result == SSH_AUTH_ERROR) {
            failure_ = {run_->isStopped() ? KorvidError::Unknown : KorvidError::Unreachable,
                        QStringLiteral("The SSH connection to %1 failed while logging in: %2")
                            .arg(client_.host(), sshError(session.get()))};
            return Attempt::Failed;
        }
        return Attempt::Refused;
    }

    // Servers that only offer keyboard-interactive ask for the password that way: every prompt that does not
    // echo gets the password.
    int keyboardInteractive(ssh_session session, const QByteArray& password) {
        int result = ssh_userauth_kbdint(session, nullptr, nullptr);
        for (int round = 0; result == SSH_AUTH_INFO && round < 4; ++round) {
            const int prompts = ssh_userauth_kbdint_getnprompts(session);
            for (int i = 0; i < prompts; ++i) {
                char echo = 0;
                ssh_userauth_kbdint_getprompt(session, unsigned(i), &echo);
                ssh_userauth_kbdint_setanswer(session, unsigned(i), echo ? "" : password.constData());
            }
            result = ssh_userauth_kbdint(session, nullptr, nullptr);
        }
        return result == SSH_AUTH_INFO ? SSH_AUTH_DENIED : result;
    }

    void stream(ssh_session session, const QByteArray& prologue, const QString& script) {
        UniqueChannel channel(ssh_channel_new(session));
        if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK ||
            ssh_channel_request_exec(channel.get(), "bash -s") != SSH_OK) {
            return fail({run_->isStopped() ? KorvidError::Unknown : KorvidError::Unreachable,
                         QStringLiteral("Cannot start the script on %1: %2").arg(client_.host(), sshError(session))});
        }
        // The script as one brace group: bash reads all of it before running any of it, and its commands get
        // an empty standard input instead of the rest of the script.
        const QByteArray input = prologue + "{\n" + script.toUtf8() + "\n} </dev/null\n";
        for (qsizetype offset = 0; offset < input.size();) {
            const int written = ssh_channel_write(channel.get(), input.constData() + offset, uint32_t(input.size() - offset));
            if (written == SSH_ERROR) {
                return fail({run_->isStopped() ? KorvidError::Unknown : KorvidError::Unreachable,
                             QStringLiteral("Cannot send the script to %1: %2").arg(client_.host(), sshError(session))});
            }
            offset += written;
        }
        ssh_channel_send_eof(channel.get());

        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            return fail({KorvidError::Unknown, QStringLiteral("Cannot create a pipe: %1").arg(QString::fromUtf8(std::strerror(errno)))});
        }
        UniqueFd reader(pipeEnds[0]);
        UniqueFd writer(pipeEnds[1]);
        ::fcntl(writer.get(), F_SETFL, ::fcntl(writer.get(), F_GETFL) | O_NONBLOCK);
        // Best effort: an unprivileged process may be held to a smaller size (/proc/sys/fs/pipe-max-size).
        ::fcntl(writer.get(), F_SETPIPE_SZ, kPipeBytes);
        run_->setStreaming();
        if (run_->isStopped()) return end(channel.get(), session, writer, std::nullopt);
        if (auto delegate = delegate_()) {
            delegate->korvidClientDidStart(client_, std::move(reader));
        }
        reader.reset();  // no delegate: nobody reads, and the first write stops the script

        QByteArray errors;
        std::optional<qint64> remotePid;
        bool pidLineRead = false;
        bool readerGone = false;
        bool lost = false;
        std::vector<char> buffer(kReadBytes);
        while (!run_->isStopped()) {
            const int n = ssh_channel_read_timeout(channel.get(), buffer.data(), uint32_t(buffer.size()), 0, 100);
            lost = n == SSH_ERROR;
            // What libssh has received already goes into the same write, and, until kGatherBytes, what arrives
            // within kGatherWait: a stream in full flow has its next packet a moment away.
            std::size_t filled = n > 0 ? std::size_t(n) : 0;
            const auto gatherUntil = std::chrono::steady_clock::now() + kGatherWait;
            while (filled > 0 && filled < buffer.size()) {
                const bool gather = filled < kGatherBytes && !run_->isStopped() &&
                                    std::chrono::steady_clock::now() < gatherUntil;
                char* const into = buffer.data() + filled;
                const auto room = uint32_t(buffer.size() - filled);
                const int more = gather ? ssh_channel_read_timeout(channel.get(), into, room, 0, 1)
                                        : ssh_channel_read_nonblocking(channel.get(), into, room, 0);
                if (more == 0 && gather && !ssh_channel_is_eof(channel.get())) continue;
                if (more <= 0) {
                    lost = more == SSH_ERROR;
                    break;
                }
                filled += std::size_t(more);
            }
            if (filled > 0 && !readerGone && !writeToPipe(*run_, writer.get(), buffer.data(), filled, &readerGone)) {
                if (readerGone) {
                    // The reader closed its end: end the remote command, and report its end as usual.
                    drainErrors(channel.get(), errors);
                    if (!pidLineRead) pidLineRead = takePidLine(errors, remotePid);
                    terminateRemote(channel.get(), session, remotePid);
                }
            }
            if (lost) break;
            drainErrors(channel.get(), errors);
            if (!pidLineRead) pidLineRead = takePidLine(errors, remotePid);
            if (n == 0 && ssh_channel_is_eof(channel.get())) break;
        }
        drainErrors(channel.get(), errors);
        if (!pidLineRead) takePidLine(errors, remotePid);
        if (run_->isStopped()) return end(channel.get(), session, writer, remotePid);
        // The stream ends before the termination is reported, so the reader has seen every byte.
        writer.reset();
        int status = kStatusWithoutExitStatus;
        QString message = QString::fromUtf8(errors).trimmed();
        if (lost) {
            message = QStringLiteral("The connection to %1 was lost: %2").arg(client_.host(), sshError(session));
        } else if (const int exitStatus = ssh_channel_get_exit_status(channel.get()); exitStatus >= 0) {
            status = exitStatus;
        } else if (message.isEmpty()) {
            message = QStringLiteral("The script on %1 ended without an exit status.").arg(client_.host());
        }
        ssh_channel_close(channel.get());
        if (run_->isStopped()) return;
        if (auto delegate = delegate_()) delegate->korvidClientDidTerminate(client_, status, message);
    }

    static void drainErrors(ssh_channel channel, QByteArray& errors) {
        char buffer[4096];
        for (;;) {
            const int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
            if (n <= 0) return;
            // Kept bounded: the first bytes usually say what went wrong.
            if (errors.size() < kMaxErrorBytes) errors.append(buffer, std::min<qsizetype>(n, kMaxErrorBytes - errors.size()));
        }
    }

    // Takes the shell's process ID line off the front of errors once it is there whole; true when it is (or
    // when errors begin with something else: a shell that failed before its first command).
    static bool takePidLine(QByteArray& errors, std::optional<qint64>& pid) {
        const QByteArray marker(kPidLine);
        if (!errors.startsWith(marker)) return errors.size() >= marker.size() || !marker.startsWith(errors);
        const qsizetype end = errors.indexOf('\n');
        if (end < 0) return false;
        bool ok = false;
        const qint64 number = errors.mid(marker.size(), end - marker.size()).toLongLong(&ok);
        if (ok && number > 1) pid = number;
        errors.remove(0, end + 1);
        return true;
    }

    // Stopped while the script runs: first the stream's end for the reader, then TERM to the remote command
    // (closing alone leaves an idle capture running).
    void end(ssh_channel channel, ssh_session session, UniqueFd& writer, std::optional<qint64> remotePid) {
        writer.reset();
        terminateRemote(channel, session, remotePid);
        ssh_channel_send_eof(channel);
        ssh_channel_close(channel);
    }

    // TERM to the remote command. sshd refuses the signal request of a root login ("session signalling
    // requires privilege separation") and older servers know none, so with the shell's process ID a second
    // command on the same connection sends it; the request is the fallback. Waits for the sensor at most
    // kStopWaitSeconds.
    void terminateRemote(ssh_channel channel, ssh_session session, const std::optional<qint64>& remotePid) {
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &kStopWaitSeconds);
        if (!remotePid || !killRemote(session, *remotePid)) ssh_channel_request_send_signal(channel, "TERM");
        const long timeout = long(client_.timeout().count());
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    }

    // Runs kill -TERM on the sensor and waits (at most the session's timeout) for it to finish; false when
    // the command could not be run.
    static bool killRemote(ssh_session session, qint64 pid) {
        UniqueChannel killer(ssh_channel_new(session));
        if (!killer || ssh_channel_open_session(killer.get()) != SSH_OK) return false;
        // Its process group, as the signal request does (sshd makes the shell the group's leader), else the
        // shell alone.
        const QByteArray number = QByteArray::number(pid);
        const QByteArray command =
            "kill -TERM -" + number + " 2>/dev/null || kill -TERM " + number + " 2>/dev/null";
        if (ssh_channel_request_exec(killer.get(), command.constData()) != SSH_OK) return false;
        // Its end (within the session's timeout, kStopWaitSeconds here) before the channel goes.
        ssh_channel_get_exit_status(killer.get());
        ssh_channel_send_eof(killer.get());
        ssh_channel_close(killer.get());
        return true;
    }

    KorvidClient& client_;
    std::shared_ptr<KorvidClient::Run> run_;
    KorvidKnownHosts knownHosts_;
    const std::chrono::seconds linkTimeout_;
    std::function<std::shared_ptr<KorvidClientDelegate>()> delegate_;
    std::vector<KorvidHostResolver::Address> addresses_;
    UniqueFd socket_;  // the current session's connection
    QString user_;
    Failure failure_;
};

KorvidClient::KorvidClient(QString identifier, QString name, QString hostname, std::optional<int> port,
                           std::chrono::seconds timeout)
    : identifier_(std::move(identifier)),
      name_(std::move(name)),
      hostname_(std::move(hostname).trimmed()),
      port_(port),
      timeout_(timeout),
      knownHostsPath_(KorvidKnownHosts::defaultPath()) {}

QString KorvidClient::host() const {
    const qsizetype at = hostname_.lastIndexOf(QLatin1Char('@'));
    return at >= 0 ? hostname_.mid(at + 1) : hostname_;
}

QString KorvidClient::defaultUser() const {
    const qsizetype at = hostname_.lastIndexOf(QLatin1Char('@'));
    if (at > 0) return hostname_.left(at);
    if (const passwd* entry = getpwuid(getuid())) return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

KorvidClient::~KorvidClient() {
    std::vector<std::unique_ptr<NamedThread>> threads;
    {
        std::lock_guard lock(mutex_);
        if (run_) run_->requestStop();
        threads = std::move(retired_);
        if (thread_) threads.push_back(std::move(thread_));
    }
    for (auto& thread : threads) thread->join();
}

void KorvidClient::setDelegate(std::weak_ptr<KorvidClientDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void KorvidClient::setKnownHostsPath(QString path) {
    std::lock_guard lock(mutex_);
    knownHostsPath_ = std::move(path);
}

void KorvidClient::setLinkTimeout(std::chrono::seconds timeout) {
    std::lock_guard lock(mutex_);
    linkTimeout_ = timeout;
}

void KorvidClient::run(QString script, QMap<QString, QString> environment) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    environment_ = std::move(environment);
    hasScript_ = true;
    startRun();
}

void KorvidClient::retry() {
    std::lock_guard lock(mutex_);
    if (hasScript_) startRun();
}

void KorvidClient::stop() {
    std::lock_guard lock(mutex_);
    if (run_) run_->requestStop();
}

void KorvidClient::startRun() {
    if (run_) run_->requestStop();
    // A stopped run ends by itself within moments; it is joined later so that run() never waits for it.
    if (thread_) retired_.push_back(std::move(thread_));
    auto run = std::make_shared<Run>();
    run_ = run;
    auto delegate = [this] {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    };
    thread_ = std::make_unique<NamedThread>(
        "korvid-" + name_.toStdString(),
        [this, run, delegate, script = script_, environment = environment_, knownHosts = knownHostsPath_,
         linkTimeout = linkTimeout_](std::stop_token) {
            // A reader that closed its end must give EPIPE here, not end the process.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            KorvidRunner(*this, run, knownHosts, linkTimeout, delegate).execute(script, environment);
        });
}

}  // namespace pallex
