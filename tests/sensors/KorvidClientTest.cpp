// KorvidClient against a real sshd on 127.0.0.1 (tests/peers/SshServer.h) whose account runs the real rcap
// script with stand-ins for the sensor's tools. Test main thread; the clients' threads call the recording
// delegate and prompter.
#include "sensors/korvid/KorvidClient.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>

#include "peers/NetworkCable.h"
#include "peers/SshAgent.h"
#include "peers/SshServer.h"
#include "platform/ApplicationResources.h"
#include "sensors/KorvidTestDelegates.h"
#include "sensors/korvid/KorvidError.h"

namespace pallex {
namespace {

using namespace std::chrono_literals;
using test::RecordingDelegate;
using test::RecordingPrompter;
using test::SshServer;

// A server that takes connections (up to backlog waiting) and never says anything: nothing accepts them.
class SilentServer {
public:
    // Leaves the port at 0 so that bind picks a free one, and getsockname then writes the real
    // port into address_. The kernel completes handshakes for a listening socket without any
    // accept call, so a client sees its connection succeed and then hears nothing.
    explicit SilentServer(int backlog = 16) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Read by bind as the size of the address, then passed by pointer to getsockname, which
        // reads it as the room available and writes back the size used.
        socklen_t length = sizeof address_;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), length);
        ::listen(listener_.get(), backlog);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &length);
    }
    int port() const { return ntohs(address_.sin_port); }
    const sockaddr_in& address() const { return address_; }

private:
    UniqueFd listener_;
    // Zeroed first, since port 0 is what asks for a free port; after construction it holds the
    // address that clients connect to.
    sockaddr_in address_{};
};

// A port that never answers: a listener whose queue is full drops every further connection attempt unanswered,
// as a host behind a dropping firewall does.
class Blackhole {
public:
    // Fills the listener's queue with connections of its own. They are non-blocking because a
    // connect that finds the queue full would otherwise hang the constructor; the results are
    // ignored, as "in progress" is the expected one.
    Blackhole() {
        for (UniqueFd& filler : fillers_) {
            filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&listener_.address()),
                      sizeof(sockaddr_in));
        }
        // Gives the fillers' handshakes time to complete, so that the queue is already full when a
        // test makes its own attempt.
        QTest::qWait(100);
    }
    int port() const { return listener_.port(); }

private:
    // With a backlog of 0, Linux still lets one connection wait, so three fillers are more than
    // enough. Declared before fillers_ because their constructor code needs its address, and so it
    // also outlives them.
    SilentServer listener_{0};
    UniqueFd fillers_[3];
};

// In front of the sshd, as sshd itself is while more connections log in than its MaxStartups allows: closes
// the first `drop` connections as soon as they are accepted (the first with a reset, the others with an
// end), then passes the rest through.
class Doorman {
public:
    // Runs the proxy as a Python child process. It binds to a free port and prints the number as
    // its only line of output, which is how port_ is learned.
    Doorman(int drop, int target) {
        // The flush matters because Python buffers output to a pipe. SO_LINGER switched on with 0
        // seconds turns a close into a reset. Each connection let through gets one thread per
        // direction, and at the end of its data a pump shuts down only the sink's sending side, so
        // the other direction can still finish.
        static const char* const kScript = R"PY(
import socket, sys, struct, threading
drop, target = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass
accepted = 0
while True:
    connection, _ = listener.accept()
    accepted += 1
    if accepted <= drop:
        if accepted == 1:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        connection.close()
        continue
    upstream = socket.create_connection(('127.0.0.1', target))
    threading.Thread(target=pump, args=(connection, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, connection), daemon=True).start()
)PY";
        process_.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kScript),
                                                   QString::number(drop), QString::number(target)});
        // The line is printed after listen, so once it is read connections are taken. If python3
        // is missing or says nothing within 5 seconds, port_ stays 0, which the test checks before
        // going on.
        if (process_.waitForReadyRead(5000)) port_ = process_.readLine().trimmed().toInt();
    }
    // The script loops for ever, so only a kill ends it. Waiting afterwards lets QProcess see the
    // exit before it is destroyed.
    ~Doorman() {
        process_.kill();
        process_.waitForFinished();
    }
    int port() const { return port_; }

private:
    QProcess process_;
    int port_ = 0;
};

// A sensor logged in to as root by key (sshd takes no signal request from such a session), through an agent
// of its own that this process uses while it lives.
class RootSensor {
public:
    // Each step runs only if the ones before it left error_ empty, so error_ keeps the first
    // failure. The environment variable is set last, once the agent really holds the key.
    RootSensor() {
        error_ = server_.start();
        if (error_.isEmpty()) error_ = agent_.add(server_.clientKeyPath());
        if (error_.isEmpty()) ::setenv("SSH_AUTH_SOCK", agent_.socket().toUtf8().constData(), 1);
    }
    // Unsetting is enough to restore the earlier state, because SetUpTestSuite has already removed
    // any agent of the developer's.
    ~RootSensor() { ::unsetenv("SSH_AUTH_SOCK"); }
    // A copy's destructor would unset the variable while the first object still relied on it.
    RootSensor(const RootSensor&) = delete;
    RootSensor& operator=(const RootSensor&) = delete;

