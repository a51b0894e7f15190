// The multi-sensor engine against a real sshd: two interfaces of one sensor streamed at once and merged in
// timestamp order, one login question per sensor, the first failure only, a stream that is not a capture.
// The sensor runs a generator script (frames with known timestamps) or the real capture script with its
// stand-in tools. Engine callbacks arrive on reader, client and main threads; the test waits on its main thread.
#include "sensors/PallexMultiSourceCaptureEngine.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>

#include "peers/SshServer.h"
#include "platform/ApplicationResources.h"
#include "platform/Dispatch.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/KorvidTestDelegates.h"

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

// Writes a pcap stream of radiotap frames: the header, a pause of PAUSE seconds (so every source has started
// before frames flow), then COUNT frames whose timestamps interleave across interfaces (wlanN's frame i at
// 10 * i + N microseconds), then waits to be stopped.
const QString kGenerator = QStringLiteral(R"SH(
exec python3 -c '
import os, signal, struct, sys, time
signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
lane = int(os.environ["INTERFACE_NAME"][-1])
out = sys.stdout.buffer
out.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 127)); out.flush()
time.sleep(float(os.environ["PAUSE"]))
frame = struct.pack("<BBHI", 0, 0, 8, 0) + bytes(24)
for i in range(int(os.environ.get("COUNT", "200"))):
    out.write(struct.pack("<IIII", 1700000000, 10 * i + lane, len(frame), len(frame)) + frame)
out.flush()
while True: time.sleep(1)
'
)SH");

// Gathers what the engine reports so that a test can compare it afterwards. The members follow two
// rules: `starts` is atomic and `failures` is guarded by `mutex`, because their callbacks may come
// from other threads, while `packets`, `stopped` and `packetsAtStop` have no guard and are sound
// only while those callbacks arrive on the main thread.
class Recorder final : public PallexMultiSourceCaptureEngineDelegate {
public:
    void didStart(PallexMultiSourceCaptureEngine&) override { ++starts; }
    void didStop(PallexMultiSourceCaptureEngine&) override {
        stopped = true;
        // A snapshot of the frame count at the moment of stopping. A frame delivered afterwards
        // makes `packets` longer than this number, which is how a test notices it.
        packetsAtStop = packets.size();
    }
    void didCapturePacket(PallexMultiSourceCaptureEngine&, PallexPacket::Ptr packet) override {
        // Latches: one frame delivered off the main thread leaves this false until reset(),
        // however many correct ones follow.
        onMain = onMain && isMainThread();
        packets.push_back({packet->timestamp(), std::string(packet->interface())});
    }
    void sourceDidTerminate(PallexMultiSourceCaptureEngine&, PallexCaptureSource& source, int code) override {
        // The tests take the same mutex when they poll `failures` during a capture, since this
        // push can happen while the main thread reads.
        const std::lock_guard lock(mutex);
        failures.push_back({code, source.description().toStdString()});
    }
    struct Seen {
        std::uint64_t timestamp;
        std::string interface;
    };
    std::atomic<int> starts{0};
    bool stopped = false;
    std::size_t packetsAtStop = 0;
    bool onMain = true;
    std::vector<Seen> packets;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> failures;

    // Needed when one test runs several captures, as the recorder lives as long as the fixture. It
    // takes no lock, so call it only while no engine is delivering callbacks.
    void reset() {
        starts = 0;
        stopped = false;
        packetsAtStop = 0;
        onMain = true;
        packets.clear();
        failures.clear();
    }
};

class PallexMultiSourceCaptureEngineTest : public ::testing::Test {
protected:
    // One sshd serves the whole suite. The environment is changed before it starts: without an
    // agent socket no key of the developer's own can answer the login, which would upset the count
    // of login questions. The start error is kept for SetUp, where it fails each test with its
    // text.
    static void SetUpTestSuite() {
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        server_ = std::make_unique<SshServer>();
        startError_ = server_->start();
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
        // A new prompter for each test, so the question count starts afresh. It answers with the
        // server's own user and password.
        prompter_ = std::make_shared<RecordingPrompter>();
        prompter_->credentials = KorvidCredentials{server_->user(), server_->password()};
        KorvidPrompter::setShared(prompter_);
        // The server outlives a test, and one of the tests leaves it in Busy mode, so the mode is
        // put back here rather than assumed.
        server_->setMode(SshServer::Mode::Normal);
        preferences_.setDouble(PreferenceKey::PacketSequencerDelay, 1.0);
    }
    // The shared prompter is global state; clearing it keeps a later test from asking through the
    // one of a finished test.
    void TearDown() override { KorvidPrompter::setShared(nullptr); }

