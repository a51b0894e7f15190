// `pallex-cli capture --sensor` and `--sensors` against a real sshd running the real capture script with
// stand-ins for the sensor's tools: the capture delivered and read back with tshark, the sensor's failures
// and an unknown host key as exit status 1 with the reason. Each run is a process with private preferences,
// known hosts and no keyring or SSH agent.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "peers/SshAgent.h"
#include "peers/SshServer.h"
#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// A port nothing listens on: bound for a moment, then let go.
int closedPort() {
    // No listen() follows, so a later connect to this port on loopback is refused rather than
    // accepted.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    // sin_port stays zero from the empty initialiser, which makes bind() choose a free port.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname() reads this as the buffer size and writes back the size used, so it must be set
    // beforehand and cannot be const.
    socklen_t length = sizeof address;
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel stores the port in network byte order, while the command line needs the host's
    // number.
    return ntohs(address.sin_port);
}

// The server and its start error are static and shared by the whole suite, while the directories
// and the environment are made anew for each test. Preferences and known hosts therefore never
// pass from one test to the next, but anything a test changes on the server does, unless SetUp
// puts it back.
class PallexCliSensorCaptureTest : public ::testing::Test {
protected:
    // The start error is kept instead of asserted here, so that SetUp can fail each test with the
    // reason.
    static void SetUpTestSuite() {
        server_ = std::make_unique<SshServer>();
        startError_ = server_->start();
    }
    // Destroying the server here ends it while the program is still running, instead of leaving it
    // to static destruction.
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test uses a server that
        // did not start.
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        server_->setMode(SshServer::Mode::Normal);
        server_->setInterfaceType(QStringLiteral("wlan0"), 1);
        server_->setInterfaceType(QStringLiteral("wlan1"), 1);
        server_->clearStandInLog();
        // Starting from the full system environment keeps variables such as PATH; only what could
        // reach the user's own keys and settings is replaced.
        environment_ = QProcessEnvironment::systemEnvironment();
        // Without this, a key in the developer's agent could log in where a test means to use the
        // password. TheUserGivenLogsInToEverySensorByKeyOrByTheOnePassword puts the variable back
        // with an agent of its own.
        environment_.remove(QStringLiteral("SSH_AUTH_SOCK"));
        environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        // Host keys accepted by a run are remembered below this folder; the failure test deletes
        // it to make the server unknown again.
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        environment_.insert(QStringLiteral("XDG_CACHE_HOME"), home_.filePath(QStringLiteral("cache")));
        environment_.insert(QStringLiteral("HOME"), home_.path());
        // This must come last, since cli() passes environment_ on and the sensor has to land in
        // the private preferences. It is added without a host key, so the first connection in each
        // test needs --yes-trust-host-key.
        ASSERT_EQ(cli({"sensors", "add", "Lab Pi", "127.0.0.1", QString::number(server_->port())}).exitCode, 0);
    }

    // Starts pallex-cli in process with input on its standard input (then closed).
    void start(QProcess& process, const QStringList& arguments, const QByteArray& input = {}) const {
        // QProcess takes the environment when it starts, so this has to precede start().
        process.setProcessEnvironment(environment_);
        process.start(QStringLiteral(PALLEX_CLI_PATH), arguments);
        // The bytes are buffered until the process runs, and the channel closes only once they are
        // written. With empty input the tool sees end of file at once, so a prompt cannot hang the
        // test.
        process.write(input);
        process.closeWriteChannel();
    }
    // Runs pallex-cli to its end.
    ToolResult cli(const QStringList& arguments, const QByteArray& input = {}) {
        QProcess process;
        start(process, arguments, input);
        // The limit is far above any duration used with cli(), so it is reached only by a run that
        // hangs.
        if (!process.waitForFinished(60000)) process.kill();
        // After a kill this waits for the process to be gone, so that the exit status and output
        // below are final. For a process that has already ended it returns immediately.
        process.waitForFinished();
        // A crashed or killed run becomes -1, which cannot be mistaken for the exit codes 0, 1 and
        // 2 that the tests expect.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
    }
    // Starts second (the same account as the first sensor's) and registers it as "Lab Pi 2".
    void addSecondSensor(SshServer& second) {
        // An empty string means success; otherwise it holds the reason.
        const QString started = second.start();
        // ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
        // stop the test as well.
        ASSERT_TRUE(started.isEmpty()) << started.toStdString();
        ASSERT_EQ(cli({"sensors", "add", "Lab Pi 2", "127.0.0.1", QString::number(second.port())}).exitCode,
                  0);
    }
    // Goes together with password() as the input: --password-stdin without it would read an empty
    // stream.
    QStringList login() const { return {"--user", server_->user(), "--password-stdin"}; }
    QByteArray password() const { return server_->password().toUtf8() + '\n'; }

    // Returns one entry per frame, in file order, so the size of the list is the frame count and
    // count(name) gives the frames of one interface.
    static QStringList interfacesIn(const QString& file) {
        const ToolResult read =
            runTool(QStringLiteral("tshark"), {"-r", file, "-T", "fields", "-e", "frame.interface_name"});
        EXPECT_EQ(read.exitCode, 0) << read.errors.toStdString();
        // Skipping empty parts drops the piece after the last newline, and also any frame that
        // carries no interface name.
        QStringList names = read.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return names;
    }

    // Held by pointer so that the suite hooks decide when the server is created and destroyed.
    static inline std::unique_ptr<SshServer> server_;
    static inline QString startError_;
    // Both folders are deleted with the fixture, along with whatever the runs left in them.
    QTemporaryDir home_;
    QTemporaryDir output_;
    QProcessEnvironment environment_;
};

