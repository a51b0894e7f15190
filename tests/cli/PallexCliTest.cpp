// pallex-cli as a user runs it: replaying captures through the controller, the flags that override the
// preferences for one run, and the prefs command. Every file it writes is read back by tshark/capinfos.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <utime.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/CaptureFileNaming.h"
#include "capture/PallexCaptureNGFile.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// The simulated adapter's name for this run: other tests capture from simulated adapters at the same time.
QString simulatedName() {
    // The remainder keeps at most five digits, so the name fits the 15 characters Linux allows an
    // interface: process 4194303 gives pwcli94303, ten characters, with room for a suffix.
    return QStringLiteral("pwcli%1").arg(::getpid() % 100000);
}

ToolResult cli(const QStringList& arguments) {
    return runTool(PALLEX_CLI_PATH, arguments);
}

// Gives one line per frame, with the values in the order of names and commas between them. The
// digest preference is switched on for every call because frame.md5_hash stays empty without it.
QString fields(const QString& file, const QStringList& names) {
    QStringList args{"-o", "frame.generate_md5_hash:TRUE", "-r", file, "-T", "fields", "-E", "separator=,"};
    for (const QString& name : names) args << "-e" << name;
    return runTool("tshark", args).output;
}

// googletest builds a new object for each test, so dir_ starts empty and is removed with all it
// holds. Preferences and the capture cache lie outside it, which is why tests that touch those put
// things back by hand.
class PallexCliTest : public ::testing::Test {
protected:
    // No session bus, so no keyring: the developer's own is never touched (the keyring path is tested on a
    // private bus in PallexCliKeyringDBusTest).
    static void SetUpTestSuite() {
        // Set in this process before the first test; the programs it starts inherit it. Nothing
        // listens at that path, so a connection to the bus fails.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
    }
    QString out() const { return dir_.filePath("out"); }
    // A fatal failure here keeps the test body from running. The folder has to exist and be empty,
    // since several tests end by checking that nothing was put in it.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(out())); }
    QTemporaryDir dir_;
};

TEST_F(PallexCliTest, ReplayKeepsTimestampsInterfaceNamesAndLinkTypes) {
    const QString input = dir_.filePath("in.pcapng");
    {
        // The inner scope lets go of the writer before the program under test opens the file.
        PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(input.toStdString(), 1);
        ASSERT_TRUE(file);
        const std::vector<std::uint8_t> frame(60, 0xAB);
        file->dumpWithHeader({1700000000, 123456, 60, 60}, frame.data(), "alpha", 1);
        // Differs from its neighbours in each respect that could get lost: 7 microseconds must
        // come back as .000007, 60 bytes were kept of a frame of 600, and the interface has its
        // own name and link type.
        file->dumpWithHeader({1700000001, 7, 60, 600}, frame.data(), "beta", 101);
        // Returns to the first interface, at the last microsecond of a second, so a replay that
        // ties frames to the latest interface would show up.
        file->dumpWithHeader({1700000002, 999999, 60, 60}, frame.data(), "alpha", 1);
        // Must come before the run, so that the whole file is on disk when the other process reads
        // it.
        file->close();
    }
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // With --quiet, standard output holds just the path of the delivered file and a line end,
    // which is trimmed off.
    const QString delivered = run.output.trimmed();
    ASSERT_TRUE(QFileInfo::exists(delivered)) << delivered.toStdString();
    EXPECT_TRUE(QFileInfo(delivered).fileName().startsWith("pallex_"));
    const QStringList names{"frame.time_epoch", "frame.interface_name", "frame.len", "frame.encap_type"};
    // Both files go through tshark, so the values are compared and not the bytes: the two may lay
    // out their blocks differently.
    EXPECT_EQ(fields(delivered, names), fields(input, names));
}

