// pallex-cli with capture devices: `devices list` on a sysfs tree the test builds, and an end-to-end capture
// from a simulated RapidConnect stick on a pty (`capture --device <pty> --channel 15`), stopped with Ctrl-C
// and read back with tshark.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "devices/SimulatedRapidConnectStick.h"
#include "devices/SysfsTreeBuilder.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// The configuration, cache and data folders all lie under the test's temporary home, so the
// preferences and leftovers of the user running the tests play no part. The bus address leads
// nowhere, which keeps the program off the real desktop session. insert() replaces a value that
// was inherited.
QProcessEnvironment cliEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_DATA_HOME", home + "/data");
    return env;
}

TEST(PallexCliDevices, ListsWhatTheTreeHolds) {
    QTemporaryDir home;
    SysfsTreeBuilder sysfs;
    // The USB port name "1-1" ties the serial device added next to this stick; that is how the
    // list can show /dev/ttyUSB3 for it.
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4, QStringLiteral("RC01"));
    sysfs.addTty("1-1", "ttyUSB3");
    sysfs.addUsbDevice("1-2", 0x0451, 0x16AE);
    sysfs.addUsbDevice("1-3", 0x0451, 0x16AE);
    QProcessEnvironment env = cliEnvironment(home.path());
    env.insert("PALLEX_SYSFS_ROOT", sysfs.root());
    const ToolResult result = runTool(PALLEX_CLI_PATH, {"devices", "list"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QStringList lines = result.output.trimmed().split('\n');
    // A heading and two devices, though the tree holds three: the units at 1-2 and 1-3 have the
    // same vendor and product numbers and share one line. trimmed() removes the last newline,
    // which would otherwise count as a fourth line.
    ASSERT_EQ(lines.size(), 3) << result.output.toStdString();
    EXPECT_TRUE(lines[1].contains(QRegularExpression("RapidConnect Zigbee USB Stick +Zigbee +/dev/ttyUSB3 +ready$")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QRegularExpression("CC2531EMK-USB +Zigbee +CC2531 +ready$")))
        << lines[2].toStdString();

    env.insert("PALLEX_SYSFS_ROOT", home.path());  // nothing there
    const ToolResult none = runTool(PALLEX_CLI_PATH, {"devices", "list"}, env);
    // Finding no device is an answer and not a failure, so the code is 0 and the message goes to
    // standard error. A misspelt subcommand gives 2.
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(none.errors.contains("No supported capture device"));
    const ToolResult wrong = runTool(PALLEX_CLI_PATH, {"devices", "lst"}, env);
    EXPECT_EQ(wrong.exitCode, 2);
}

// The dongle is listed from sysfs, but the capture looks it up on the USB bus, where this machine has none.
TEST(PallexCliDevices, ListedDongleThatTheBusDoesNotHaveFailsToOpen) {
    QTemporaryDir home;
    SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-2", 0x0451, 0x16B3);
    QProcessEnvironment env = cliEnvironment(home.path());
    env.insert("PALLEX_SYSFS_ROOT", sysfs.root());
    const ToolResult result = runTool(PALLEX_CLI_PATH,
                                      {"capture", "--device", "CC2540", "--channel", "37", "--output", home.filePath("out")},
                                      env);
    // The arguments are valid and the device is known from the tree, so this is a failure to open
    // with code 1, not a usage error with code 2. The message gives the same vendor and product
    // numbers as the tree, 0451:16B3.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errors.contains("no 0451:16B3 unit is attached")) << result.errors.toStdString();
    EXPECT_TRUE(result.errors.contains("Unable to create or open capture interface.")) << result.errors.toStdString();
}

TEST(PallexCliDevices, UnknownDeviceIsAnError) {
    QTemporaryDir home;
    QProcessEnvironment env = cliEnvironment(home.path());
    // The home folder holds no sysfs tree, so no real device of the test machine can be found by
    // name.
    env.insert("PALLEX_SYSFS_ROOT", home.path());
    const ToolResult named = runTool(PALLEX_CLI_PATH, {"capture", "--device", "Nothing"}, env);
    EXPECT_EQ(named.exitCode, 1);
    EXPECT_TRUE(named.errors.contains("No capture device Nothing")) << named.errors.toStdString();
    const ToolResult missing = runTool(PALLEX_CLI_PATH, {"capture", "--device", "/dev/ttyPallexMissing"}, env);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.errors.contains("/dev/ttyPallexMissing"));
    // The 2.4 GHz channels of 802.15.4 run from 11 to 26, so 27 is the first one above them. Code
    // 2 and not 1 shows that it is refused as an argument, before /dev/null is tried as a device.
    const ToolResult badChannel =
        runTool(PALLEX_CLI_PATH, {"capture", "--device", "/dev/null", "--channel", "27"}, env);
    EXPECT_EQ(badChannel.exitCode, 2) << badChannel.errors.toStdString();
    const ToolResult twoSources =
        runTool(PALLEX_CLI_PATH, {"capture", "--device", "/dev/null", "--wifi"}, env);
    EXPECT_EQ(twoSources.exitCode, 2);
}