// The three runs share one test because the second depends on the host key that the first one
// stored in home_.
TEST_F(PallexCliSensorCaptureTest, ASensorCaptureIsDeliveredWithTheSensorsInterfaceName) {
    const ToolResult run = cli(QStringList{"capture", "--sensor", "Lab Pi", "--interface", "wlan0mon", "--channel", "6",
                                           "--yes-trust-host-key", "--duration", "3", "--output", output_.path()} +
                                   login(),
                               password());
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // Standard output carries nothing but the path of the delivered file, so trimming the newline
    // is enough.
    const QString file = run.output.trimmed();
    ASSERT_TRUE(QFile::exists(file)) << run.output.toStdString();
    const QStringList names = interfacesIn(file);
    // Three seconds at 20 ms would give about 150 frames; asking for more than 20 leaves room for
    // a slow start.
    ASSERT_GT(names.size(), 20) << "frames arrive every 20 ms for 3 s";
    QStringList distinct = names;
    distinct.removeDuplicates();
    EXPECT_EQ(distinct, QStringList{"lab-pi:wlan0"}) << "wlan0mon is captured as wlan0";
    // Channel 6 is centred on 2407 + 5 * 6 = 2437 MHz, so the number in the log shows that the
    // channel reached the sensor's tools.
    EXPECT_TRUE(server_->standInLog().contains(QLatin1String("2437"))) << server_->standInLog().toStdString();
    // The remote process may end slightly after pallex-cli does, hence polling instead of a single
    // look.
    EXPECT_TRUE(QTest::qWaitFor([] { return server_->captureProcesses().isEmpty(); }, 5000));

    // The key is trusted now: the next run needs no flag for it.
    const ToolResult again = cli(QStringList{"capture", "--sensor", "Lab Pi", "--interface", "wlan0", "--channel", "1",
                                             "--duration", "3", "--output", output_.path()} +
                                     login(),
                                 password());
    EXPECT_EQ(again.exitCode, 0) << again.errors.toStdString();

    // Stopped while still connecting: the run ends at once as an empty capture, not left waiting.
    QElapsedTimer clock;
    // The clock also covers launching the tool and its cleanup, so the bound below is generous
    // compared with the 50 ms duration.
    clock.start();
    const ToolResult early = cli(QStringList{"capture", "--sensor", "Lab Pi", "--interface", "wlan0", "--duration",
                                             "0.05", "--output", output_.path()} +
                                     login(),
                                 password());
    // Well under the 60 seconds after which cli() would kill the run, so a stop that hangs shows
    // up here.
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_EQ(early.exitCode, 1) << early.errors.toStdString();
    EXPECT_TRUE(early.errors.contains(QLatin1String("No frames were captured"))) << early.errors.toStdString();
}

