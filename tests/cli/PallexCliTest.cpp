// pallex-cli as a user runs it: replaying captures through the controller, the flags that override the
// preferences for one run, and the prefs command. Every file it writes is read back by tshark/capinfos.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "capture/PallexCaptureNGFile.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

ToolResult cli(const QStringList& arguments) {
    return runTool(PALLEX_CLI_PATH, arguments);
}

QString fields(const QString& file, const QStringList& names) {
    QStringList args{"-o", "frame.generate_md5_hash:TRUE", "-r", file, "-T", "fields", "-E", "separator=,"};
    for (const QString& name : names) args << "-e" << name;
    return runTool("tshark", args).output;
}

class PallexCliTest : public ::testing::Test {
protected:
    // No session bus, so no keyring: the developer's own is never touched (the keyring path is tested on a
    // private bus in PallexCliKeyringDBusTest).
    static void SetUpTestSuite() {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
    }
    QString out() const { return dir_.filePath("out"); }
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(out())); }
    QTemporaryDir dir_;
};

TEST_F(PallexCliTest, ReplayKeepsTimestampsInterfaceNamesAndLinkTypes) {
    const QString input = dir_.filePath("in.pcapng");
    {
        PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(input.toStdString(), 1);
        ASSERT_TRUE(file);
        const std::vector<std::uint8_t> frame(60, 0xAB);
        file->dumpWithHeader({1700000000, 123456, 60, 60}, frame.data(), "alpha", 1);
        file->dumpWithHeader({1700000001, 7, 60, 600}, frame.data(), "beta", 101);
        file->dumpWithHeader({1700000002, 999999, 60, 60}, frame.data(), "alpha", 1);
        file->close();
    }
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QString delivered = run.output.trimmed();
    ASSERT_TRUE(QFileInfo::exists(delivered)) << delivered.toStdString();
    EXPECT_TRUE(QFileInfo(delivered).fileName().startsWith("pallex_"));
    const QStringList names{"frame.time_epoch", "frame.interface_name", "frame.len", "frame.encap_type"};
    EXPECT_EQ(fields(delivered, names), fields(input, names));
}

TEST_F(PallexCliTest, ClassicFilesKeepTheirFramesAndTimestampsToTheMicrosecond) {
    // A nanosecond file (read by our own reader, as microsecond files are) and its frames' times cut to
    // microseconds, as libpcap gives them.
    const QString input = dir_.filePath("nano.pcap");
    ASSERT_EQ(runTool("editcap", {"-F", "nsecpcap", fixturePath("captures/ieee802.11_exthdr.pcap"), input})
                  .exitCode,
              0);
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QStringList names{"frame.time_epoch", "frame.len", "frame.cap_len", "frame.encap_type",
                            "frame.md5_hash"};
    auto microseconds = [&names](const QString& file) {
        QStringList lines = fields(file, names).split('\n', Qt::SkipEmptyParts);
        for (QString& line : lines) line.replace(QRegularExpression("^(\\d+\\.\\d{6})\\d*"), "\\1");
        return lines;
    };
    const QStringList expected = microseconds(input);
    ASSERT_EQ(expected.size(), 26);
    EXPECT_EQ(expected[0].count(','), 4);
    EXPECT_EQ(expected[0].section(',', 4).size(), 32) << "the frame's digest";
    EXPECT_EQ(microseconds(run.output.trimmed()), expected);
}

TEST_F(PallexCliTest, LimitsRotateIntoNumberedFiles) {
    const QString input = fixturePath("captures/ieee802.11_exthdr.pcap");  // 26 frames
    const ToolResult run =
        cli({"capture", "--read", input, "--output", out(), "--limit", "10frames", "--files", "2", "--pcap"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QStringList files = run.output.trimmed().split('\n');
    ASSERT_EQ(files.size(), 2) << run.output.toStdString();
    EXPECT_TRUE(files[0].endsWith(".001.pcap"));
    EXPECT_TRUE(files[1].endsWith(".002.pcap"));
    // 10 + 10 + 6 frames; the last two files are kept, 001 the newest.
    EXPECT_TRUE(runTool("capinfos", {"-c", files[0]}).output.contains("6"));
    EXPECT_TRUE(runTool("capinfos", {"-t", files[0]}).output.trimmed().endsWith("- pcap"))
        << "--pcap: classic";
    EXPECT_TRUE(run.errors.contains("16 frames")) << run.errors.toStdString();
}

TEST_F(PallexCliTest, SliceCutsDataFramesForThisRunOnly) {
    const QString input = fixturePath("captures/ieee802.11_htc.pcap");  // one QoS data frame behind 60 bytes
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--slice", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_EQ(fields(run.output.trimmed(), {"frame.cap_len", "frame.len"}).trimmed(), "86,426");
    EXPECT_EQ(cli({"prefs", "get", "EnableAdaptivePacketSlicing"}).output.trimmed(), "(not set)")
        << "flags are not written to the preferences";
}

TEST_F(PallexCliTest, FailuresExitNonZeroWithTheMessage) {
    const QString empty = dir_.filePath("empty.pcapng");
    PallexCaptureNGFile::initWithPath(empty.toStdString(), 1)->close();
    const struct {
        QStringList arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"capture", "--read", empty, "--output", out()}, 1, "No frames were captured."},
        {{"capture", "--read", dir_.filePath("missing.pcap"), "--output", out()}, 1, "missing.pcap"},
        {{"capture", "--read", fixturePath("captures/LICENSE"), "--output", out()}, 1, "LICENSE"},
        {{"capture", "--read", empty, "--limit", "12parsecs"}, 2, "--limit"},
        {{"capture", "--output", out()}, 2, "--read"},
        {{"prefs", "set", "DwellTime", "soon"}, 2, "DwellTime"},
        {{"prefs", "set", "NoSuchKey", "1"}, 2, "NoSuchKey"},
    };
    for (const auto& c : cases) {
        const ToolResult run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.errors.contains(c.message)) << run.errors.toStdString();
    }
    EXPECT_TRUE(QDir(out()).isEmpty());
}

