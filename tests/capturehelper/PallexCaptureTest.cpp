// pallex-capture run as the parent runs it, on the simulated radio: pcapng on standard output read back with
// tshark and capinfos, JSON reports on standard error, ended by a signal, the end of standard input or a
// reader that went away. Test main thread.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include "support/TestSupport.h"
#include "wifi/SimulatedAccessPoint.h"

namespace pallex {
namespace {

using test::runTool;

// Unique per test process, at most 15 bytes: a TUN name still held elsewhere fails with EBUSY.
QString tunName(const char* suffix) {
    // The four letters, at most five digits and a one-letter suffix make ten bytes at most:
    // process id 1234567 with suffix "f" gives pcap34567f. Each test passes a letter of its own,
    // so a device left by one test cannot be mistaken for another's.
    return QStringLiteral("pcap%1%2").arg(::getpid() % 100000).arg(QLatin1String(suffix));
}

bool interfaceExists(const QString& name) {
    // if_nametoindex asks the kernel and gives 0 for a name it does not know, so this sees a TUN
    // device whichever process made it.
    return if_nametoindex(name.toUtf8().constData()) != 0;
}

// A line that is not a JSON object fails the running test wherever the reports are read, even if
// that test looks for something else. It still adds an empty object, so the list keeps one entry
// for each line that is not empty.
QList<QJsonObject> reportsOf(const QByteArray& text) {
    QList<QJsonObject> reports;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty()) continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        EXPECT_TRUE(document.isObject()) << "not a JSON object: " << line.toStdString();
        reports << document.object();
    }
    return reports;
}

// The order of the reports is kept. Tests rely on it when they take front() as the first report of
// a kind and back() as the last, such as the closing stats.
QList<QJsonObject> eventsOf(const QList<QJsonObject>& reports, const QString& event) {
    QList<QJsonObject> found;
    for (const QJsonObject& report : reports) {
        if (report.value("event").toString() == event) found << report;
    }
    return found;
}

// The BSSIDs of the default neighbourhood on one channel (number and band).
QSet<QString> bssidsOn(int number, WiFiBand band) {
    QSet<QString> bssids;
    for (const SimulatedAccessPoint& ap : defaultSimulatedAccessPoints()) {
        // Both parts must match, because the same channel number can exist in more than one Wi-Fi
        // band. The text built below is lower case with two digits a byte, the form in which
        // tshark prints a BSSID, so the two compare as plain strings.
        if (ap.channel.channelNumber != number || ap.channel.channelBand != band) continue;
        bssids << QString::asprintf("%02x:%02x:%02x:%02x:%02x:%02x", ap.bssid[0], ap.bssid[1], ap.bssid[2],
                                    ap.bssid[3], ap.bssid[4], ap.bssid[5]);
    }
    return bssids;
}

// One helper process writing its capture to a file.
class Helper {
public:
    // Redirection has to be set before start(), when QProcess hands the descriptors to the child.
    // With neither a file nor a reader, standard output stays a pipe that the test can read
    // through process(). The reader is not started here; the caller does that.
    explicit Helper(const QStringList& arguments, const QString& output = {}, QProcess* reader = nullptr) {
        if (!output.isEmpty()) process_.setStandardOutputFile(output);
        if (reader != nullptr) process_.setStandardOutputProcess(reader);
        process_.start(PALLEX_CAPTURE_PATH, arguments);
        EXPECT_TRUE(process_.waitForStarted(5000));
    }
    // A failed ASSERT leaves the test with the helper still running. It is killed and waited for
    // here, before the temporary folder that the tests declare ahead of it is removed.
    ~Helper() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Waits until a report with this event has come (or the process ended).
    bool waitForEvent(const QString& event, int timeoutMs = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            // Output is read before the state is looked at, so a report written just before the
            // process ended is still found. Since reports_ keeps everything, an event that came
            // during an earlier wait is found at once.
            reports_ += process_.readAllStandardError();
            if (!eventsOf(reportsOf(reports_), event).isEmpty()) return true;
            if (process_.state() == QProcess::NotRunning) return false;
            process_.waitForReadyRead(100);
        }
        return false;
    }
    // Reports are complete only after this call, which collects what was written up to the exit. A
    // process ended by a signal gives -1, which matches no exit code the tests expect. Call it
    // once for a helper: waitForFinished returns false for a process already known to have
    // finished.
    int finish(int timeoutMs = 15000) {
        EXPECT_TRUE(process_.waitForFinished(timeoutMs));
        reports_ += process_.readAllStandardError();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QList<QJsonObject> reports() const { return reportsOf(reports_); }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray reports_;
};

