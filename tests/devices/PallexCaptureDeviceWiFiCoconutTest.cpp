// The WiFi Coconut driver against stand-ins for its tool (python scripts in a temp dir, chosen through the
// WiFiCoconutToolDirectory preference): which tool runs with which arguments, frames read back with tshark, the
// stream's own link type, a tool that is missing, exits early or ignores SIGTERM, and no child left behind.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <set>

#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceWiFiCoconut.h"
#include "devices/RecordingDeviceDelegate.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex::test {
namespace {

using Coconut = PallexCaptureDeviceWiFiCoconut;
using Kind = RecordedEvent::Kind;

// toolInvocation decides from what it is passed: a channel, with 0 for no fixed channel, the
// directories in order of preference, and a test for whether a file is there. As that test is an
// argument, the cases run without real tools on the machine.
TEST(WiFiCoconutTool, ChoiceAndArguments) {
    // Order counts: the first case has wifi_coconut in both directories and expects the one in
    // /usr/local/bin.
    const std::vector<QString> standard{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
    // Both argument lists end by sending the capture to standard output, but in different forms:
    // --pcap=- without a channel, a bare - with one.
    const std::vector<std::string> all{"--no-display", "--quiet", "--pcap=-"};
    const std::vector<std::string> six{"--channel=6", "--no-display", "--quiet", "-"};
    struct Case {
        const char* what;
        std::uint64_t channel;
        std::set<QString> installed;
        std::optional<Coconut::Invocation> expected;
    };
    // A single channel prefers wifi_coconut_capture and falls back to wifi_coconut with the same
    // arguments. In the last row wifi_coconut_capture is in /usr/bin alone and the expected result
    // is still nothing, so a lookup widened to that path would fail here.
    const Case cases[] = {
        {"every channel", 0, {"/usr/local/bin/wifi_coconut", "/usr/bin/wifi_coconut"},
         Coconut::Invocation{"/usr/local/bin/wifi_coconut", all}},
        {"every channel, fallback", 0, {"/usr/bin/wifi_coconut"}, Coconut::Invocation{"/usr/bin/wifi_coconut", all}},
        {"one channel", 6, {"/usr/local/bin/wifi_coconut_capture", "/usr/bin/wifi_coconut"},
         Coconut::Invocation{"/usr/local/bin/wifi_coconut_capture", six}},
        {"one channel, fallback takes the same arguments", 6, {"/usr/bin/wifi_coconut"},
         Coconut::Invocation{"/usr/bin/wifi_coconut", six}},
        {"channel 14", 14, {"/usr/local/bin/wifi_coconut_capture"},
         Coconut::Invocation{"/usr/local/bin/wifi_coconut_capture",
                             {"--channel=14", "--no-display", "--quiet", "-"}}},
        {"nothing installed", 0, {}, std::nullopt},
        {"nothing installed, one channel", 3, {"/usr/bin/wifi_coconut_capture"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto exists = [&](const QString& file) { return c.installed.contains(file); };
        EXPECT_EQ(Coconut::toolInvocation(c.channel, standard, exists), c.expected) << c.what;
    }
}

// The preferences file does not exist yet at the first call, so that call shows the defaults. A
// directory that is set then replaces both of them and is not merely searched first.
TEST(WiFiCoconutTool, DirectoriesFromThePreference) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath(QStringLiteral("prefs.ini")));
    EXPECT_EQ(Coconut::toolDirectories(prefs),
              (std::vector<QString>{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")}));
    prefs.setString(PreferenceKey::WiFiCoconutToolDirectory, QStringLiteral("/opt/coconut/bin"));
    EXPECT_EQ(Coconut::toolDirectories(prefs), std::vector<QString>{QStringLiteral("/opt/coconut/bin")});
}

// Channel 0, which the other tests use to mean every channel, is not in the list:
// supportedChannels names the 14 that can be picked singly.
TEST(WiFiCoconutTool, Channels) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath(QStringLiteral("prefs.ini")));
    Coconut device(QStringLiteral("WiFi Coconut"), QStringLiteral("148F:5370"), prefs);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t c = 1; c <= 14; ++c) expected.push_back(c);
    EXPECT_EQ(device.supportedChannels(), expected);
    EXPECT_EQ(device.dataLinkType(), 127);
}

class WiFiCoconutDevice : public ::testing::Test {
protected:
    // The tool directory points into the temp dir before any capture starts, so a real WiFi
    // Coconut tool on the machine is not picked up. A test that installs nothing there therefore
    // tests the missing tool.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        prefs_ = std::make_unique<Preferences>(dir_.filePath(QStringLiteral("prefs.ini")));
        prefs_->setString(PreferenceKey::WiFiCoconutToolDirectory, dir_.path());
        device_ = std::make_unique<Coconut>(QStringLiteral("WiFi Coconut"), QStringLiteral("0123456789"), *prefs_);
        device_->setDelegate(&recorder_);
    }

    // A stand-in wifi_coconut that records its arguments and pid, writes its output, then behaves as told.
    void installTool(const QString& output, const char* then, const char* tool = "wifi_coconut") {
        // The order inside the script matters. Arguments, pid and the SIGTERM setting are in place
        // before the first output, so a test that has received a frame can rely on them. Without
        // the flush a small output would stay in Python's buffer while the loop sleeps. The three
        // values are filled in by one arg call, so a percent sign inside one of them is not taken
        // for a placeholder.
        const QString script = QStringLiteral(
                                   "#!/usr/bin/python3\n"
                                   "import os, signal, sys, time\n"
                                   "d = %1\n"
                                   "open(d + '/args', 'w').write('\\n'.join(sys.argv[1:]))\n"
                                   "open(d + '/pid', 'w').write(str(os.getpid()))\n"
                                   "if 'ignore-term' in %2: signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                   "sys.stdout.buffer.write(%3)\n"
                                   "sys.stdout.flush()\n"
                                   "if 'exit' in %2: sys.exit(0)\n"
                                   "while True: time.sleep(1)\n")
                                   .arg(quoted(dir_.path()), quoted(QString::fromLatin1(then)), output);
        writeTool(dir_.filePath(QString::fromLatin1(tool)), script.toUtf8());
    }
    // Makes a Python string literal without escaping, so the text must hold no single quote or
    // backslash.
    static QString quoted(const QString& text) { return QStringLiteral("'%1'").arg(text); }
    static QString fixtureBytes(const QString& name, int limit = -1) {
        const QString read = QStringLiteral("open(%1, 'rb').read()").arg(quoted(fixturePath(name)));
        return limit < 0 ? read : QStringLiteral("%1[:%2]").arg(read).arg(limit);
    }
    pid_t toolPid() const { return readPid(dir_.filePath(QStringLiteral("pid"))); }
    // Empty parts are kept, so an empty argument passed to the tool would show up in the
    // comparison. If the tool never ran, the list is empty.
    QStringList toolArguments() const {
        QFile f(dir_.filePath(QStringLiteral("args")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    }
    void expectToolReaped() { expectReaped(dir_.filePath(QStringLiteral("pid"))); }

    // Members are destroyed in reverse order: device_ stands last so that it goes first, while the
    // recorder it reports to still exists.
    QTemporaryDir dir_;
    std::unique_ptr<Preferences> prefs_;
    RecordingDeviceDelegate recorder_;
    std::unique_ptr<Coconut> device_;
};

TEST_F(WiFiCoconutDevice, CapturesUntilStoppedAndReapsTheTool) {
    const QString fixture = QStringLiteral("captures/ieee802.11_exthdr.pcap");
    installTool(fixtureBytes(fixture), "serve");
    // The second run shows that a stop leaves the same device object ready to start again.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // Without this the 26 frames of the first run would still be counted in the second.
        recorder_.events.clear();
        device_->setChannel(0);
        device_->startCapture();
        ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 26));
        EXPECT_EQ(toolArguments(), (QStringList{"--no-display", "--quiet", "--pcap=-"}));
        device_->stopCapture();
        ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
        QTest::qWait(100);
        // The shape has one letter for a start, a run of frames, a stop (T) or a failure (E): 26
        // frames in a row give a single F. The pause before it gives a surplus event time to
        // arrive.
        EXPECT_EQ(recorder_.shape(), "SFT");
        expectToolReaped();
        const std::vector<const PallexPacket*> frames = recorder_.frames();
        ASSERT_EQ(frames.size(), 26u);
        for (const PallexPacket* p : frames) {
            EXPECT_EQ(p->interface(), "WiFiCoconut");
            EXPECT_EQ(p->dlt(), 127);
        }
        // Writing the received frames to a new capture and summarising both files compares them
        // with the fixture without parsing packets in the test.
        const QString written = dir_.filePath(QStringLiteral("read.pcap"));
        writePcap(written, 127, frames);
        EXPECT_EQ(frameSummary(written), frameSummary(fixturePath(fixture)));
    }
}