TEST_F(PallexCliSensorCaptureTest, FailuresOnTheSensorAndAnUnknownHostKeyExitWithTheReason) {
    struct Case {
        SshServer::Mode mode;
        bool trust;
        const char* reason;
    };
    // In the third case the sensor itself works, so the missing trust is the only thing that can
    // fail; the reason must then show the key's SHA256 fingerprint.
    for (const Case& c : {Case{SshServer::Mode::Busy, true, "The wireless interface is already in use."},
                          Case{SshServer::Mode::SudoRefused, true, "doesn't have enough permissions"},
                          Case{SshServer::Mode::Normal, false, "SHA256:"}}) {
        server_->setMode(c.mode);
        // The first two cases accept the host key. Were it still stored, the third would connect
        // and capture normally.
        QDir(home_.filePath(QStringLiteral("data"))).removeRecursively();  // no key known yet
        // The failure comes long before the duration (which only bounds a run that would not fail).
        QStringList arguments{"capture", "--sensor", "Lab Pi", "--interface", "wlan0", "--duration", "20", "--output",
                              output_.path()};
        if (c.trust) arguments << "--yes-trust-host-key";
        const ToolResult run = cli(arguments + login(), password());
        EXPECT_EQ(run.exitCode, 1) << c.reason << "\n" << run.errors.toStdString();
        // Only a part of the message is compared, so the text around the reason can change without
        // breaking the test.
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.reason))) << run.errors.toStdString();
        EXPECT_TRUE(run.output.isEmpty()) << "no file is passed off as a capture: " << run.output.toStdString();
    }
    // Nothing listens there: the connection fails within the timeout, with the alert's reason.
    ASSERT_EQ(cli({"sensors", "add", "Gone", "127.0.0.1", QString::number(closedPort())}).exitCode, 0);
    // No login or trust option is needed, because the refused connection comes before any host key
    // or password.
    const ToolResult gone = cli({"capture", "--sensor", "Gone", "--output", output_.path()});
    EXPECT_EQ(gone.exitCode, 1) << gone.errors.toStdString();
    EXPECT_TRUE(gone.errors.contains(QLatin1String("Cannot connect to Gone"))) << gone.errors.toStdString();
}

TEST_F(PallexCliSensorCaptureTest, ACaptureLostMidwayKeepsTheFramesAndExitsWithTheFailure) {
    // The connection cut, or the sensor's adapter unplugged (its capture tool then ends by itself, status 0).
    for (const bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "adapter unplugged" : "connection cut");
        server_->setMode(unplugged ? SshServer::Mode::Unplugged : SshServer::Mode::Normal);
        // cli() blocks until the tool ends, while this test has to act on the server in the middle
        // of a run.
        QProcess process;
        start(process,
              QStringList{"capture", "--sensor", "Lab Pi", "--interface", "wlan0", "--yes-trust-host-key",
                          "--duration", "30", "--output", output_.path()} +
                  login(),
              password());
        // The remote capture must be running before the cut, otherwise the run would fail as a
        // connection that never worked and deliver no file.
        ASSERT_TRUE(QTest::qWaitFor([] { return !server_->captureProcesses().isEmpty(); }, 15000));
        if (!unplugged) {
            // That is about 75 frames, comfortably more than the 20 required below.
            QTest::qWait(1500);  // frames every 20 ms
            server_->cutConnections();
        }
        // The wait is half of the 30 second duration, so finishing in time proves that the loss
        // ended the run and not the timer.
        ASSERT_TRUE(process.waitForFinished(15000)) << "the loss ends the capture";
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 1) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QLatin1String("Cannot capture on Lab Pi"))) << errors.toStdString();
        // The path is printed even though the exit status reports a failure; a caller needs both
        // to find the partial capture.
        const QString file = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        ASSERT_TRUE(QFile::exists(file))
            << "what arrived before the loss is delivered: " << file.toStdString();
        EXPECT_GT(interfacesIn(file).size(), 20) << errors.toStdString();
        // Both passes write to the same folder, so the first file is removed before the second
        // run.
        QFile::remove(file);
    }
    server_->setMode(SshServer::Mode::Normal);
}