// The test plays the stick's side of the conversation, and each step waits for the program's
// frames before it answers. The counts given to waitForFrames run from the start: two before the
// stick's reply, six once the channel is set, eight after the stop.
TEST(PallexCliDevices, CapturesFromAStickOnASerialPathUntilCtrlC) {
    QTemporaryDir home;
    SimulatedRapidConnectStick stick;
    ASSERT_TRUE(stick.valid());
    QProcessEnvironment env = cliEnvironment(home.path());
    env.insert("PALLEX_SYSFS_ROOT", home.path());
    const QString out = home.filePath("out");
    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.start(PALLEX_CLI_PATH, {"capture", "--device", stick.path(), "--channel", "15", "--output", out, "--quiet"});
    ASSERT_TRUE(cli.waitForStarted());

    // Greeting, ready, configuration on channel 15 (the fourth long frame: sequence number 3).
    ASSERT_TRUE(stick.waitForFrames(2, 10000)) << cli.readAllStandardError().toStdString();
    // The program holds back its configuration until the stick has answered, so without this reply
    // the wait for six frames would time out.
    stick.send(SimulatedRapidConnectStick::longFrame(0x55, 0x03, 0));
    ASSERT_TRUE(stick.waitForFrames(6, 10000));
    const std::vector<std::uint8_t> channelFrame{0xF1, 0xDF, 0x86, 0x03, 0x01, 0x0F, 0x78, 0x01};
    const auto& all = stick.received();
    // The search runs over all bytes received, because other frames come before and after the one
    // that sets the channel.
    EXPECT_NE(std::search(all.begin(), all.end(), channelFrame.begin(), channelFrame.end()), all.end());

    // Three 802.15.4 frames: a beacon request, an acknowledgement and a data frame, split and glued.
    const std::vector<std::vector<std::uint8_t>> frames = {
        {0x03, 0x08, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07},
        {0x02, 0x00, 0x2A},
        {0x41, 0x88, 0x05, 0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x09, 0x12, 0xFC, 0xFF},
    };
    std::vector<std::uint8_t> stream;
    std::uint8_t seq = 1;
    for (const auto& frame : frames) {
        // Each message gets the next sequence number, starting at 1, and all are joined in one
        // stream. Where a message ends is then no longer tied to where a write ends.
        const auto message = SimulatedRapidConnectStick::longFrame(
            0xDF, 0x85, seq++, SimulatedRapidConnectStick::capturedFramePayload(frame));
        stream.insert(stream.end(), message.begin(), message.end());
    }
    // The first piece stops inside the first message, and the second brings its rest together with
    // the other two. The reader has to keep an unfinished message between reads and find several
    // in one read.
    stick.sendInPieces({std::vector<std::uint8_t>(stream.begin(), stream.begin() + 9),
                        std::vector<std::uint8_t>(stream.begin() + 9, stream.end())});
    // Nothing comes back over the pty to confirm that the frames were read, so the program gets a
    // moment to take them in before it is interrupted.
    QTest::qWait(300);

    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    ASSERT_TRUE(cli.waitForFinished(20000));
    const QString errors = QString::fromUtf8(cli.readAllStandardError());
    // By default SIGINT kills a process, which QProcess reports as a crash. A normal exit shows
    // that the program caught the signal and finished its file.
    ASSERT_EQ(cli.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(cli.exitCode(), 0) << errors.toStdString();
    // Sniffing off, then closed.
    ASSERT_TRUE(stick.waitForFrames(8));
    // Counting from zero, 6 and 7 are the two frames sent after the interrupt. Their order
    // matters: sniffing is switched off before the connection is closed.
    EXPECT_EQ(stick.frames()[6].secondary, 0x96);
    EXPECT_EQ(stick.frames()[7].secondary, 0x81);

    // With --quiet the path of the finished file is all that standard output holds, so it can be
    // used as it is once the newline is removed.
    const QString file = QString::fromUtf8(cli.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(QFileInfo(file).isFile()) << file.toStdString() << errors.toStdString();
    const ToolResult tshark = runTool("tshark", {"-r", file, "-T", "fields", "-e", "frame.len", "-e",
                                                 "frame.interface_name", "-e", "wpan.frame_type"});
    ASSERT_EQ(tshark.exitCode, 0) << tshark.errors.toStdString();
    // The lengths 8, 3 and 13 are those of the frames above, so nothing of the stick's own framing
    // got into the file. The type is the low three bits of a frame's first byte: 0x03 gives 3,
    // 0x02 gives 2 and 0x41 gives 1.
    EXPECT_EQ(tshark.output.trimmed().split('\n'),
              QStringList({"8\tRapidConnect\t0x0003", "3\tRapidConnect\t0x0002", "13\tRapidConnect\t0x0001"}));
    const ToolResult capinfos = runTool("capinfos", {"-E", "-T", file});
    EXPECT_TRUE(capinfos.output.contains("wpan-nofcs")) << capinfos.output.toStdString();
}

}  // namespace
}  // namespace pallex::test