// The two lists run in parallel: the same index in both is the same frame.
struct FrameFields {
    QStringList bssids;
    QStringList interfaceNames;
};

// tshark prints one line a frame with the fields in the order of the -e options. A frame without a
// BSSID still gives a line, such as ",pcap34567f", and adds an empty string, so the size of bssids
// is the number of frames in the file.
FrameFields readFrames(const QString& file) {
    const test::ToolResult fields = runTool("tshark", {"-r", file, "-T", "fields", "-E", "separator=,", "-e",
                                                       "wlan.bssid", "-e", "frame.interface_name"});
    EXPECT_EQ(fields.exitCode, 0) << fields.errors.toStdString();
    FrameFields frames;
    for (const QString& line : fields.output.split('\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(',');
        frames.bssids << parts.value(0);
        frames.interfaceNames << parts.value(1);
    }
    return frames;
}

// capinfos reads the file to its end and exits with an error if it cannot, so exit code 0 covers a
// file cut off in its last block. The texts then check the format, the link type and the timestamp
// resolution.
void expectCleanFile(const QString& file) {
    const test::ToolResult info = runTool("capinfos", {file});
    EXPECT_EQ(info.exitCode, 0) << info.errors.toStdString();
    EXPECT_TRUE(info.output.contains("pcapng")) << info.output.toStdString();
    EXPECT_TRUE(info.output.contains("IEEE 802.11 plus radiotap radio header")) << info.output.toStdString();
    EXPECT_TRUE(info.output.contains("nanoseconds")) << info.output.toStdString();
}

TEST(PallexCapture, FixedChannelUntilTerminated) {
    QTemporaryDir dir;
    const QString file = dir.filePath("fixed.pcapng");
    const QString name = tunName("f");
    Helper helper({"capture", "--interface", name, "--channel", "6/1/1", "--simulate"}, file);
    ASSERT_TRUE(helper.waitForEvent("capturing"));
    EXPECT_TRUE(interfaceExists(name));
    // This first stats report is an interim one. Stopping before it came would leave just the
    // final report, and the check for at least two further down would fail.
    ASSERT_TRUE(helper.waitForEvent("stats", 3000));
    helper.process().terminate();
    ASSERT_EQ(helper.finish(), 0);
    // The exit has been waited for, so the device must be gone by now, with no grace period.
    EXPECT_FALSE(interfaceExists(name)) << "the TUN device is removed";

    const QList<QJsonObject> reports = helper.reports();
    const QList<QJsonObject> tuned = eventsOf(reports, "tuned");
    ASSERT_EQ(tuned.size(), 1);
    EXPECT_EQ(tuned[0].value("number").toInt(), 6);
    EXPECT_EQ(tuned[0].value("band").toInt(), 1);
    EXPECT_EQ(tuned[0].value("width").toInt(), 1);
    // In the 2.4 GHz band the centre frequency is 2407 + 5 * number for channels 1 to 13, so
    // channel 6 gives 2407 + 30 = 2437 MHz.
    EXPECT_EQ(tuned[0].value("frequency").toInt(), 2437);
    EXPECT_EQ(tuned[0].value("attempts").toInt(), 1);
    const QList<QJsonObject> capturing = eventsOf(reports, "capturing");
    ASSERT_EQ(capturing.size(), 1);
    EXPECT_EQ(capturing[0].value("interface").toString(), name);
    // 127 is the pcap link type for 802.11 frames with a radiotap header, the same type
    // expectCleanFile looks for by its text in the finished file.
    EXPECT_EQ(capturing[0].value("linktype").toInt(), 127);
    EXPECT_FALSE(capturing[0].value("hopping").toBool());
    const QList<QJsonObject> stats = eventsOf(reports, "stats");
    ASSERT_GE(stats.size(), 2);
    EXPECT_FALSE(stats.front().value("final").toBool());
    const QJsonObject final = stats.back();
    EXPECT_TRUE(final.value("final").toBool());
    EXPECT_FALSE(final.contains("hops")) << "hop figures only for a hopping capture";
    EXPECT_TRUE(eventsOf(reports, "error").isEmpty());

    expectCleanFile(file);
    const FrameFields frames = readFrames(file);
    ASSERT_FALSE(frames.bssids.isEmpty());
    // The helper's own count must agree exactly with what tshark finds in the file. Received has
    // just a lower bound, since a frame can be received and not written.
    EXPECT_EQ(final.value("written").toInteger(), frames.bssids.size());
    EXPECT_GE(final.value("received").toInteger(), frames.bssids.size());
    const QSet<QString> expected = bssidsOn(6, WiFiBand::Band2GHz);
    for (const QString& bssid : frames.bssids) EXPECT_TRUE(expected.contains(bssid)) << bssid.toStdString();
    for (const QString& interface : frames.interfaceNames) EXPECT_EQ(interface, name);
}

TEST(PallexCapture, HopsOverTheListAndEndsAtEndOfInput) {
    QTemporaryDir dir;
    const QString file = dir.filePath("hop.pcapng");
    const QString name = tunName("h");
    // 2/1/3 (80 MHz in 2.4 GHz) is no channel of the adapter: skipped, and the rest goes on.
    Helper helper(
        {"capture", "--interface", name, "--hop", "1/1/1,2/1/3,6/1/1", "--dwell", "100", "--simulate"}, file);
    ASSERT_TRUE(helper.waitForEvent("capturing"));
    // At 100 ms a dwell this leaves room for about fifteen dwells, some seven on each of the two
    // usable channels, enough for both to be heard.
    QThread::msleep(1500);
    // Closing the write channel gives the helper an end of file on standard input. That is an
    // ordinary way to stop, so the exit code is 0 as it is after SIGTERM.
    helper.process().closeWriteChannel();
    ASSERT_EQ(helper.finish(), 0);
    EXPECT_FALSE(interfaceExists(name));

    const QList<QJsonObject> reports = helper.reports();
    const QList<QJsonObject> skipped = eventsOf(reports, "skipped");
    // The list is gone through several times in that period, yet the unusable entry is reported
    // once and not on each round.
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_EQ(skipped[0].value("number").toInt(), 2);
    EXPECT_EQ(skipped[0].value("width").toInt(), 3);
    EXPECT_TRUE(eventsOf(reports, "tuned").isEmpty()) << "no report per hop";
    EXPECT_TRUE(eventsOf(reports, "capturing")[0].value("hopping").toBool());
    // Skipped comes before capturing; nothing about frames comes before it.
    EXPECT_EQ(reports.front().value("event").toString(), "skipped");

    expectCleanFile(file);
    const FrameFields frames = readFrames(file);
    const QSet<QString> channel1 = bssidsOn(1, WiFiBand::Band2GHz);
    const QSet<QString> channel6 = bssidsOn(6, WiFiBand::Band2GHz);
    int on1 = 0;
    int on6 = 0;
    for (const QString& bssid : frames.bssids) {
        // contains() adds 0 or 1. A frame from an access point on neither channel adds to neither
        // count, so the sum would fall short of the number of frames in the file.
        on1 += channel1.contains(bssid);
        on6 += channel6.contains(bssid);
    }
    EXPECT_GT(on1, 0);
    EXPECT_GT(on6, 0);
    EXPECT_EQ(on1 + on6, frames.bssids.size()) << "only the access points of the two channels";
    const QJsonObject final = eventsOf(reports, "stats").back();
    EXPECT_EQ(final.value("written").toInteger(), frames.bssids.size());
    // Frames per channel, by the frequency in each frame's radiotap header.
    QMap<int, qint64> perFrequency;
    for (const QJsonValue entry : final.value("channels").toArray())
        perFrequency[entry["frequency"].toInt()] = entry["frames"].toInteger();
    // The map must hold exactly these two keys, 2407 + 5 * 1 = 2412 and 2407 + 5 * 6 = 2437, so
    // the skipped channel 2 may not appear in the figures, not even with zero frames.
    EXPECT_EQ(perFrequency, (QMap<int, qint64>{{2412, on1}, {2437, on6}}));
}

// Hopping on deadlines means that a late wake-up shortens the next dwell and does not shift all
// that follow. With deadlines at 100 and 200 ms, waking at 130 gives dwells of 130 and 70 ms,
// still 100 on average.
TEST(PallexCapture, HopsOnDeadlinesAndReportsTheMeanDwell) {  // and lists a channel where nothing was heard
    QTemporaryDir dir;
    const QString name = tunName("d");
    Helper helper(
        {"capture", "--interface", name, "--hop", "1/1/1,6/1/1,11/1/1", "--dwell", "100", "--simulate"},
        dir.filePath("dwell.pcapng"));
    ASSERT_TRUE(helper.waitForEvent("capturing"));
    QThread::msleep(1500);
    helper.process().terminate();
    ASSERT_EQ(helper.finish(), 0);

    const QList<QJsonObject> stats = eventsOf(helper.reports(), "stats");
    ASSERT_FALSE(stats.isEmpty());
    const QJsonObject final = stats.back();
    ASSERT_TRUE(final.value("final").toBool());
    // 1500 ms at 100 ms a dwell allows about fifteen hops; asking for ten leaves room for a slow
    // start or stop.
    EXPECT_GE(final.value("hops").toInteger(), 10);
    // Loose: a busy test machine delays single wake-ups, but deadlines keep the mean.
    EXPECT_NEAR(final.value("dwell-mean-us").toDouble(), 100000.0, 5000.0);
    // The last entry is the final report checked above. The ones before it, possibly none, must
    // leave the hop figures out.
    for (const QJsonObject& interim : stats.mid(0, stats.size() - 1)) EXPECT_FALSE(interim.contains("hops"));
    // No access point is simulated on 11: it is listed with no frames, in the order hopped.
    QList<int> frequencies;
    for (const QJsonValue entry : final.value("channels").toArray()) {
        frequencies << entry["frequency"].toInt();
        if (frequencies.back() == 2462) {
            EXPECT_EQ(entry["frames"].toInteger(), 0);
        }
    }
    // Comparing lists and not sets checks the order as well, and a channel listed twice would
    // fail. Channel 11 is 2407 + 55 = 2462 MHz.
    EXPECT_EQ(frequencies, (QList<int>{2412, 2437, 2462}));
}

TEST(PallexCapture, SimulatedLoadIsHeardOnTheCapturedChannel) {
    QTemporaryDir dir;
    const QString file = dir.filePath("load.pcapng");
    const QString name = tunName("l");
    Helper helper(
        {"capture", "--interface", name, "--channel", "11/1/1", "--simulate", "--simulate-load", "2000"},
        file);
    ASSERT_TRUE(helper.waitForEvent("capturing"));
    QThread::msleep(1000);
    helper.process().terminate();
    ASSERT_EQ(helper.finish(), 0);

    const QList<QJsonObject> reports = helper.reports();
    const QList<QJsonObject> radio = eventsOf(reports, "simulated-radio");
    // The simulated radio reports how many frames it sent, a count made apart from the capture's
    // own figures. That lets the test tell a frame lost unnoticed from one counted as dropped.
    ASSERT_EQ(radio.size(), 1);
    const QJsonObject final = eventsOf(reports, "stats").back();
    const qint64 sent = radio[0].value("sent").toInteger();
    const qint64 accounted = final.value("written").toInteger() + final.value("dropped").toInteger() +
                             final.value("ifdropped").toInteger();
    // Half the nominal rate is enough here. This guards against a load that hardly ran, for which
    // the comparison below would hold with next to nothing sent.
    EXPECT_GE(sent, 1000) << "about 2000 frames a second for a second";
    // Every frame sent was written or counted as dropped (give or take the frames of the first instant).
    EXPECT_NEAR(static_cast<double>(accounted), static_cast<double>(sent), 10.0);

    // Channel 11 has no network of its own: every frame is the load's, QoS data frames with a 200-byte body
    // (26 bytes of header before it, 4 of FCS after it) and its ten beacons a second.
    const test::ToolResult frames =
        runTool("tshark", {"-r", file, "-T", "fields", "-E", "separator=,", "-e", "wlan.bssid", "-e",
                           "wlan.fc.type_subtype", "-e", "frame.len", "-e", "radiotap.length"});
    ASSERT_EQ(frames.exitCode, 0) << frames.errors.toStdString();
    const QStringList lines = frames.output.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), final.value("written").toInteger());
    qint64 data = 0;
    for (const QString& line : lines) {
        const QStringList fields = line.split(',');
        // ASSERT and not EXPECT, so the first wrong frame ends the test; otherwise one mistake
        // could print a failure for each of some two thousand lines.
        ASSERT_EQ(fields.value(0), "02:00:5e:10:00:01") << line.toStdString();
        // 0x0028 is type 2 (data) in the upper digit and subtype 8 (QoS data) in the lower. Other
        // frames, the beacons, are passed over after their BSSID has been checked.
        if (fields.value(1) != "0x0028") continue;
        ++data;
        // frame.len counts the radiotap header too, whose length is taken off first; what remains
        // must be 26 + 200 + 4 = 230 bytes.
        ASSERT_EQ(fields.value(2).toInt() - fields.value(3).toInt(), 26 + 200 + 4) << line.toStdString();
    }
    // At ten beacons a second, thirty covers a capture of up to three seconds, though the sleep
    // above is one second.
    EXPECT_GE(data, lines.size() - 30) << "beacons aside, only data frames";
}