TEST_F(PallexCliSensorCaptureTest, TwoInterfacesMergeIntoOneFileWithAnInterfaceEach) {
    // Each --sensors value reads name:interface@channel, with an optional /width in MHz.
    const ToolResult run = cli(QStringList{"capture", "--sensors", "Lab Pi:wlan0@1", "--sensors", "Lab Pi:wlan1@36/40",
                                           "--yes-trust-host-key", "--duration", "4", "--output", output_.path()} +
                                   login(),
                               password());
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QString file = run.output.trimmed();
    const QStringList names = interfacesIn(file);
    EXPECT_TRUE(names.contains(QStringLiteral("lab-pi:wlan0")) && names.contains(QStringLiteral("lab-pi:wlan1")))
        << names.join(',').toStdString();
    // Channel 36 is centred on 5180 MHz; a 40 MHz channel joins it with 40 at 5200, and the middle
    // is 5190.
    EXPECT_TRUE(server_->standInLog().contains(QLatin1String("5190"))) << "36 at 40 MHz is centred on 5190";

    // One interface description per sensor interface, and the frames in timestamp order across them.
    const ToolResult read = runTool(QStringLiteral("tshark"), {"-r", file, "-T", "fields", "-e", "frame.time_epoch"});
    ASSERT_EQ(read.exitCode, 0) << read.errors.toStdString();
    const QStringList times = read.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // interfacesIn() drops frames without an interface name, so equal sizes mean that every frame
    // has one.
    ASSERT_EQ(times.size(), names.size());
    // Starts at 1 because each time is compared with the one before it. Equal times are allowed,
    // since two interfaces can hear frames at the same moment.
    for (qsizetype i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i - 1].toDouble(), times[i].toDouble()) << "frame " << i + 1 << " of " << file.toStdString();
    // The exact count also catches a merge that describes an interface more than once.
    const ToolResult info = runTool(QStringLiteral("capinfos"), {"-M", "-I", file});
    EXPECT_TRUE(info.output.contains(QLatin1String("Number of interfaces in file: 2"))) << info.output.toStdString();
}

TEST_F(PallexCliSensorCaptureTest, OneSensorInterfaceGoesToOneSourceOnlyWhateverTheSensorIsCalled) {
    // The same sensor under a second name (its address and port).
    ASSERT_EQ(cli({"sensors", "add", "Lab Pi Again", "127.0.0.1", QString::number(server_->port())}).exitCode,
              0);
    const qsizetype loginsBefore = server_->log().count(QLatin1String("Accepted"));
    struct Case {
        const char* first;
        const char* second;
        const char* problem;
    };
    // The first pair repeats an interface on another channel, which one adapter cannot serve at
    // once. The second hides the same clash behind two names, and only the address gives it away.
    for (const Case& c :
         {Case{"Lab Pi:wlan0@1", "Lab Pi:wlan0@6", "Duplicate sensor (Lab Pi) and interface name (wlan0)."},
          Case{"Lab Pi:wlan0@1", "Lab Pi Again:wlan0@1",
               "Lab Pi and Lab Pi Again have the same sensor address (127.0.0.1)."}}) {
        const ToolResult run = cli(QStringList{"capture", "--sensors", c.first, "--sensors", c.second,
                                               "--duration", "3", "--output", output_.path()} +
                                       login(),
                                   password());
        // Status 2 marks a refused command line, as opposed to 1 for a capture that was tried and
        // failed.
        EXPECT_EQ(run.exitCode, 2) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.problem))) << run.errors.toStdString();
        EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
    }
    EXPECT_EQ(server_->log().count(QLatin1String("Accepted")), loginsBefore) << "nothing logged in";
}

TEST_F(PallexCliSensorCaptureTest, TheUserGivenLogsInToEverySensorByKeyOrByTheOnePassword) {
    // Sharing the account lets a single --user and password fit both servers.
    SshServer second(SshServer::SameAccountAs{*server_});
    ASSERT_NO_FATAL_FAILURE(addSecondSensor(second));
    const QStringList merged{"capture",          "--sensors",
                             "Lab Pi:wlan0@1",   "--sensors",
                             "Lab Pi 2:wlan0@6", "--yes-trust-host-key",
                             "--duration",       "3",
                             "--output",         output_.path()};

    // The password read once is offered to each sensor, not only to the first that asks.
    const ToolResult run = cli(merged + login(), password());
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    QStringList names = interfacesIn(run.output.trimmed());
    names.removeDuplicates();
    // The merged frames can begin with either sensor. Sorting fixes the order, with lab-pi-2 first
    // because '-' sorts before ':'.
    names.sort();
    EXPECT_EQ(names, (QStringList{"lab-pi-2:wlan0", "lab-pi:wlan0"}));

    // With no password at all, the account's key (from an SSH agent) is offered for --user, on both sensors
    // and for the diagnosis.
    const SshAgent agent;
    ASSERT_EQ(agent.add(server_->clientKeyPath()), QString());
    // start() passes environment_ to every process, so all runs from here on see the agent, which
    // has to live until the last of them.
    environment_.insert(QStringLiteral("SSH_AUTH_SOCK"), agent.socket());
    const QStringList user{"--user", server_->user()};
    // No input is given, so standard input is already at its end and only the key can log in.
    const ToolResult byKey = cli(merged + user);
    EXPECT_EQ(byKey.exitCode, 0) << byKey.errors.toStdString();
    // No trust option here or in the diagnosis: both rely on the host key stored by the merged
    // runs above.
    const ToolResult single = cli(QStringList{"capture", "--sensor", "Lab Pi 2", "--interface", "wlan0",
                                              "--duration", "2", "--output", output_.path()} +
                                  user);
    EXPECT_EQ(single.exitCode, 0) << single.errors.toStdString();
    const ToolResult diagnosis = cli(QStringList{"sensors", "diagnose", "Lab Pi 2"} + user);
    EXPECT_EQ(diagnosis.exitCode, 0) << diagnosis.errors.toStdString();
}