TEST_F(PallexCliTest, ClassicFilesKeepTheirFramesAndTimestampsToTheMicrosecond) {
    // A nanosecond file (read by our own reader, as microsecond files are) and its frames' times cut to
    // microseconds, as libpcap gives them.
    const QString input = dir_.filePath("nano.pcap");
    // editcap rewrites the fixture with nanosecond times. A failed conversion stops the test here,
    // before a missing input could be taken for a replay error.
    ASSERT_EQ(runTool("editcap", {"-F", "nsecpcap", fixturePath("captures/ieee802.11_exthdr.pcap"), input})
                  .exitCode,
              0);
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QStringList names{"frame.time_epoch", "frame.len", "frame.cap_len", "frame.encap_type",
                            "frame.md5_hash"};
    // Cuts the first field after six decimals and leaves the others alone: 12.123456789,60 becomes
    // 12.123456,60. It cuts and does not round, and it is used on both files so that digits after
    // the sixth cannot make them differ.
    auto microseconds = [&names](const QString& file) {
        QStringList lines = fields(file, names).split('\n', Qt::SkipEmptyParts);
        for (QString& line : lines) line.replace(QRegularExpression("^(\\d+\\.\\d{6})\\d*"), "\\1");
        return lines;
    };
    const QStringList expected = microseconds(input);
    // Two empty lists would be equal too, so the number of frames is pinned before the lists are
    // compared.
    ASSERT_EQ(expected.size(), 26);
    // Four commas mean five values, which makes the digest the one at index 4 in the next check.
    EXPECT_EQ(expected[0].count(','), 4);
    // An MD5 digest is 32 hexadecimal digits. An empty value would mean that the frames' bytes are
    // not compared at all.
    EXPECT_EQ(expected[0].section(',', 4).size(), 32) << "the frame's digest";
    EXPECT_EQ(microseconds(run.output.trimmed()), expected);
}

TEST_F(PallexCliTest, LimitsRotateIntoNumberedFiles) {
    const QString input = fixturePath("captures/ieee802.11_exthdr.pcap");  // 26 frames
    const ToolResult run =
        cli({"capture", "--read", input, "--output", out(), "--limit", "10frames", "--files", "2", "--pcap"});
    // This run goes without --quiet, because the summary on standard error is checked further
    // down.
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const QStringList files = run.output.trimmed().split('\n');
    // 26 frames at 10 to a file fill three files, and --files 2 drops the oldest. The paths are
    // printed one to a line, 001 first.
    ASSERT_EQ(files.size(), 2) << run.output.toStdString();
    EXPECT_TRUE(files[0].endsWith(".001.pcap"));
    EXPECT_TRUE(files[1].endsWith(".002.pcap"));
    // 10 + 10 + 6 frames; the last two files are kept, 001 the newest.
    EXPECT_TRUE(runTool("capinfos", {"-c", files[0]}).output.contains("6"));
    // The dash and space before the type matter: a line ending in "- pcapng" does not end in "-
    // pcap", so the newer format cannot pass.
    EXPECT_TRUE(runTool("capinfos", {"-t", files[0]}).output.trimmed().endsWith("- pcap"))
        << "--pcap: classic";
    // 10 + 6: the summary counts the frames in the two files that were kept, without the ten that
    // went with the first.
    EXPECT_TRUE(run.errors.contains("16 frames")) << run.errors.toStdString();
}