    // Empty once it can be logged in to.
    const QString& error() const { return error_; }
    SshServer& server() { return server_; }

private:
    SshServer server_{SshServer::RootLogin{}};
    test::SshAgent agent_;
    QString error_;
};

// One sshd serves the whole suite, while the prompter and the known_hosts folder are new for each
// test. A test may therefore change the server's mode freely, as SetUp puts it back, and every
// test starts with a host key nobody has trusted yet.
class KorvidClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No agent of the developer's, and no keyring: kept logins are tested with a keyring of their own.
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // A failed start is only noted here; SetUp asserts on it, so each test reports the reason
        // instead of running against a dead server.
        server_ = std::make_unique<SshServer>();
        startError_ = server_->start();
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        prompter_ = std::make_shared<RecordingPrompter>();
        // The default answer is the right login of the shared server. Tests of refused, cancelled
        // or second-server logins replace it before they call run.
        prompter_->credentials = KorvidCredentials{server_->user(), server_->password()};
        KorvidPrompter::setShared(prompter_);
        // The server outlives each test, so its mode, interface type and log are put back here.
        // Without this a test would inherit the last one's failure mode and could find log lines
        // it did not cause.
        server_->setMode(SshServer::Mode::Normal);
        server_->setInterfaceType(QStringLiteral("wlan0"), 1);
        server_->clearStandInLog();
    }
    // The prompter is registered process-wide; dropping it here keeps one test's answers and
    // counts out of the next.
    void TearDown() override { KorvidPrompter::setShared(nullptr); }

    std::unique_ptr<KorvidClient> client(const std::shared_ptr<KorvidClientDelegate>& delegate,
                                         std::optional<QString> hostname = std::nullopt,
                                         std::optional<int> port = std::nullopt, std::chrono::seconds timeout = 10s) {
        auto made = std::make_unique<KorvidClient>(QStringLiteral("uuid-test"), QStringLiteral("Lab Pi"),
                                                   hostname.value_or(QStringLiteral("127.0.0.1")),
                                                   port ? port : std::optional<int>(server_->port()), timeout);
        made->setKnownHostsPath(knownHosts_.filePath(QStringLiteral("known_hosts")));
        made->setDelegate(delegate);
        return made;
    }

    // Reads the script from the application's own resources, so the capture tests run the same
    // text the application would. If it cannot be read, the test is marked failed and an empty
    // script is returned.
    static QString rcap() {
        Result<QString> text = applicationResourceText(QStringLiteral("rcap"), QStringLiteral("sh"));
        EXPECT_TRUE(text) << text.error().message;
        return text ? *text : QString();
    }
    // The variables rcap takes its settings from. An empty interface name leaves the choice of
    // interface to the script. The frequency, width and centre end up in the tool's command line,
    // here as "set freq 2412 20 2412".
    static QMap<QString, QString> captureEnvironment(const QString& interface = QStringLiteral("wlan0")) {
        return {{QStringLiteral("INTERFACE_NAME"), interface},
                {QStringLiteral("CHANNEL_FREQUENCY"), QStringLiteral("2412")},
                {QStringLiteral("CHANNEL_WIDTH"), QStringLiteral("20")},
                {QStringLiteral("CENTER_FREQUENCY"), QStringLiteral("2412")},
                {QStringLiteral("SNAPLEN"), QStringLiteral("0")}};
    }

    static inline std::unique_ptr<SshServer> server_;
    static inline QString startError_;
    std::shared_ptr<RecordingPrompter> prompter_;
    // Made anew with each test's fixture object and deleted with it, so trust given in one test
    // never reaches another.
    QTemporaryDir knownHosts_;
};