TEST(PallexCapture, RefusesInvalidRequestsBeforeTouchingAnything) {
    const QString name = tunName("v");
    // An entry with two values takes "invalid" as its kind. One unusable channel given with
    // --channel is reported as "channel", but a hop list in which no entry is usable counts as an
    // invalid request.
    const struct {
        const char* what;
        QStringList arguments;
        const char* kind = "invalid";  // "channel": a channel the adapter lacks, named as such
    } cases[] = {
        {"empty name", {"capture", "--interface", "", "--simulate"}},
        {"slash", {"capture", "--interface", "a/b", "--simulate"}},
        {"16 bytes", {"capture", "--interface", "abcdefghijklmnop", "--simulate"}},
        {"dot dot", {"capture", "--interface", "..", "--simulate"}},
        {"space", {"capture", "--interface", "a b", "--simulate"}},
        {"colon", {"capture", "--interface", "a:b", "--simulate"}},
        {"unsupported channel", {"capture", "--interface", name, "--channel", "14/1/1", "--simulate"}, "channel"},
        {"width not at that channel", {"capture", "--interface", name, "--channel", "144/2/4", "--simulate"}, "channel"},
        {"80 MHz in 2.4 GHz", {"capture", "--interface", name, "--channel", "1/1/3", "--simulate"}, "channel"},
        {"bad band", {"capture", "--interface", name, "--channel", "36/4/1", "--simulate"}},
        {"not a channel", {"capture", "--interface", name, "--channel", "36/2", "--simulate"}},
        {"channel and hop",
         {"capture", "--interface", name, "--channel", "1/1/1", "--hop", "1/1/1,6/1/1", "--dwell", "100",
          "--simulate"}},
        {"no hop entry supported",
         {"capture", "--interface", name, "--hop", "14/1/1,2/1/4", "--dwell", "100", "--simulate"}},
        {"hop without dwell", {"capture", "--interface", name, "--hop", "1/1/1,6/1/1", "--simulate"}},
        {"dwell 50", {"capture", "--interface", name, "--hop", "1/1/1,6/1/1", "--dwell", "50", "--simulate"}},
        {"dwell 70000",
         {"capture", "--interface", name, "--hop", "1/1/1,6/1/1", "--dwell", "70000", "--simulate"}},
        {"snaplen 10", {"capture", "--interface", name, "--snaplen", "10", "--simulate"}},
        {"snaplen 300000", {"capture", "--interface", name, "--snaplen", "300000", "--simulate"}},
        {"load 0",
         {"capture", "--interface", name, "--channel", "6/1/1", "--simulate", "--simulate-load", "0"}},
        {"load 1000001",
         {"capture", "--interface", name, "--channel", "6/1/1", "--simulate", "--simulate-load", "1000001"}},
        {"load not a number",
         {"capture", "--interface", name, "--channel", "6/1/1", "--simulate", "--simulate-load", "10k"}},
        {"load without --simulate",
         {"capture", "--interface", name, "--channel", "6/1/1", "--simulate-load", "10"}},
        {"report fd 2", {"capture", "--interface", name, "--report-fd", "2", "--simulate"}},
        {"report fd not open", {"capture", "--interface", name, "--report-fd", "900", "--simulate"}},
        {"unknown option", {"capture", "--interface", name, "--monitor", "--simulate"}},
        {"option twice", {"capture", "--interface", name, "--interface", name, "--simulate"}},
        {"missing value", {"capture", "--simulate", "--interface"}},
        {"missing --interface", {"capture", "--channel", "1/1/1", "--simulate"}},
        {"unknown command", {"sniff", "--interface", name}},
        {"no command", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No output file is given, so standard output stays readable and can be checked to be
        // empty below. A request wrongly accepted would go on capturing; finish() would then time
        // out, and the destructor would kill the helper before the next case.
        Helper helper(c.arguments);
        EXPECT_EQ(helper.finish(), 2);
        const QList<QJsonObject> errors = eventsOf(helper.reports(), "error");
        // errors[0] needs an entry, so this has to be an ASSERT. It leaves the whole test, and the
        // cases after the failing one are not run.
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors[0].value("kind").toString(), c.kind);
        EXPECT_FALSE(errors[0].value("reason").toString().isEmpty());
        EXPECT_TRUE(helper.process().readAllStandardOutput().isEmpty());
        EXPECT_FALSE(interfaceExists(name)) << "no TUN device was created";
    }
}