    // Builds a source with a client of its own, so each call means one more connection. The uuid,
    // name, host and user stay the same, which makes all sources on one server count as the same
    // sensor. The known hosts file lives in a temporary directory, leaving the user's own file
    // alone.
    std::shared_ptr<PallexCaptureSource> source(const QString& interface, SshServer& server) {
        auto client = std::make_unique<KorvidClient>(QStringLiteral("uuid-lab"), QStringLiteral("Lab Pi"),
                                                     QStringLiteral("127.0.0.1"), server.port(), 10s);
        client->setKnownHostsPath(knownHosts_.filePath(QStringLiteral("known_hosts")));
        return PallexCaptureSource::create(std::move(client), interface, QStringLiteral("1"),
                                           QStringLiteral("2412"), QStringLiteral("20 MHz"), 0);
    }
    // The engine gets the address of the fixture's recorder, so it must be gone before the fixture
    // is; the tests keep it in a local variable for that. The stop wait of 3 s is well below the
    // 10 s the tests allow for didStop.
    std::shared_ptr<PallexMultiSourceCaptureEngine> engine(std::vector<std::shared_ptr<PallexCaptureSource>> sources,
                                                           const QString& script) {
        auto made = PallexMultiSourceCaptureEngine::create(std::move(sources), script, preferences_);
        made->setDelegate(&recorder_);
        made->setStopWait(3s);
        return made;
    }
    static QString rcap() {
        const Result<QString> text = applicationResourceText(QStringLiteral("rcap"), QStringLiteral("sh"));
        EXPECT_TRUE(text) << text.error().message;
        // A failed load is already recorded as a test failure by the line above; the check here
        // only avoids reading a value that is not there.
        return text ? *text : QString();
    }

    static inline std::unique_ptr<SshServer> server_;
    static inline QString startError_;
    std::shared_ptr<RecordingPrompter> prompter_;
    QTemporaryDir dir_;
    QTemporaryDir knownHosts_;
    // Initialised from `dir_`, so it must stay declared after it: members are built in the order
    // of declaration.
    Preferences preferences_{dir_.filePath(QStringLiteral("pallex.conf"))};
    Recorder recorder_;
};

TEST_F(PallexMultiSourceCaptureEngineTest, InterfacesOfOneSensorMergeInTimestampOrderWithOneLoginQuestion) {
    // Two interfaces, and eight: as many connections to one sensor as the panel allows sources.
    for (const int count : {2, 8}) {
        SCOPED_TRACE(count);
        recorder_.reset();
        prompter_->credentialQuestions = 0;
        std::vector<std::shared_ptr<PallexCaptureSource>> sources;
        // The interface's last digit becomes the generator's lane, so the names must end in 0 to 7
        // for the timestamps to interleave as expected below.
        for (int n = 0; n < count; ++n) sources.push_back(source(QStringLiteral("wlan%1").arg(n), *server_));
        const auto frames = static_cast<std::size_t>(200 * count);
        // The exports go ahead of the generator because it reads them from its environment. Eight
        // logins take longer than two, hence the longer pause: a source still connecting when
        // frames flow would spoil the test of the merge.
        auto merged = engine(std::move(sources), QStringLiteral("export COUNT=200 PAUSE=%1\n").arg(count > 2 ? 5 : 2) +
                                                     kGenerator);
        EXPECT_EQ(merged->sources()[0]->description(), QStringLiteral("lab-pi:wlan0"));
        merged->startCapture();
        // Polls without a lock because frames are delivered on the main thread, by the event loop
        // that qWaitFor itself runs.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_.packets.size() >= frames; }, 30000))
            << recorder_.packets.size() << " frames; failures: " << recorder_.failures.size();
        merged->stopCapture();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_.stopped; }, 10000));
        // Runs the event loop a little longer, so that a frame delivered after didStop has time to
        // show up in the comparison with `packetsAtStop`.
        QTest::qWait(100);
        EXPECT_EQ(recorder_.starts.load(), 1);
        EXPECT_TRUE(recorder_.onMain);
        EXPECT_EQ(recorder_.packetsAtStop, recorder_.packets.size()) << "every frame comes before didStop";
        ASSERT_EQ(recorder_.packets.size(), frames);
        const auto lanes = static_cast<std::size_t>(count);
        for (std::size_t i = 0; i < recorder_.packets.size(); ++i) {
            // i / lanes is the frame's number within its interface and i % lanes the interface.
            // With two lanes, i = 5 gives frame 2 of wlan1, at 10 * 2 + 1 = 21 microseconds past
            // the second; with eight, i = 19 gives frame 2 of wlan3, at 23. Lanes stay below 10,
            // so one round never overlaps the next.
            EXPECT_EQ(recorder_.packets[i].timestamp, 1700000000ull * 1000000 + (i / lanes) * 10 + i % lanes)
                << "frame " << i;
            EXPECT_EQ(recorder_.packets[i].interface, "lab-pi:wlan" + std::to_string(i % lanes));
        }
        EXPECT_EQ(prompter_->credentialQuestions, 1) << "sources on one sensor share the login";
        EXPECT_TRUE(recorder_.failures.empty());
        EXPECT_TRUE(QTest::qWaitFor([&] { return server_->captureProcesses().isEmpty(); }, 5000))
            << "the scripts on the sensor end with the capture";
    }
}