// The prompter would have the right password ready, so it is the count of credential requests at
// the end that shows the key alone did the login.
TEST_F(KorvidClientTest, KeyAuthenticationThroughTheAgentRunsTheScriptWithoutAskingForALogin) {
    test::SshAgent agent;
    ASSERT_EQ(agent.add(server_->clientKeyPath()), QString());
    ::setenv("SSH_AUTH_SOCK", agent.socket().toUtf8().constData(), 1);

    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    // Exercises the three results of a run at once: standard output goes to the reader, standard
    // error becomes the message, and the exit status is passed on as it is.
    sensor->run(QStringLiteral("echo \"hello from $(id -un)\"\necho 'a warning' >&2\nexit 3\n"), {});
    // Kept in a variable rather than asserted at once: a failing ASSERT leaves the function, and
    // SSH_AUTH_SOCK would then stay set for the tests that follow.
    const bool ended = delegate->waitForEnd();
    ::unsetenv("SSH_AUTH_SOCK");

    ASSERT_TRUE(ended);
    // The client's threads write these fields, so they are read under the delegate's lock.
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
    EXPECT_EQ(delegate->starts, 1);
    EXPECT_EQ(delegate->output, QByteArray("hello from ") + server_->user().toUtf8() + "\n");
    EXPECT_EQ(delegate->status, 3);
    // The message comes without the newline that echo wrote, whereas the output above keeps its
    // own.
    EXPECT_EQ(delegate->message, QStringLiteral("a warning"));
    EXPECT_EQ(delegate->credentialRequests, 0);
}

// The suite has removed SSH_AUTH_SOCK, so no agent offers a key and the login has to come from the
// prompter.
TEST_F(KorvidClientTest, PasswordFromThePrompterLogsIn) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    sensor->run(QStringLiteral("id -un"), {});
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
    EXPECT_EQ(delegate->output, server_->user().toUtf8() + "\n");
    EXPECT_EQ(delegate->status, 0);
    EXPECT_EQ(prompter_->credentialQuestions, 1);
    // The user name in the address is offered to the prompter as its suggestion.
    EXPECT_EQ(prompter_->suggestedUser, server_->user());
}

TEST_F(KorvidClientTest, ALoginWithItsOwnUserNameReplacesTheDefaultUser) {
    // The default user is this process's (root), whom the sensor refuses; the answer names the account.
    auto delegate = std::make_shared<RecordingDelegate>();
    // No user in the address this time, which is what makes the default user apply.
    auto sensor = client(delegate);
    sensor->run(QStringLiteral("id -un"), {});
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
    EXPECT_EQ(delegate->output, server_->user().toUtf8() + "\n");
}