TEST_F(WiFiCoconutDevice, OneChannelRunsTheFallbackWithTheChannelArgument) {
    // Just wifi_coconut is installed, so the request for channel 6 has to fall back to it.
    installTool(fixtureBytes(QStringLiteral("captures/ieee802.11_meshid.pcap")), "serve");
    device_->setChannel(6);
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 3));
    EXPECT_EQ(toolArguments(), (QStringList{"--channel=6", "--no-display", "--quiet", "-"}));
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
    expectToolReaped();
}

TEST_F(WiFiCoconutDevice, FramesKeepTheStreamsOwnLinkType) {
    installTool(fixtureBytes(QStringLiteral("captures/802_15_4_beacon.pcap")), "serve");
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 1));
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
    EXPECT_EQ(recorder_.frames().front()->dlt(), 195);  // IEEE 802.15.4 with FCS, as the stream's header says
    EXPECT_EQ(device_->dataLinkType(), 127);
    expectToolReaped();
}

TEST_F(WiFiCoconutDevice, ToolThatEndsByItselfFailsWithReadError) {
    struct Case {
        const char* what;
        QString output;
        const char* shape;
    };
    const QString fixture = QStringLiteral("captures/ieee802.11_meshid.pcap");
    // The start depends on a readable file header: 24 bytes are enough for S, even with no frame
    // after them. The usage text is 30 bytes written four times, 120 in all, so it is refused for
    // its content and not for being too short.
    const Case cases[] = {
        {"exits right after the header", fixtureBytes(fixture, 24), "SE"},
        {"exits without writing anything", QStringLiteral("b''"), "E"},
        {"writes something that is no capture", QStringLiteral("b'Usage: wifi_coconut [options]\\n' * 4"), "E"},
        {"exits after its frames", fixtureBytes(fixture), "SFE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.events.clear();
        // A pid left by the case before would let the check for a reaped child pass without this
        // case's tool having run.
        QFile::remove(dir_.filePath(QStringLiteral("pid")));
        installTool(c.output, "exit");
        device_->startCapture();
        ASSERT_TRUE(recorder_.waitFor(Kind::Failure));
        expectToolReaped();
        // The stop the driver sends once the tool is reaped does not end the capture a second time.
        QTest::qWait(200);
        EXPECT_EQ(recorder_.shape(), c.shape);
        EXPECT_EQ(recorder_.events.back().code, PallexCaptureDeviceErrorReadFailed);
    }
}

TEST_F(WiFiCoconutDevice, MissingToolFailsWithToolsMissingAndStartsNothing) {
    device_->setChannel(0);
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Failure));
    QTest::qWait(100);
    EXPECT_EQ(recorder_.shape(), "E");
    EXPECT_EQ(recorder_.events.back().code, PallexCaptureDeviceErrorToolsMissing);
    EXPECT_EQ(toolPid(), 0);
}

TEST_F(WiFiCoconutDevice, ToolThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    installTool(fixtureBytes(QStringLiteral("captures/ieee802.11_meshid.pcap")), "serve ignore-term");
    device_->startCapture();
    // Once frames have come through, the script already ignores SIGTERM; a stop sent earlier could
    // still end it the ordinary way.
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 3));
    QElapsedTimer timer;
    timer.start();
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop, 1, 10000));
    // The lower bound proves that the tool was given time to end by itself before the kill. A
    // driver that killed at once would report the stop too early.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_EQ(recorder_.shape(), "SFT");
    expectToolReaped();
}

TEST_F(WiFiCoconutDevice, DestroyedWhileCapturingLeavesNoChild) {
    installTool(fixtureBytes(QStringLiteral("captures/ieee802.11_meshid.pcap")), "serve");
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 3));
    // No stopCapture comes first: the destructor alone has to end the tool and collect it.
    device_.reset();
    expectToolReaped();
}

}  // namespace
}  // namespace pallex::test