TEST_F(PallexCliSensorCaptureTest, ASensorLostMidMergeKeepsWhatWasMergedAndExitsWithTheFailure) {
    SshServer second(SshServer::SameAccountAs{*server_});
    ASSERT_NO_FATAL_FAILURE(addSecondSensor(second));
    QProcess process;
    start(process,
          QStringList{"capture", "--sensors", "Lab Pi:wlan0@1", "--sensors", "Lab Pi 2:wlan0@6",
                      "--yes-trust-host-key", "--duration", "30", "--output", output_.path()} +
              login(),
          password());
    // Both sensors must be streaming before the cut, or the loss would be a failed connection and
    // one interface would have no frames.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !server_->captureProcesses().isEmpty() && !second.captureProcesses().isEmpty(); },
        15000));
    QTest::qWait(1500);  // frames every 20 ms from each
    // Only the second server is cut, and the message must name it; one about Lab Pi alone would
    // not match.
    second.cutConnections();
    ASSERT_TRUE(process.waitForFinished(15000)) << "the lost sensor ends the capture";
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QLatin1String("Cannot capture on Lab Pi 2"))) << errors.toStdString();
    const QString file = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(QFile::exists(file)) << "what was merged before the cut is delivered: "
                                     << errors.toStdString();
    const QStringList names = interfacesIn(file);
    // Counting by name shows that both sensors reached the file, which a total could hide.
    EXPECT_GT(names.count(QStringLiteral("lab-pi:wlan0")), 20) << errors.toStdString();
    EXPECT_GT(names.count(QStringLiteral("lab-pi-2:wlan0")), 20) << errors.toStdString();
    // This server's connection was never cut, so its capture ends only if pallex-cli stops it.
    EXPECT_TRUE(QTest::qWaitFor([] { return server_->captureProcesses().isEmpty(); }, 5000))
        << "the sensor still streaming is stopped with the capture";
}

TEST_F(PallexCliSensorCaptureTest, DiagnosePrintsTheSensorsReport) {
    const ToolResult run = cli(QStringList{"sensors", "diagnose", "Lab Pi", "--yes-trust-host-key"} + login(), password());
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // The report names the account that logged in, which ties the output to this run's --user.
    EXPECT_TRUE(run.output.contains(QStringLiteral("User: %1").arg(server_->user()))) << run.output.toStdString();
    ASSERT_EQ(cli({"sensors", "add", "Gone", "127.0.0.1", QString::number(closedPort())}).exitCode, 0);
    const ToolResult gone = cli({"sensors", "diagnose", "Gone"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_TRUE(gone.errors.contains(QLatin1String("Cannot run the diagnosis on Gone"))) << gone.errors.toStdString();
}

TEST_F(PallexCliSensorCaptureTest, BadSensorChoicesAreRefusedBeforeConnecting) {
    // In turn: an unknown sensor, a channel that does not exist, 80 MHz on a 2.4 GHz channel,
    // --sensors without an interface, and a password option for a local capture.
    for (const QStringList& arguments :
         {QStringList{"capture", "--sensor", "Nowhere"}, QStringList{"capture", "--sensor", "Lab Pi", "--channel", "15"},
          QStringList{"capture", "--sensor", "Lab Pi", "--channel", "1", "--width", "80"},
          QStringList{"capture", "--sensors", "Lab Pi"}, QStringList{"capture", "--wifi", "--password-stdin"}}) {
        const ToolResult run = cli(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString() << "\n" << run.errors.toStdString();
    }
    // SetUp emptied this log, so any entry would mean that one of the refused runs had reached the
    // sensor's tools.
    EXPECT_TRUE(server_->standInLog().isEmpty());
}

}  // namespace
}  // namespace pallex::test