TEST_F(KorvidClientTest, RefusedOrCancelledLoginsFailWithTheirCodes) {
    struct Case {
        const char* what;
        std::optional<KorvidCredentials> answer;
        KorvidError expected;
    };
    const Case cases[] = {
        {"wrong password", KorvidCredentials{server_->user(), QStringLiteral("not the password")},
         KorvidError::AuthenticationRefused},
        {"prompt cancelled", std::nullopt, KorvidError::PromptCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompter_->credentials = c.answer;
        // One prompter serves both cases, so its count is cleared to let each case expect exactly
        // one question.
        prompter_->credentialQuestions = 0;
        auto delegate = std::make_shared<RecordingDelegate>();
        auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
        sensor->run(QStringLiteral("echo never"), {});
        ASSERT_TRUE(delegate->waitForEnd());
        auto lock = delegate->lock();
        EXPECT_EQ(delegate->failureCode, int(c.expected)) << delegate->message.toStdString();
        // The delegate hears of a start only after a successful login; a refused one goes straight
        // to a failure.
        EXPECT_EQ(delegate->starts, 0);
        // A wrong password is not asked for again within the same run: one question, then the
        // failure.
        EXPECT_EQ(prompter_->credentialQuestions, 1);
    }
}

TEST_F(KorvidClientTest, HostsThatCannotBeReachedFailWithinTheTimeout) {
    Blackhole blackhole;
    SilentServer silent;
    struct Case {
        QString hostname;
        std::optional<int> port;
        KorvidError expected;
    };
    // The first two cases leave the port out, so they get the shared server's, but the names never
    // resolve and it is not reached. The ".invalid" domain is reserved and has no hosts; ".local"
    // names belong to multicast DNS. The last three differ in how far the connection gets before
    // it fails.
    const Case cases[] = {
        {QStringLiteral("pallex-no-such-sensor.invalid"), std::nullopt, KorvidError::HostNotResolved},
        {QStringLiteral("pallex-no-such-sensor.local"), std::nullopt, KorvidError::HostNotResolved},
        {QStringLiteral("127.0.0.1"), 1, KorvidError::Unreachable},                 // closed port
        {QStringLiteral("127.0.0.1"), blackhole.port(), KorvidError::Unreachable},  // no answer at all
        {QStringLiteral("127.0.0.1"), silent.port(), KorvidError::Unreachable},     // connected, never a word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostname.toStdString());
        auto delegate = std::make_shared<RecordingDelegate>();
        auto sensor = client(delegate, c.hostname, c.port, 2s);
        const auto started = std::chrono::steady_clock::now();
        sensor->run(QStringLiteral("echo never"), {});
        // Waits far longer than the limit checked next, so a client that is merely slow fails on
        // its time rather than on a missing end.
        ASSERT_TRUE(delegate->waitForEnd(15s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        auto lock = delegate->lock();
        EXPECT_EQ(delegate->failureCode, int(c.expected)) << delegate->message.toStdString();
        // No host key was ever received in any of the cases, so there was nothing to ask about.
        EXPECT_EQ(prompter_->trustQuestions, 0);
    }
}

TEST_F(KorvidClientTest, AConnectionClosedBeforeTheServerAnswersIsMadeAgainAFewTimes) {
    struct Case {
        int dropped;
        bool runs;
    };
    // This process's sockets: the clients' connections, and their copies in libssh.
    const auto openSockets = [] {
        int sockets = 0;
        // The links in /proc/self/fd point to names such as "socket:[1234]" that exist nowhere as
        // files. Qt counts such broken links as system entries, hence the filter; without it they
        // would not be listed.
        for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
            sockets += fd.symLinkTarget().contains(QLatin1String("socket:")) ? 1 : 0;
        return sockets;
    };
    // With 2 dropped, the first attempt meets a reset, the second a plain end, and the third gets
    // through, so both kinds of closing are covered. With 1000 dropped, the client runs out of
    // attempts first and must report the host as unreachable.
    for (const Case c : {Case{2, true}, Case{1000, false}}) {
        SCOPED_TRACE(c.dropped);
        Doorman doorman(c.dropped, server_->port());
        ASSERT_NE(doorman.port(), 0);
        // Counted once the doorman is running and before the client exists, so that whatever
        // differs at the end was left by the client.
        const int sockets = openSockets();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"), doorman.port());
        const auto started = std::chrono::steady_clock::now();
        sensor->run(QStringLiteral("echo in"), {});
        ASSERT_TRUE(delegate->waitForEnd(20s));
        // The client has its default timeout of 10 seconds here, so ending within 5 shows that it
        // gave up by counting attempts and not by waiting the timeout out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a few short pauses, not the timeout";
        auto lock = delegate->lock();
        if (c.runs) {
            EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
            EXPECT_EQ(delegate->output, QByteArray("in\n"));
        } else {
            EXPECT_EQ(delegate->failureCode, int(KorvidError::Unreachable)) << delegate->message.toStdString();
        }
        // Released before the client is destroyed, so that a client thread calling the delegate is
        // not held up by this test's own lock. In the other tests the lock is declared after the
        // client and so is released first anyway.
        lock.unlock();
        sensor.reset();
        EXPECT_EQ(openSockets(), sockets) << "each attempt's connection and its copy are closed";
    }
}

TEST_F(KorvidClientTest, AnUnknownHostKeyIsTrustedOnceAndRemembered) {
    // Each round uses a new client, so the second can know the key only from the known_hosts file
    // that the first one wrote.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
        sensor->run(QStringLiteral("true"), {});
        ASSERT_TRUE(delegate->waitForEnd());
        auto lock = delegate->lock();
        EXPECT_EQ(delegate->status, 0) << delegate->message.toStdString();
    }
    // One question over both rounds: the second found the key on file.
    EXPECT_EQ(prompter_->trustQuestions, 1);
    EXPECT_EQ(prompter_->offeredKeyType, QStringLiteral("ssh-ed25519"));
    EXPECT_EQ(prompter_->offeredFingerprint, server_->hostKeyFingerprint());
    QFile file(knownHosts_.filePath(QStringLiteral("known_hosts")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A port other than 22 is written as "[host]:port" in known_hosts. The entry must carry the
    // port, or another sshd on the same address would be taken for this one.
    EXPECT_TRUE(file.readAll().startsWith(QStringLiteral("[127.0.0.1]:%1 ssh-ed25519 ").arg(server_->port()).toUtf8()));
}

TEST_F(KorvidClientTest, AnUntrustedHostKeyIsCancelledBeforeAnyLogin) {
    prompter_->trust = false;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    sensor->run(QStringLiteral("true"), {});
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failureCode, int(KorvidError::PromptCancelled));
    // The host key is settled before the login, so a refusal means that no user name or password
    // was even asked for.
    EXPECT_EQ(delegate->credentialRequests, 0);
    EXPECT_FALSE(QFile::exists(knownHosts_.filePath(QStringLiteral("known_hosts"))));
}

TEST_F(KorvidClientTest, AChangedHostKeyIsRefusedAndBothFingerprintsAreShown) {
    QTemporaryDir keys;
    const QString other = keys.filePath(QStringLiteral("other"));
    // Makes a second key of the same type as the server's, so that the stored entry clashes with
    // the offered key instead of just lacking one of that type.
    ASSERT_EQ(test::runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                           QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
                                                           QStringLiteral("-f"), other})
                  .exitCode,
              0);
    QFile publicKey(other + QStringLiteral(".pub"));
    ASSERT_TRUE(publicKey.open(QIODevice::ReadOnly));
    // A .pub file holds the key type and the key, so putting the host in front of it gives a
    // complete known_hosts line: this address and port, but another key.
    test::writeFile(knownHosts_.filePath(QStringLiteral("known_hosts")),
                    QStringLiteral("[127.0.0.1]:%1 ").arg(server_->port()).toUtf8() + publicKey.readAll());

    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    sensor->run(QStringLiteral("true"), {});
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failureCode, int(KorvidError::PromptCancelled));
    EXPECT_EQ(delegate->credentialRequests, 0);  // no password goes to a host that may not be the sensor
    // A changed key is not put as a question that could be answered with yes; it is reported
    // through a call of its own, with the known and the offered fingerprint.
    EXPECT_EQ(prompter_->trustQuestions, 0);
    EXPECT_EQ(prompter_->changedReports, 1);
    EXPECT_EQ(prompter_->changedKnown, SshServer::fingerprintOf(other + QStringLiteral(".pub")));
    EXPECT_EQ(prompter_->changedOffered, server_->hostKeyFingerprint());
}