TEST(PallexCapture, ASecondCaptureOnTheSameRadioIsBusy) {
    QTemporaryDir dir;
    const QString name = tunName("b");
    Helper first({"capture", "--interface", name, "--channel", "1/1/1", "--simulate"},
                 dir.filePath("first.pcapng"));
    // The first helper must hold the device before the second starts, or the second could get it
    // first and the roles would be swapped.
    ASSERT_TRUE(first.waitForEvent("capturing"));

    Helper second({"capture", "--interface", name, "--channel", "6/1/1", "--simulate"});
    // Busy has an exit code of its own, 3, apart from 2 for a refused request and 1 for a capture
    // that failed. The parent can tell them apart without reading the reports.
    EXPECT_EQ(second.finish(), 3);
    const QList<QJsonObject> errors = eventsOf(second.reports(), "error");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].value("kind").toString(), "busy");
    EXPECT_TRUE(errors[0].value("reason").toString().contains(name));

    EXPECT_EQ(first.process().state(), QProcess::Running);
    // The refused helper must not take the device with it when it exits. That the first one then
    // ends with 0 and without an error report shows its capture was not disturbed.
    EXPECT_TRUE(interfaceExists(name));
    first.process().terminate();
    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(eventsOf(first.reports(), "error").isEmpty());
    EXPECT_FALSE(interfaceExists(name));
}