TEST_F(PallexMultiSourceCaptureEngineTest, TwoFailingSourcesReportTheFirstFailureOnly) {
    server_->setMode(SshServer::Mode::Busy);
    auto failing = engine({source(QStringLiteral("wlan0"), *server_), source(QStringLiteral("wlan0"), *server_)}, rcap());
    failing->startCapture();
    // Failures are appended on another thread, so each poll takes the lock, and it is released
    // between polls to let the callback in.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::lock_guard lock(recorder_.mutex);
        return !recorder_.failures.empty();
    }, 20000));
    QTest::qWait(1500);  // the second source fails too, unreported
    {
        const std::lock_guard lock(recorder_.mutex);
        ASSERT_EQ(recorder_.failures.size(), 1u);
        EXPECT_EQ(recorder_.failures[0].first, static_cast<int>(CaptureSourceError::InterfaceInUse));
    }
    EXPECT_EQ(recorder_.starts.load(), 0);
    // The engine never reported a start, yet stopping it must still end in didStop, or a caller
    // waiting for that would hang.
    failing->stopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_.stopped; }, 10000));
    EXPECT_TRUE(recorder_.packets.empty());
}

TEST_F(PallexMultiSourceCaptureEngineTest, OutputThatIsNotACaptureFailsTheSourceAndStopsTheScript) {
    // The script sleeps for 60 s, longer than the 20 s and 10 s waits below together, so it cannot
    // pass the process check by simply running out.
    auto garbled = engine({source(QStringLiteral("wlan0"), *server_)},
                          QStringLiteral("echo 'this is not a capture'\nexec sleep 60\n"));
    garbled->startCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::lock_guard lock(recorder_.mutex);
        return !recorder_.failures.empty();
    }, 20000));
    {
        const std::lock_guard lock(recorder_.mutex);
        EXPECT_EQ(recorder_.failures[0].first, static_cast<int>(CaptureSourceError::CaptureFailed));
    }
    // Checked before stopCapture() is called, so it is the failure itself that must end the
    // script, not the stop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_->processesOfUser().isEmpty(); }, 10000))
        << "nobody reads that output: the script is stopped";
    garbled->stopCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder_.stopped; }, 10000));
}

TEST(PallexCaptureSourceMappingTest, ExitStatusesAndConnectionFailuresBecomeTerminationCodes) {
    struct Case {
        int status;
        const char* message;
        CaptureSourceError code;
    };
    // 254, 253 and 252 are told apart by status alone, with an empty message. Status 1 is
    // ambiguous, so its message decides: an expired password has a code of its own and other text
    // falls back to CaptureFailed, as 255 does.
    for (const Case& c : {Case{254, "", CaptureSourceError::NotPermitted}, Case{253, "", CaptureSourceError::InterfaceInUse},
                          Case{252, "", CaptureSourceError::NoInterface},
                          Case{1, "sudo: Your Password Has Expired", CaptureSourceError::PasswordExpired},
                          Case{1, "something else", CaptureSourceError::CaptureFailed},
                          Case{255, "", CaptureSourceError::CaptureFailed}}) {
        EXPECT_EQ(PallexCaptureSource::terminationCodeForExitStatus(c.status, QString::fromUtf8(c.message)),
                  static_cast<int>(c.code))
            << c.status << " " << c.message;
    }
    EXPECT_EQ(PallexCaptureSource::terminationCodeForKorvidError(1), 0) << "a name not resolved is unknown";
    EXPECT_EQ(PallexCaptureSource::terminationCodeForKorvidError(2), 1);
    // The two numberings do not run in parallel (3 becomes 4, while 4 becomes 2), so a plain cast
    // or offset cannot replace the mapping.
    EXPECT_EQ(PallexCaptureSource::terminationCodeForKorvidError(3), 4);
    EXPECT_EQ(PallexCaptureSource::terminationCodeForKorvidError(4), 2);
    EXPECT_EQ(PallexCaptureSource::descriptionFor(QStringLiteral("WLAN Pi"), QStringLiteral("wlan0")),
              QStringLiteral("wlan-pi:wlan0"));
    // Without an interface the colon goes too, leaving just the lower-case, hyphenated name.
    EXPECT_EQ(PallexCaptureSource::descriptionFor(QStringLiteral("Lab Pi"), QString()), QStringLiteral("lab-pi"));
}

}  // namespace
}  // namespace pallex::test