TEST_F(KorvidClientTest, EnvironmentValuesArriveLiterally) {
    // Each value would come out changed if a shell read it again: quotes would vanish, the
    // substitution would create a file, outer spaces would be trimmed, and "exit 9" would end the
    // script with status 9.
    const QMap<QString, QString> environment{
        {QStringLiteral("QUOTE"), QStringLiteral("it's \"quoted\" ''")},
        {QStringLiteral("SUBST"), QStringLiteral("$(touch /tmp/pallex-korvid-injected) `id` ${HOME}")},
        {QStringLiteral("SPACES"), QStringLiteral("  a  b  ")},
        {QStringLiteral("LINES"), QStringLiteral("one\ntwo\n\nthree;exit 9")},
        {QStringLiteral("EMPTY"), QString()},
        {QStringLiteral("_under_score9"), QStringLiteral("back\\slash ü")},
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    // The values contain spaces and newlines, so a zero byte, which no environment value can hold,
    // separates them. The "${!n}" form is bash's lookup of the variable named by n.
    sensor->run(QStringLiteral("for n in QUOTE SUBST SPACES LINES EMPTY _under_score9; do printf '%s\\0' \"${!n}\"; done"),
                environment);
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->status, 0) << delegate->message.toStdString();
    const QList<QByteArray> values = delegate->output.split('\0');
    // Six values, each followed by a zero byte, split into seven pieces, the last of them empty.
    ASSERT_EQ(values.size(), 7);
    const QStringList order{QStringLiteral("QUOTE"), QStringLiteral("SUBST"), QStringLiteral("SPACES"),
                            QStringLiteral("LINES"), QStringLiteral("EMPTY"), QStringLiteral("_under_score9")};
    for (int i = 0; i < order.size(); ++i) EXPECT_EQ(QString::fromUtf8(values[i]), environment[order[i]]) << order[i].toStdString();
    // The sshd runs on this machine, so a substitution carried out on the "sensor" would leave its
    // file here.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/pallex-korvid-injected")));
}

TEST_F(KorvidClientTest, AnInvalidVariableNameIsRefusedBeforeConnecting) {
    // A leading digit, a space, an equals sign and no name at all: none can be a shell variable
    // name.
    for (const QString& name : {QStringLiteral("1ABC"), QStringLiteral("A B"), QStringLiteral("A=B"), QString()}) {
        auto delegate = std::make_shared<RecordingDelegate>();
        auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
        sensor->run(QStringLiteral("true"), {{name, QStringLiteral("x")}});
        ASSERT_TRUE(delegate->waitForEnd());
        auto lock = delegate->lock();
        EXPECT_EQ(delegate->failureCode, int(KorvidError::Unknown)) << name.toStdString();
        // known_hosts is empty in this test, so any connection that reached the server would have
        // raised a trust question. None was raised, so the name was refused earlier.
        EXPECT_EQ(prompter_->trustQuestions, 0);
    }
}