TEST_F(PallexCliTest, WiFiCaptureFromTheSimulatedRadio) {
    // Hopping over 1, 6 and 11 hears the two networks on 1 and 6 and nothing from 36, where the radio
    // started.
    const ToolResult hop = cli({"capture", "--wifi", "--simulate", "--channels", "1,6,11", "--duration",
                                "2.5", "--output", out(), "--quiet"});
    ASSERT_EQ(hop.exitCode, 0) << hop.errors.toStdString();
    const QString file = hop.output.trimmed();
    ASSERT_TRUE(QFileInfo::exists(file)) << hop.output.toStdString();
    const QStringList ssids = runTool("tshark", {"-r", file, "-Y", "wlan.fc.type_subtype == 8", "-T",
                                                 "fields", "-e", "wlan_radio.channel"})
                                  .output.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(ssids.isEmpty());
    for (const QString& channel : ssids)
        EXPECT_TRUE(channel == "1" || channel == "6") << channel.toStdString();
    QFile::remove(file);

    const struct {
        QStringList arguments;
        int exitCode;
        const char* message;
    } failures[] = {
        {{"capture", "--wifi", "--simulate", "--channel", "11", "--duration", "1", "--output", out()},
         1,
         "No frames were captured."},
        {{"capture", "--wifi", "--simulate", "--channel", "14", "--output", out()}, 2, "14"},
        {{"capture", "--wifi", "--simulate", "--hop", "7GHz", "--output", out()}, 2, "--hop"},
        {{"capture", "--wifi", "--simulate", "--channel", "1", "--hop", "all"}, 2, "one of"},
        {{"capture", "--read", "x.pcap", "--channel", "1"}, 2, "--wifi"},
    };
    for (const auto& c : failures) {
        const ToolResult run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.errors.contains(c.message)) << run.errors.toStdString();
    }
    EXPECT_TRUE(QDir(out()).isEmpty());
}

TEST_F(PallexCliTest, PrefsRoundTripAndKeepSecretsOut) {
    EXPECT_EQ(cli({"prefs", "get", "DwellTime"}).output.trimmed(), "250") << "registered value";
    EXPECT_EQ(cli({"prefs", "set", "DwellTime", "400"}).exitCode, 0);
    EXPECT_EQ(cli({"prefs", "get", "DwellTime"}).output.trimmed(), "400");
    EXPECT_EQ(cli({"prefs", "set", "CustomChannelList", "[1,6,11]"}).exitCode, 0);
    EXPECT_EQ(cli({"prefs", "get", "CustomChannelList"}).output.trimmed(), "[1,6,11]");
    // Without a keyring a secret cannot be kept, and the command says so instead of writing it in the clear.
    const ToolResult secret = cli({"prefs", "set", "AristaPacketsAPIKey", "s3cret"});
    EXPECT_EQ(secret.exitCode, 1);
    EXPECT_TRUE(
        secret.errors.contains("AristaPacketsAPIKey was not saved: no secure store (keyring) is available"))
        << secret.errors.toStdString();
    const ToolResult list = cli({"prefs", "list"});
    EXPECT_TRUE(list.output.contains("AristaPacketsAPIKey = (not set)"));
    EXPECT_FALSE(list.output.contains("s3cret"));
    QDirIterator files(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("s3cret")) << file.fileName().toStdString();
    }
    EXPECT_EQ(cli({"prefs", "set", "DwellTime", "250"}).exitCode, 0);
}

}  // namespace
}  // namespace pallex::test