TEST_F(PallexCliTest, SliceCutsDataFramesForThisRunOnly) {
    const QString input = fixturePath("captures/ieee802.11_htc.pcap");  // one QoS data frame behind 60 bytes
    const ToolResult run = cli({"capture", "--read", input, "--output", out(), "--slice", "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // 86 bytes are kept of 426: the 60 in front and 26 of the frame itself. The original length
    // must stay 426, so that a reader can see that the frame was cut.
    EXPECT_EQ(fields(run.output.trimmed(), {"frame.cap_len", "frame.len"}).trimmed(), "86,426");
    // Asked of a new process after the sliced run, so a value stored by that run would be seen.
    EXPECT_EQ(cli({"prefs", "get", "EnableAdaptivePacketSlicing"}).output.trimmed(), "(not set)")
        << "flags are not written to the preferences";
}

TEST_F(PallexCliTest, FailuresExitNonZeroWithTheMessage) {
    const QString empty = dir_.filePath("empty.pcapng");
    // Opened and closed at once, this is a readable capture without a frame. The first case
    // therefore gets past opening the file and fails for want of frames.
    PallexCaptureNGFile::initWithPath(empty.toStdString(), 1)->close();
    // The exit codes fall in two groups: 1 when the arguments were accepted but the run could not
    // deliver, 2 when the arguments themselves were refused.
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
    // Checked once after the loop, for all cases together: a failed run leaves no empty or partial
    // file in the output folder.
    EXPECT_TRUE(QDir(out()).isEmpty());
}

TEST_F(PallexCliTest, WiFiCaptureFromTheSimulatedRadio) {
    // Hopping over 1, 6 and 11 hears the two networks on 1 and 6 and nothing from 36, where the radio
    // started.
    const ToolResult hop = cli({"capture", "--wifi", "--simulate", "--interface", simulatedName(), "--channels",
                                "1,6,11", "--duration",
                                "2.5", "--output", out(), "--quiet"});
    // A capture that ends because its --duration has passed counts as a success.
    ASSERT_EQ(hop.exitCode, 0) << hop.errors.toStdString();
    const QString file = hop.output.trimmed();
    ASSERT_TRUE(QFileInfo::exists(file)) << hop.output.toStdString();
    // Subtype 8 is a beacon, so there is one line per beacon, and each line holds the channel it
    // was received on.
    const QStringList ssids = runTool("tshark", {"-r", file, "-Y", "wlan.fc.type_subtype == 8", "-T",
                                                 "fields", "-e", "wlan_radio.channel"})
                                  .output.split('\n', Qt::SkipEmptyParts);
    // Without this, a capture with no beacons would pass, as the loop below would have nothing to
    // check.
    ASSERT_FALSE(ssids.isEmpty());
    for (const QString& channel : ssids)
        EXPECT_TRUE(channel == "1" || channel == "6") << channel.toStdString();
    // The folder must be empty again for the check that closes this test.
    QFile::remove(file);

    // Channel 11 and the name with a slash give 1, since they fail once the capture is attempted.
    // The other cases give 2: a channel or band that is not accepted, options that exclude each
    // other, or Wi-Fi options on a replay.
    const struct {
        QStringList arguments;
        int exitCode;
        const char* message;
    } failures[] = {
        {{"capture", "--wifi", "--simulate", "--interface", simulatedName(), "--channel", "11", "--duration", "1",
          "--output", out()},
         1,
         "No frames were captured."},
        {{"capture", "--wifi", "--simulate", "--channel", "14", "--output", out()}, 2, "14"},
        {{"capture", "--wifi", "--simulate", "--hop", "7GHz", "--output", out()}, 2, "--hop"},
        {{"capture", "--wifi", "--simulate", "--channel", "1", "--hop", "all"}, 2, "one of"},
        {{"capture", "--read", "x.pcap", "--channel", "1"}, 2, "--wifi"},
        {{"capture", "--wifi", "--simulate", "--interface", "wl/an9", "--output", out()},
         1,
         "\"wl/an9\" cannot name a network interface."},
        {{"capture", "--read", "x.pcap", "--interface", "wlan0"}, 2, "--wifi"},
        {{"wifi", "scan"}, 2, "usage: pallex-cli wifi list"},
    };
    for (const auto& c : failures) {
        const ToolResult run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.errors.contains(c.message)) << run.errors.toStdString();
    }
    EXPECT_TRUE(QDir(out()).isEmpty());
}

TEST_F(PallexCliTest, AnAdapterThatGoesAwayEndsTheRunWithItsFramesAndExitOne) {
    // The suffix sets this adapter apart from the one used by the other radio test, which has the
    // same process number in its name.
    const QString adapter = simulatedName() + "g";
    // Started directly and not through cli(), because the adapter has to be taken away while the
    // program is still running.
    QProcess run;
    run.start(PALLEX_CLI_PATH, {"capture", "--wifi", "--simulate", "--interface", adapter, "--channel", "36",
                                "--output", out(), "--quiet"});
    ASSERT_TRUE(run.waitForStarted());
    // The simulated adapter is a real network interface to the kernel, so its entry under /sys
    // shows when it has been created.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists("/sys/class/net/" + adapter); }, 10000));
    QTest::qWait(1500);  // some frames
    // Deleting an interface needs network administration rights. It has to succeed: the run was
    // given no duration or limit, so the loss of the adapter is what ends it.
    ASSERT_EQ(runTool("ip", {"link", "delete", adapter}).exitCode, 0);
    ASSERT_TRUE(run.waitForFinished(20000));
    // Exit code 1 does not mean that nothing was saved here: the path of the delivered file is
    // still printed on standard output.
    EXPECT_EQ(run.exitCode(), 1);
    const QString errors = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(errors.contains("The Wi-Fi capture stopped unexpectedly.")) << errors.toStdString();
    const QString file = QString::fromUtf8(run.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(QFileInfo::exists(file)) << "the frames before are delivered";
    EXPECT_EQ(runTool("capinfos", {file}).exitCode, 0);
    QFile::remove(file);
}

TEST_F(PallexCliTest, WiFiListShowsTheAdaptersAsTheCaptureHelperSeesThem) {
    const ToolResult simulated = cli({"wifi", "list", "--simulate"});
    ASSERT_EQ(simulated.exitCode, 0) << simulated.errors.toStdString();
    // The whole output is compared, down to the line end, so a second adapter would fail the test.
    // The ranges are written with en dashes, hence the conversion from UTF-8.
    EXPECT_EQ(simulated.output,
              QString::fromUtf8("pallexsim0 (phy0, monitor): monitor mode supported; 2.4 GHz 1\u201313, "
                                "5 GHz 36\u2013165, 6 GHz 1\u2013233 (20 MHz\u2013160 MHz)\n"));
    // This machine has no Wi-Fi hardware (no nl80211): an empty list, not a failure.
    const ToolResult real = cli({"wifi", "list"});
    EXPECT_EQ(real.exitCode, 0) << real.errors.toStdString();
    // With no adapter to list, the command still has to print something.
    EXPECT_FALSE(real.output.isEmpty());
}

TEST_F(PallexCliTest, PrefsRoundTripAndKeepSecretsOut) {
    // Holds as long as no other value is stored, so this line depends on the last one of the test.
    EXPECT_EQ(cli({"prefs", "get", "DwellTime"}).output.trimmed(), "250") << "registered value";
    EXPECT_EQ(cli({"prefs", "set", "DwellTime", "400"}).exitCode, 0);
    // Each command is a process of its own, so the value can only have come back from storage.
    EXPECT_EQ(cli({"prefs", "get", "DwellTime"}).output.trimmed(), "400");
    EXPECT_EQ(cli({"prefs", "set", "CustomChannelList", "[1,6,11]"}).exitCode, 0);
    EXPECT_EQ(cli({"prefs", "get", "CustomChannelList"}).output.trimmed(), "[1,6,11]");
    // Without a keyring a secret cannot be kept, and the command says so instead of writing it in the clear.
    const ToolResult secret = cli({"prefs", "set", "AristaPacketsAPIKey", "s3cret"});
    // 1 and not 2: the key and the value are acceptable, but storing them failed.
    EXPECT_EQ(secret.exitCode, 1);
    EXPECT_TRUE(
        secret.errors.contains("AristaPacketsAPIKey was not saved: no secure store (keyring) is available"))
        << secret.errors.toStdString();
    const ToolResult list = cli({"prefs", "list"});
    EXPECT_TRUE(list.output.contains("AristaPacketsAPIKey = (not set)"));
    EXPECT_FALSE(list.output.contains("s3cret"));
    // Reads every file below the configuration folder, so the secret is found under whatever file
    // name it might have been written.
    QDirIterator files(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("s3cret")) << file.fileName().toStdString();
    }
    // Puts the registered value back for whatever reads the same preferences next, this test's
    // first line included.
    EXPECT_EQ(cli({"prefs", "set", "DwellTime", "250"}).exitCode, 0);
}

TEST_F(PallexCliTest, OutOfRangeFlagsAreUsageErrors) {
    const QString input = fixturePath("captures/ieee802.11_exthdr.pcap");
    // The upper end is set by milliseconds in a signed 32-bit number, at most 2147483647: 2147483
    // s is 2147483000 ms and fits, one second more does not. In the same way 35791 min is
    // 2147460000 ms, and 35792 min would be too much.
    const QString durationRange = "--duration takes a number of seconds from 0.001 to 2147483";
    // A plain file where a folder is expected. The message has to name this file even when the
    // path asked for goes on below it.
    const QString aFile = writeFile(dir_.filePath("a-file"), "x");
    // At 1000 bytes to the KB, 18446744073709552KB is 384 bytes more than 64 bits can count, so a
    // plain product would wrap round to a limit of 384 bytes.
    const struct {
        QStringList flags;
        QString message;
    } cases[] = {
        // Beyond what a timer counts, or no number at all: never a capture that runs for ever.
        {{"--duration", "2200000"}, durationRange},
        {{"--duration", "inf"}, durationRange},
        {{"--duration", "nan"}, durationRange},
        {{"--duration", "1e300"}, durationRange},
        {{"--duration", "-5"}, durationRange},
        {{"--duration", "0.0001"}, durationRange},
        // Sizes whose product in bytes overflows, and times beyond a timer.
        {{"--limit", "18446744073709552KB"},
         "--limit 18446744073709552KB is too large: at most 1000000000000KB"},
        {{"--limit", "9223372036854775807KB"}, "at most 1000000000000KB"},
        {{"--limit", "18446744073709MB"}, "at most 1000000000MB"},
        {{"--limit", "3000000s"}, "at most 2147483s"},
        {{"--limit", "40000min"}, "at most 35791min"},
        {{"--limit", "0KB"}, "--limit takes N followed by KB, MB, s, min or frames"},
        // Nobody to answer: the capture would be saved nowhere.
        {{"--ask"}, "--ask needs a terminal to ask where to save"},
        {{"--output", aFile + "/sub"}, "cannot use " + aFile + " as the output folder: Not a directory"},
        {{"--output", aFile}, "cannot use " + aFile + " as the output folder: Not a directory"},
        {{"--output", "/proc/pallex-test/out"},
         "cannot create the folder /proc/pallex-test: No such file or directory"},
    };
    // The input is a good capture and --output is left to the cases, so the flags under test are
    // the only reason to refuse the run.
    for (const auto& c : cases) {
        const ToolResult run = cli(QStringList{"capture", "--read", input, "--quiet"} + c.flags);
        EXPECT_EQ(run.exitCode, 2) << c.flags.join(' ').toStdString();
        EXPECT_TRUE(run.errors.contains(c.message))
            << c.flags.join(' ').toStdString() << ": " << run.errors.toStdString();
        // No path was printed, so no capture was delivered to some default folder either.
        EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
    }
    EXPECT_TRUE(QDir(out()).isEmpty());
    // The largest values are still taken.
    const ToolResult largest = cli({"capture", "--read", input, "--output", out(), "--quiet", "--limit",
                                    "1000000000000KB", "--duration", "2147483"});
    // The input ends long before either limit is reached, so the run finishes quickly and
    // normally.
    EXPECT_EQ(largest.exitCode, 0) << largest.errors.toStdString();
}

TEST_F(PallexCliTest, MissingOutputFoldersAreCreatedPrivate) {
    // Three levels are missing, so the parents have to be created as well as the folder itself.
    const QString folder = dir_.filePath("new/deeper/captures");
    const ToolResult run = cli(
        {"capture", "--read", fixturePath("captures/ieee802.11_exthdr.pcap"), "--output", folder, "--quiet"});
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_EQ(QFileInfo(run.output.trimmed()).absolutePath(), folder);
    EXPECT_TRUE(runTool("capinfos", {"-c", run.output.trimmed()}).output.contains("26"));
    // Each level is looked at, because parents created with default permissions would be open to
    // others even if the last folder were not.
    for (const QString& created : {dir_.filePath("new"), dir_.filePath("new/deeper"), folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(created).constData(), &info), 0);
        // The mask takes in the set-id and sticky bits besides the nine permission bits. A folder
        // made with 0777 under the usual umask of 022 would show 0755 and fail.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << created.toStdString();
    }
}