TEST_F(KorvidClientTest, CaptureScriptFailuresComeBackAsExitStatuses) {
    struct Case {
        const char* what;
        SshServer::Mode mode;
        QMap<QString, QString> environment;
        int status;
        const char* messagePart;
    };
    QMap<QString, QString> automatic = captureEnvironment(QString());
    // Pasted unquoted into a command line, this name would start a second command; the script has
    // to turn it down with status 1 before using it.
    QMap<QString, QString> badInterface = captureEnvironment(QStringLiteral("wlan0;reboot"));
    QMap<QString, QString> badFrequency = captureEnvironment();
    badFrequency[QStringLiteral("CHANNEL_FREQUENCY")] = QStringLiteral("24x2");
    // The script keeps 252 for a missing interface, 253 for a busy one and 254 for refused sudo.
    // Bad settings and an expired password end with 1, and a capture that breaks off ends with 2.
    const Case cases[] = {
        {"no wireless interface", SshServer::Mode::NoInterface, automatic, 252, "No wireless interface"},
        {"missing interface", SshServer::Mode::Normal, captureEnvironment(QStringLiteral("wlan7")), 252,
         "wlan7"},
        {"interface busy", SshServer::Mode::Busy, captureEnvironment(), 253, "in use"},
        {"sudo refused", SshServer::Mode::SudoRefused, captureEnvironment(), 254, "sudo"},
        {"password expired", SshServer::Mode::PasswordExpired, captureEnvironment(), 1,
         "password has expired"},
        {"invalid interface name", SshServer::Mode::Normal, badInterface, 1, "Invalid interface name"},
        {"invalid frequency", SshServer::Mode::Normal, badFrequency, 1, "Invalid channel frequency"},
        {"capture fails", SshServer::Mode::Failing, captureEnvironment(), 2, "adapter stopped answering"},
        // Its progress lines left out of the reason.
        {"adapter unplugged", SshServer::Mode::Unplugged, captureEnvironment(), 2,
         "ended by itself: dumpcap: The network adapter is no longer attached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->setMode(c.mode);
        auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
        auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
        sensor->run(rcap(), c.environment);
        ASSERT_TRUE(delegate->waitForEnd());
        auto lock = delegate->lock();
        // A script that ran and exited with an error is a termination with a status, not a failure
        // of the client; failures are for runs that never got that far.
        EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
        EXPECT_EQ(delegate->status, c.status) << delegate->message.toStdString();
        EXPECT_TRUE(delegate->message.contains(QLatin1String(c.messagePart), Qt::CaseInsensitive))
            << delegate->message.toStdString();
    }
    // The interface put in monitor mode before the failed capture was put back.
    EXPECT_TRUE(server_->standInLog().contains(QStringLiteral("iw dev wlan0 set type managed")))
        << server_->standInLog().toStdString();
}

TEST_F(KorvidClientTest, StopEndsAStreamingCaptureOnTheSensorAndTheReaderSeesTheEnd) {
    auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    sensor->run(rcap(), captureEnvironment(QString()));
    // Also stops waiting when the run ends early; the check below then fails at once with the
    // reason instead of after the full wait. The later capture tests wait in the same way.
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.packets >= 10 || d.terminations + d.failures > 0; }))
        << delegate->message.toStdString();
    {
        // Held only for this block: the delegate goes on receiving packets, and a lock kept longer
        // would stall it.
        auto lock = delegate->lock();
        ASSERT_EQ(delegate->terminations + delegate->failures, 0) << delegate->message.toStdString();
        EXPECT_EQ(delegate->linkType, DLT_IEEE802_11_RADIO);
    }
    EXPECT_FALSE(server_->captureProcesses().isEmpty());
    const auto stopping = std::chrono::steady_clock::now();
    sensor->stop();
    sensor->stop();  // repeatable
    // stop only starts the ending and must not wait for the sensor. That is why everything after
    // it is polled.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 100ms);
    // The reader counts as done when it meets the end of the output, so a stop must close the
    // stream as well as end the remote script.
    EXPECT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.readersDone == 1; }, 5s));
    QStringList left = server_->processesOfUser();
    // The sensor's processes end a little after the local stream, so they get up to 50 rounds of
    // 100 ms, 5 seconds in all.
    for (int i = 0; i < 50 && !left.isEmpty(); ++i) {
        QTest::qWait(100);
        left = server_->processesOfUser();
    }
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString()
                                << test::runTool(QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("pid,args"), QStringLiteral("-u"), server_->user()}).output.toStdString();
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->terminations + delegate->failures, 0);  // nothing is reported after a stop
    const QString log = server_->standInLog();
    // The log shows the whole course of a capture: monitor mode, channel, capture, and the
    // interface put back to managed mode after the stop. The interface name was left empty, so
    // wlan0 is the script's own choice.
    EXPECT_TRUE(log.contains(QStringLiteral("iw dev wlan0 set type monitor"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("iw dev wlan0 set freq 2412 20 2412"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("capture -q -P -i wlan0 -w -"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("iw dev wlan0 set type managed"))) << log.toStdString();
}

TEST_F(KorvidClientTest, APulledCableEndsAStreamingRunAsALostConnectionAfterTheLinkTimeout) {
    test::NetworkCable cable(server_->port());
    ASSERT_FALSE(cable.address().isEmpty()) << "the cable could not be made";
    auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto sensor = client(delegate, server_->user() + QLatin1Char('@') + cable.address(), cable.port());
    // Shortened so that the test need not sit through the normal limit; the two bounds below are
    // set around these 3 seconds.
    sensor->setLinkTimeout(3s);
    sensor->run(rcap(), captureEnvironment());
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) {
        return d.packets >= 10 || d.terminations + d.failures > 0;
    })) << delegate->message.toStdString();
    const auto pulled = std::chrono::steady_clock::now();
    cable.pull();
    // Nothing more arrives and nothing is closed: only the link timeout tells.
    ASSERT_TRUE(
        delegate->waitUntil([](const RecordingDelegate& d) { return d.terminations + d.failures > 0; }, 20s));
    const auto noticed = std::chrono::steady_clock::now() - pulled;
    // An end sooner than 2 seconds would mean that something closed the connection, which a pulled
    // cable does not do. The upper bound leaves room for a busy machine.
    EXPECT_GT(noticed, 2s);
    EXPECT_LT(noticed, 10s);
    auto lock = delegate->lock();
    // The script had already started, so the loss is reported as a termination with a message and
    // not as a failure to connect.
    EXPECT_EQ(delegate->terminations, 1);
    EXPECT_TRUE(delegate->message.contains(QLatin1String("was lost"))) << delegate->message.toStdString();
}