TEST(PallexCapture, AReaderThatGoesAwayEndsTheCapture) {
    const QString name = tunName("r");
    // The reader takes the first few kilobytes and exits, closing its end of the pipe.
    QProcess reader;
    reader.setStandardOutputFile(QProcess::nullDevice());
    // The constructor joins the helper's output to the reader's input, which has to happen before
    // the reader starts. The helper is declared after the reader, so it is destroyed first and the
    // pointer it was given stays valid.
    Helper helper({"capture", "--interface", name, "--channel", "36/2/1", "--simulate"}, {}, &reader);
    reader.start("head", {"-c", "4000"});
    ASSERT_TRUE(reader.waitForFinished(10000));
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the writer, and
    // finish() would then give -1. Code 1 shows that the helper outlived the signal and got to
    // report the error.
    EXPECT_EQ(helper.finish(), 1);
    const QList<QJsonObject> errors = eventsOf(helper.reports(), "error");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].value("kind").toString(), "output");
    EXPECT_FALSE(interfaceExists(name));
}

TEST(PallexCapture, ListsTheSimulatedAdapter) {
    const test::ToolResult list = runTool(PALLEX_CAPTURE_PATH, {"list", "--simulate"});
    ASSERT_EQ(list.exitCode, 0) << list.errors.toStdString();
    const QJsonDocument document = QJsonDocument::fromJson(list.output.toUtf8());
    const QJsonArray interfaces = document.object().value("interfaces").toArray();
    ASSERT_EQ(interfaces.size(), 1);
    const QJsonObject adapter = interfaces[0].toObject();
    EXPECT_EQ(adapter.value("name").toString(), "pallexsim0");
    EXPECT_EQ(adapter.value("mode").toString(), "monitor");
    EXPECT_TRUE(adapter.value("monitor").toBool());

    const std::vector<WiFiChannel> expected = defaultSimulatedAdapterChannels();
    const QJsonArray channels = adapter.value("channels").toArray();
    // The sizes must agree before the loop uses one index for both lists. The channels are
    // compared place by place, so their order counts too.
    ASSERT_EQ(channels.size(), static_cast<qsizetype>(expected.size()));
    for (qsizetype i = 0; i < channels.size(); ++i) {
        const QJsonObject channel = channels[i].toObject();
        const WiFiChannel& want = expected[static_cast<std::size_t>(i)];
        EXPECT_EQ(channel.value("number").toInteger(), want.channelNumber);
        // Band and width are the numeric values of the enums, as in the channel arguments: 6/1/1
        // is number 6, band 1, width 1.
        EXPECT_EQ(channel.value("band").toInt(), static_cast<int>(want.channelBand));
        EXPECT_EQ(channel.value("width").toInt(), static_cast<int>(want.channelWidth));
        EXPECT_EQ(channel.value("frequency").toInt(), want.channelFrequency());
    }

    // This kernel has no nl80211: no interfaces, and no failure.
    const test::ToolResult real = runTool(PALLEX_CAPTURE_PATH, {"list"});
    EXPECT_EQ(real.exitCode, 0);
    EXPECT_EQ(QJsonDocument::fromJson(real.output.toUtf8()).object().value("interfaces").toArray().size(), 0);
}

}  // namespace
}  // namespace pallex