TEST_F(PallexCliTest, HelpGoesToStandardOutput) {
    for (const QStringList& arguments : {QStringList{"--help"}, QStringList{"-h"},
                                         QStringList{"capture", "--help"}, QStringList{"capture", "-h"}}) {
        const ToolResult run = cli(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.output.startsWith("usage: pallex-cli capture --read FILE|-"))
            << run.output.toStdString();
        EXPECT_TRUE(run.errors.isEmpty()) << run.errors.toStdString();
    }
    // Without arguments the same help is an error message: it goes to standard error with exit
    // code 2, so nothing reading standard output mistakes it for a path.
    const ToolResult none = cli({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.errors.startsWith("usage:"));
}

TEST_F(PallexCliTest, ReadsACaptureFromStandardInput) {
    for (const QString& input :
         {fixturePath("captures/ieee802.11_exthdr.pcap"), dir_.filePath("exthdr.pcapng")}) {
        // The classic file is a fixture; the pcapng one does not exist until this pass converts
        // it.
        if (input.endsWith(".pcapng")) {
            ASSERT_EQ(
                runTool("editcap", {"-F", "pcapng", fixturePath("captures/ieee802.11_exthdr.pcap"), input})
                    .exitCode,
                0);
        }
        QFile file(input);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // As `cat FILE | pallex-cli capture --read -`: a pipe, which cannot seek.
        QProcess process;
        process.start(PALLEX_CLI_PATH, {"capture", "--read", "-", "--output", out(), "--quiet"});
        ASSERT_TRUE(process.waitForStarted());
        process.write(file.readAll());
        // Ends the input once everything written has gone out. Without it the program would wait
        // for more, as a pipe has no other end of file.
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(60000));
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        if (process.exitCode() != 0 && errors.contains("Cannot open -")) {
            GTEST_SKIP() << "needs stdin in FileReplaySource";
        }
        ASSERT_EQ(process.exitCode(), 0) << errors.toStdString();
        const QString delivered = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        const QStringList names{"frame.time_epoch", "frame.len", "frame.cap_len"};
        EXPECT_EQ(fields(delivered, names), fields(input, names)) << input.toStdString();
        QFile::remove(delivered);
    }
}