TEST_F(KorvidClientTest, StopEndsAnIdleCaptureOfARootLoginThoughSshdTakesNoSignalFromIt) {
    // sshd refuses the signal request of a root session, and a closed channel leaves a capture that has
    // nothing to write running.
    RootSensor sensorAccount;
    ASSERT_EQ(sensorAccount.error(), QString());
    SshServer& root = sensorAccount.server();
    root.setMode(SshServer::Mode::Quiet);
    auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto sensor = client(delegate, QStringLiteral("root@127.0.0.1"), root.port());
    sensor->run(rcap(), captureEnvironment());
    // An idle capture delivers no packets to count. The link type comes from the header at the
    // start of the stream, so having it shows that the capture is up.
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) {
        return d.linkType >= 0 || d.terminations + d.failures > 0;
    })) << root.log().toStdString();
    ASSERT_FALSE(root.captureProcesses().isEmpty()) << delegate->message.toStdString();
    sensor->stop();
    EXPECT_TRUE(QTest::qWaitFor([&root] { return root.captureProcesses().isEmpty(); }, 5000))
        << root.log().toStdString();
    // The script's own stop ran: it put the interface back.
    EXPECT_TRUE(QTest::qWaitFor(
        [&root] { return root.standInLog().contains(QLatin1String("iw dev wlan0 set type managed")); }, 5000))
        << root.standInLog().toStdString();
}

TEST_F(KorvidClientTest, AMonitorInterfaceIsUsedAsItIs) {
    // With this type the script finds wlan0 already in monitor mode, so it must neither set the
    // mode and channel nor put anything back afterwards.
    server_->setInterfaceType(QStringLiteral("wlan0"), 803);
    auto delegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    QMap<QString, QString> environment = captureEnvironment();
    environment[QStringLiteral("SNAPLEN")] = QStringLiteral("128");
    sensor->run(rcap(), environment);
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.packets >= 3 || d.terminations + d.failures > 0; }));
    sensor->stop();
    EXPECT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.readersDone == 1; }, 5s));
    const QString log = server_->standInLog();
    EXPECT_FALSE(log.contains(QStringLiteral("set type"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("set freq"))) << log.toStdString();
    // A SNAPLEN of 128 reaches the capture tool as "-s 128".
    EXPECT_TRUE(log.contains(QStringLiteral("capture -q -P -i wlan0 -w - -s 128"))) << log.toStdString();
}

TEST_F(KorvidClientTest, AReaderThatClosesItsEndStopsTheScript) {
    // RecordingDelegate reads the output to its end, so this test needs a delegate that gives it
    // up at once.
    class ClosingDelegate final : public KorvidClientDelegate {
    public:
        // The delegate owns the descriptor it is handed, so resetting it closes the reading end
        // before anything is read.
        void korvidClientDidStart(KorvidClient&, UniqueFd output) override { output.reset(); }
        void korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString&) override {
            std::lock_guard lock(mutex);
            status = exitStatus;
            ended.notify_all();
        }
        void korvidClientDidFail(KorvidClient&, int code, const QString&) override {
            std::lock_guard lock(mutex);
            // Moves failure codes away from the exit statuses: code 3 would be stored as -1003. A
            // failure then cannot pass for the expected 0, and the code can still be read from the
            // test's output.
            status = -1000 - code;
            ended.notify_all();
        }
        std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override {
            return KorvidCredentials::promptForCredentials(client, persist);
        }
        // Guards status, which a client thread writes while the test waits for it on the condition
        // variable.
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<int> status;
    };
    // Logged in as the sensor's user, and as root (whose session sshd signals nothing to).
    RootSensor root;
    ASSERT_EQ(root.error(), QString());
    for (SshServer* server : {server_.get(), &root.server()}) {
        SCOPED_TRACE(server->user().toStdString());
        auto delegate = std::make_shared<ClosingDelegate>();
        auto sensor = client(delegate, server->user() + QStringLiteral("@127.0.0.1"), server->port());
        sensor->run(rcap(), captureEnvironment());
        std::unique_lock lock(delegate->mutex);
        // The predicate is checked before sleeping too, so an end reported before this line is not
        // missed.
        ASSERT_TRUE(delegate->ended.wait_for(lock, 20s, [&] { return delegate->status.has_value(); }));
        EXPECT_EQ(*delegate->status, 0);  // the script's TERM handling ends it normally
    }
}

TEST_F(KorvidClientTest, RetryRunsTheLastScriptAgain) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto sensor = client(delegate, server_->user() + QStringLiteral("@127.0.0.1"));
    // Must do nothing; the count of exactly two starts at the end shows that it did not run
    // anything.
    sensor->retry();  // nothing to run yet
    sensor->run(QStringLiteral("echo \"run $RUN\"; exit 4"), {{QStringLiteral("RUN"), QStringLiteral("x")}});
    // The exit status and the end of the output are separate events. Waiting for both makes sure
    // the first run's output is complete before the second run adds to it.
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.terminations == 1 && d.readersDone == 1; }));
    sensor->retry();
    ASSERT_TRUE(delegate->waitUntil([](const RecordingDelegate& d) { return d.terminations == 2 && d.readersDone == 2; }));
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->starts, 2);
    // Both lines contain "x", so retry repeats the variables along with the script.
    EXPECT_EQ(delegate->output, QByteArray("run x\nrun x\n"));
    EXPECT_EQ(delegate->status, 4);
}

TEST_F(KorvidClientTest, TwoSensorsStreamAtOnce) {
    SshServer second;
    ASSERT_TRUE(second.start().isEmpty());
    ASSERT_NE(second.port(), server_->port());
    auto firstDelegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto secondDelegate = std::make_shared<RecordingDelegate>(RecordingDelegate::Reading::Pcap);
    auto first = client(firstDelegate, server_->user() + QStringLiteral("@127.0.0.1"));
    auto other = client(secondDelegate, second.user() + QStringLiteral("@127.0.0.1"), second.port());
    // One prompter answers for both: the second account's login comes with its user name in the address.
    prompter_->credentials = KorvidCredentials{QString(), server_->password()};
    first->run(rcap(), captureEnvironment());
    ASSERT_TRUE(firstDelegate->waitUntil([](const RecordingDelegate& d) { return d.packets >= 3 || d.terminations + d.failures > 0; }));
    // Changed only after the first sensor is delivering packets, and so has logged in; any earlier
    // and the first client could be given the second server's password.
    prompter_->credentials = KorvidCredentials{QString(), second.password()};
    other->run(rcap(), captureEnvironment());
    ASSERT_TRUE(secondDelegate->waitUntil([](const RecordingDelegate& d) { return d.packets >= 3 || d.terminations + d.failures > 0; }))
        << secondDelegate->message.toStdString();
    // The lambda takes the lock just long enough to copy the count. The next wait needs at least
    // four more packets, from 5 to 9 for example, which shows that the first stream goes on while
    // the second runs.
    const int before = [&] { auto lock = firstDelegate->lock(); return firstDelegate->packets; }();
    ASSERT_TRUE(firstDelegate->waitUntil([&](const RecordingDelegate& d) { return d.packets > before + 3; }));
    first->stop();
    other->stop();
    EXPECT_TRUE(firstDelegate->waitUntil([](const RecordingDelegate& d) { return d.readersDone == 1; }, 5s));
    EXPECT_TRUE(secondDelegate->waitUntil([](const RecordingDelegate& d) { return d.readersDone == 1; }, 5s));
}

TEST_F(KorvidClientTest, DestroyingAClientWhileItConnectsReturnsPromptly) {
    auto delegate = std::make_shared<RecordingDelegate>();
    Blackhole blackhole;
    // The connection attempt alone could last the full 10 seconds here, so a destructor that
    // waited for it would miss the 1-second limit by far.
    auto sensor = client(delegate, QStringLiteral("127.0.0.1"), blackhole.port(), 10s);
    sensor->run(QStringLiteral("true"), {});
    // Lets the client's thread get into the connection attempt, so that it is interrupted there
    // and not before it has begun.
    QTest::qWait(200);
    const auto destroying = std::chrono::steady_clock::now();
    sensor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroying, 1s);
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->failures + delegate->terminations, 0);  // stopped: nothing reported
}

}  // namespace
}  // namespace pallex