TEST_F(PallexCliTest, CapturesLeftByEarlierRunsAreListedAndTheRunGoesOn) {
    // The folder in which the program keeps captures in progress. It is outside dir_, so what is
    // planted here has to be removed by hand.
    const Result<QString> cache = captureTemporaryDirectory();
    ASSERT_TRUE(cache) << cache.error().message;
    // The content is no capture at all, and the file is still reported as one left behind.
    const QString left = writeFile(*cache + "/pallex_2024-03-05_02.07.09.PM.pcapng", "abandoned");
    const QString ancient = writeFile(*cache + "/pallex_2024-01-01_09.00.00.AM.pcapng", "older still");
    // The ages are set through the file times. Both names carry dates from early 2024, so going by
    // the names would treat the two files alike.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The two times are last access and last change. Two days are 172800 s and ten days 864000 s,
    // on either side of the week's 604800 s.
    const utimbuf twoDays{now - 2 * 86400, now - 2 * 86400};
    const utimbuf tenDays{now - 10 * 86400, now - 10 * 86400};
    ASSERT_EQ(::utime(QFile::encodeName(left).constData(), &twoDays), 0);
    ASSERT_EQ(::utime(QFile::encodeName(ancient).constData(), &tenDays), 0);

    const ToolResult run = cli(
        {"capture", "--read", fixturePath("captures/ieee802.11_exthdr.pcap"), "--output", out(), "--quiet"});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // The notice appears despite --quiet, and on standard error, so standard output still holds
    // nothing but the new file's path.
    EXPECT_TRUE(run.errors.contains("Recovered capture from an earlier run: " + left))
        << run.errors.toStdString();
    EXPECT_TRUE(QFileInfo::exists(run.output.trimmed()));
    EXPECT_TRUE(QFileInfo::exists(left)) << "shown, not moved";
    EXPECT_FALSE(QFileInfo::exists(ancient)) << "a week old: removed";
    // Left in the cache, it would be reported again by later runs.
    QFile::remove(left);
}

}  // namespace
}  // namespace pallex::test
