// The phone trace against stand-ins for rvictl and tcpdump (python scripts in a temp dir, chosen through the
// RvictlPath and TcpdumpPath preferences): which interface is used, created and removed, a pcapng trace with a
// second interface block in the middle, a classic trace, tools that are missing, fail, exit early or ignore
// SIGTERM, and no child left behind. Without rvictl the phone's packet-capture service is asked for through
// usbmuxd: with none running, and with a stand-in usbmuxd of the test's own (USBMUXD_SOCKET_ADDRESS) that
// knows no phone.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceiOS.h"
#include "devices/RecordingDeviceDelegate.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex::test {
namespace {

using Phone = PallexCaptureDeviceiOS;
using Kind = RecordedEvent::Kind;

// Serves both as the device's path and as the name to look for in rvictl's output, so the two have
// to stay the same string.
const QString kUnit = QStringLiteral("00008101-001A2B3C4D5E6F70");

// The same function reads the output of rvictl -l and of rvictl -s. It takes the first line that
// holds the unit and, on that line, the last interface name.
TEST(PhoneTraceInterface, FoundInRvictlOutput) {
    struct Case {
        const char* what;
        QString output;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"listed", "Current Active Devices:\n\n\t[1] " + kUnit + " with interface rvi0\n", QStringLiteral("rvi0")},
        {"the last name on the line", "[1] " + kUnit + " was rvi0, now rvi1\n", QStringLiteral("rvi1")},
        {"the first line with the unit",
         "[1] 11111111-2222222222222222 with interface rvi0\n[2] " + kUnit + " with interface rvi1\n[3] " + kUnit +
             " with interface rvi2\n",
         QStringLiteral("rvi1")},
        {"started", "\nStarting device " + kUnit + " [SUCCEEDED] with interface rvi3\n", QStringLiteral("rvi3")},
        {"another unit only", "[1] 11111111-2222222222222222 with interface rvi0\n", std::nullopt},
        {"the unit without an interface", "Starting device " + kUnit + " [FAILED]\n", std::nullopt},
        {"nothing", QString(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Phone::interfaceNameInOutput(c.output, kUnit), c.expected) << c.what;
}

// pcapng blocks for the stand-in tcpdump, in python.
const char* const kPcapng = R"(
import struct
def blk(t, body):
    body += b'\0' * (-len(body) % 4)
    return struct.pack('<II', t, len(body) + 12) + body + struct.pack('<I', len(body) + 12)
def shb(): return blk(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1))
def idb(lt, name):
    nm = name.encode()
    return blk(1, struct.pack('<HHI', lt, 0, 0) + struct.pack('<HH', 2, len(nm)) + nm + b'\0' * (-len(nm) % 4) + struct.pack('<HH', 0, 0))
def epb(i, us, data): return blk(6, struct.pack('<IIIII', i, us >> 32, us & 0xffffffff, len(data), len(data)) + data)
eth = bytes(range(60))
ip = bytes([0x45]) + bytes(range(1, 40))
trace = shb() + idb(1, 'rvi1') + epb(0, 1700000000000000, eth) + epb(0, 1700000000000001, eth[:42]) + idb(228, 'pdp_ip0') + epb(1, 1700000000000002, ip) + epb(0, 1700000000000003, eth[:20])
header_only = shb() + idb(1, 'rvi1')
classic = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1) + struct.pack('<IIII', 1700000000, 5, 60, 60) + eth
)";

class PhoneTrace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        prefs_ = std::make_unique<Preferences>(dir_.filePath(QStringLiteral("prefs.ini")));
        prefs_->setString(PreferenceKey::RvictlPath, dir_.filePath(QStringLiteral("rvictl")));
        prefs_->setString(PreferenceKey::TcpdumpPath, dir_.filePath(QStringLiteral("tcpdump")));
        device_ = std::make_unique<Phone>(QStringLiteral("iPhone"), kUnit, *prefs_);
        device_->setDelegate(&recorder_);
    }
    // The text goes into the Python source unescaped, so it must not contain a single quote or
    // backslash.
    static QString quoted(const QString& text) { return QStringLiteral("'%1'").arg(text); }

    // rvictl keeps its interfaces in a file, one line per unit, numbered rvi0, rvi1, … in the order created.
    void installRvictl(bool startFails = false) {
        // The raw string starts right at the shebang because the system looks for it in the first
        // bytes of the file. QString's arg replaces a percent sign followed by a digit, so
        // Python's own %d and %s survive. The call is logged before anything else happens, so a
        // failing -s is logged too, but it exits before it adds a line. A new interface takes its
        // number from the lines present: with one already there it becomes [2] and rvi1.
        const QString script = QStringLiteral(R"(#!/usr/bin/python3
import os, sys
d = %1
open(d + '/rvictl.log', 'a').write(' '.join(sys.argv[1:]) + '\n')
state = d + '/rvi'
lines = open(state).read().splitlines() if os.path.exists(state) else []
if sys.argv[1] == '-l':
    print('Current Active Devices:\n')
    for l in lines: print(l)
elif sys.argv[1] == '-s':
    if %2: sys.exit(1)
    l = '\t[%d] %s with interface rvi%d' % (len(lines) + 1, sys.argv[2], len(lines))
    open(state, 'a').write(l + '\n')
    print('\nStarting device %s [SUCCEEDED] with interface rvi%d' % (sys.argv[2], len(lines)))
elif sys.argv[1] == '-x':
    open(state, 'w').write(''.join(l + '\n' for l in lines if sys.argv[2] not in l))
    print('\nStopping device %s [SUCCEEDED]' % sys.argv[2])
)")
                                   .arg(quoted(dir_.path()), startFails ? QStringLiteral("True") : QStringLiteral("False"));
        writeTool(dir_.filePath(QStringLiteral("rvictl")), script.toUtf8());
    }
    // Writes the line that rvictl -s would have written, but directly, so rvictl.log shows no call
    // for it. The tests use it for interfaces that existed before the capture.
    void addInterface(const QString& unit) {
        QFile state(dir_.filePath(QStringLiteral("rvi")));
        ASSERT_TRUE(state.open(QIODevice::Append));
        // Counted before the write: in an empty file n is 0, which gives [1] and rvi0.
        const int n = static_cast<int>(rviLines().size());
        state.write(QStringLiteral("\t[%1] %2 with interface rvi%3\n").arg(n + 1).arg(unit).arg(n).toUtf8());
    }
    QStringList rviLines() const { return linesOf(QStringLiteral("rvi")); }
    QStringList rvictlCalls() const { return linesOf(QStringLiteral("rvictl.log")); }
    // A missing file reads as no lines, so a tool that never ran gives an empty list. Skipping
    // empty parts drops the piece after the final newline.
    QStringList linesOf(const QString& name) const {
        QFile f(dir_.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // tcpdump writes `output` (a name from kPcapng), then serves until ended, or exits.
    void installTcpdump(const char* output, const char* then) {
        // The output argument is a Python expression: a variable from kPcapng, or a literal such
        // as b''. The same bytes go to the file trace before they go to standard output, so a test
        // can have tshark read what the device was sent. The pid and the SIGTERM setting also
        // precede the output, and the flush pushes it out before the endless sleep.
        const QString script = QStringLiteral("#!/usr/bin/python3\n"
                                              "import os, signal, sys, time\n%1\n"
                                              "d = %2\n"
                                              "open(d + '/tcpdump.args', 'w').write('\\n'.join(sys.argv[1:]))\n"
                                              "open(d + '/pid', 'w').write(str(os.getpid()))\n"
                                              "open(d + '/trace', 'wb').write(%3)\n"
                                              "if 'ignore-term' in %4: signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                              "sys.stdout.buffer.write(%3)\n"
                                              "sys.stdout.flush()\n"
                                              "if 'exit' in %4: sys.exit(0)\n"
                                              "while True: time.sleep(1)\n")
                                   .arg(QString::fromLatin1(kPcapng), quoted(dir_.path()), QString::fromLatin1(output),
                                        quoted(QString::fromLatin1(then)));
        writeTool(dir_.filePath(QStringLiteral("tcpdump")), script.toUtf8());
    }
    void expectTcpdumpReaped() { expectReaped(dir_.filePath(QStringLiteral("pid"))); }

    // device_ is declared last and so destroyed first, while the recorder it points to and the
    // directory with the tools are still there.
    QTemporaryDir dir_;
    std::unique_ptr<Preferences> prefs_;
    RecordingDeviceDelegate recorder_;
    std::unique_ptr<Phone> device_;
};

TEST_F(PhoneTrace, CreatedInterfaceIsTracedAndRemovedAtTheStop) {
    installRvictl();
    installTcpdump("trace", "serve");
    addInterface(QStringLiteral("11111111-2222222222222222"));  // another phone holds rvi0
    EXPECT_TRUE(Phone::canCaptureUsingRVI(*prefs_));
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 4));
    // The other phone's line is already in the file, so rvictl -s hands out rvi1, and that name
    // has to reach tcpdump. With -w - the capture goes to standard output, and --immediate-mode
    // has packets delivered as they arrive, not held in a buffer.
    EXPECT_EQ(linesOf(QStringLiteral("tcpdump.args")),
              (QStringList{"-i", "rvi1", "-n", "--immediate-mode", "-w", "-"}));
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
    QTest::qWait(100);
    EXPECT_EQ(recorder_.shape(), "SFT");
    expectTcpdumpReaped();
    // The list is asked first, and an interface is created only because it does not name our unit.
    // Since this run created it, this run also removes it.
    EXPECT_EQ(rvictlCalls(), (QStringList{"-l", "-s " + kUnit, "-x " + kUnit}));
    EXPECT_EQ(rviLines().size(), 1);  // the other phone's interface stays
    // The size check above does not end the test when it fails, so value(0) is used: on an empty
    // list it returns an empty string where an index would be out of range.
    EXPECT_TRUE(rviLines().value(0).contains(QStringLiteral("11111111")));

    // The frames as tshark reads them from what tcpdump wrote: the later ones belong to the second interface.
    const ToolResult tshark = runTool(
        QStringLiteral("tshark"), {QStringLiteral("-r"), dir_.filePath(QStringLiteral("trace")), QStringLiteral("-T"),
                                   QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("frame.interface_name"),
                                   QStringLiteral("-e"), QStringLiteral("frame.cap_len")});
    // The comparison below needs tshark's output, so a failed run ends the test here and shows its
    // error text.
    ASSERT_EQ(tshark.exitCode, 0) << tshark.errors.toStdString();
    // Builds the lines that tshark prints for its two fields, separated by a tab: rvi1 with 60,
    // rvi1 with 42, pdp_ip0 with 40 and rvi1 with 20.
    QStringList ours;
    for (const PallexPacket* p : recorder_.frames()) {
        ours << QStringLiteral("%1\t%2").arg(QString::fromUtf8(p->interface().data(),
                                                               static_cast<qsizetype>(p->interface().size())))
                    .arg(p->header().capturedLength);
    }
    EXPECT_EQ(ours, tshark.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    const std::vector<const PallexPacket*> frames = recorder_.frames();
    ASSERT_EQ(frames.size(), 4u);
    // The last frame returns to the first interface after the second interface block has been
    // read. Its link type is 1 again, so the type has to be looked up by the interface index in
    // the packet block; taking the latest interface block would give 228.
    EXPECT_EQ(frames[0]->dlt(), 1);
    EXPECT_EQ(frames[2]->dlt(), 228);
    // 0x45 is the first byte the script put into the IP packet: the data begins there, with no
    // link header in front.
    EXPECT_EQ(frames[2]->data()[0], 0x45);
    EXPECT_EQ(frames[3]->dlt(), 1);
    // The trace counts in microseconds: 1700000000000000 becomes 1700000000 seconds and 0
    // microseconds, and the second frame, one higher, has 1 microsecond.
    EXPECT_EQ(frames[0]->header().seconds, 1700000000);
    EXPECT_EQ(frames[1]->header().microseconds, 1);
    // The device's own link type stays 1 although one of its frames carried 228, so code that
    // handles the frames has to ask each frame.
    EXPECT_EQ(device_->dataLinkType(), 1);
}

TEST_F(PhoneTrace, ExistingInterfaceIsUsedAndLeftInPlace) {
    installRvictl();
    installTcpdump("classic", "serve");
    // Our unit is listed before the start, so the device has nothing to create.
    addInterface(kUnit);
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 1));
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
    EXPECT_EQ(recorder_.shape(), "SFT");
    // Neither -s nor -x appears: an interface that the run did not create is not removed at its
    // end, as something else may be using it.
    EXPECT_EQ(rvictlCalls(), QStringList{"-l"});
    EXPECT_EQ(rviLines().size(), 1);
    // Element 1 is the value after -i.
    EXPECT_EQ(linesOf(QStringLiteral("tcpdump.args")).value(1), "rvi0");
    // A classic trace names no interface: the frame carries the one it was taken on.
    EXPECT_EQ(recorder_.frames().front()->interface(), "rvi0");
    EXPECT_EQ(recorder_.frames().front()->dlt(), 1);
    EXPECT_EQ(recorder_.frames().front()->header().capturedLength, 60u);
    expectTcpdumpReaped();
}

TEST_F(PhoneTrace, NoInterfaceOrNoToolFailsToOpen) {
    struct Case {
        const char* what;
        bool rvictl;
        bool startFails;
        bool tcpdump;
        QStringList calls;
    };
    // The expected calls show how far each start got. When -s fails there is no -x, since nothing
    // was created. When tcpdump is missing the interface already exists, so -x has to undo it.
    const Case cases[] = {
        {"rvictl missing", false, false, true, {}},
        {"rvictl -s fails", true, true, true, {"-l", "-s " + kUnit}},
        {"tcpdump missing: the created interface goes again", true, false, false, {"-l", "-s " + kUnit, "-x " + kUnit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.events.clear();
        // Clears what the case before installed; removing a file that is not there does no harm.
        // The interface file needs no removal, because each case has to leave it empty, which is
        // checked at the end of the loop.
        QFile::remove(dir_.filePath(QStringLiteral("rvictl")));
        QFile::remove(dir_.filePath(QStringLiteral("rvictl.log")));
        QFile::remove(dir_.filePath(QStringLiteral("tcpdump")));
        if (c.rvictl) installRvictl(c.startFails);
        if (c.tcpdump) installTcpdump("trace", "serve");
        // The answer depends on rvictl alone: it is true in the last row although tcpdump is
        // missing and the start will fail.
        EXPECT_EQ(Phone::canCaptureUsingRVI(*prefs_), c.rvictl);
        device_->startCapture();
        ASSERT_TRUE(recorder_.waitFor(Kind::Failure));
        QTest::qWait(100);
        EXPECT_EQ(recorder_.shape(), "E");
        // A missing tool is reported here as a failure to open, unlike the WiFi Coconut driver,
        // which has a code of its own for it.
        EXPECT_EQ(recorder_.events.back().code, PallexCaptureDeviceErrorOpenFailed);
        EXPECT_EQ(rvictlCalls(), c.calls);
        EXPECT_TRUE(rviLines().isEmpty());
        EXPECT_FALSE(QFile::exists(dir_.filePath(QStringLiteral("pid"))));
    }
}

TEST_F(PhoneTrace, TcpdumpThatEndsByItselfFailsWithReadError) {
    struct Case {
        const char* what;
        const char* output;
        const char* shape;
    };
    // The start is reported once the interface block has been read, without waiting for a frame;
    // with no output at all the failure comes alone.
    const Case cases[] = {
        {"exits after the interface block", "header_only", "SE"},
        {"exits after its frames", "trace", "SFE"},
        {"exits without writing anything", "b''", "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.events.clear();
        // Each case counts three calls from zero, so the log of the case before has to go.
        QFile::remove(dir_.filePath(QStringLiteral("rvictl.log")));
        installRvictl();
        installTcpdump(c.output, "exit");
        device_->startCapture();
        ASSERT_TRUE(recorder_.waitFor(Kind::Failure));
        expectTcpdumpReaped();
        // The failure may reach the delegate before the interface is removed, so the test waits
        // for the third call, the -x, before it compares the list.
        EXPECT_TRUE(QTest::qWaitFor([&] { return rvictlCalls().size() == 3; }, 5000));
        QTest::qWait(100);
        EXPECT_EQ(recorder_.shape(), c.shape);
        EXPECT_EQ(recorder_.events.back().code, PallexCaptureDeviceErrorReadFailed);
        EXPECT_EQ(rvictlCalls(), (QStringList{"-l", "-s " + kUnit, "-x " + kUnit}));
        EXPECT_TRUE(rviLines().isEmpty());
        // The next case must not find this pid, or its check for a reaped child could look at the
        // wrong process.
        QFile::remove(dir_.filePath(QStringLiteral("pid")));
    }
}

TEST_F(PhoneTrace, TcpdumpThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
    installRvictl();
    installTcpdump("trace", "serve ignore-term");
    device_->startCapture();
    // Frames prove that the script has got past the line that ignores SIGTERM, so the stop below
    // really meets a process that does not react.
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 4));
    QElapsedTimer timer;
    timer.start();
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop, 1, 10000));
    // A stop reported sooner would mean that tcpdump was killed without time to end by itself.
    EXPECT_GE(timer.elapsed(), 1900);
    EXPECT_EQ(recorder_.shape(), "SFT");
    expectTcpdumpReaped();
    // The interface is removed even when tcpdump had to be killed. Nothing waits for it here, so
    // the removal has to be done by the time these checks run.
    EXPECT_TRUE(rviLines().isEmpty());
}

TEST_F(PhoneTrace, DestroyedWhileCapturingLeavesNoChild) {
    installRvictl();
    installTcpdump("trace", "serve");
    device_->startCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Frame, 4));
    // The destructor has to do the work of a stop: end tcpdump, collect it and remove the
    // interface that this run created.
    device_.reset();
    expectTcpdumpReaped();
    EXPECT_TRUE(rviLines().isEmpty());
}

// A usbmuxd that knows no phone: it answers every plist request on its socket, ListDevices with an empty
// list, after `delay` seconds.
const char* const kUsbmuxd = R"(
import os, plistlib, socket, struct, sys, time
path, delay = sys.argv[1], float(sys.argv[2])
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
open(path + '.ready', 'w').close()
while True:
    conn, _ = server.accept()
    try:
        while True:
            header = conn.recv(16, socket.MSG_WAITALL)
            if len(header) < 16: break
            length, version, message, tag = struct.unpack('<IIII', header)
            body = conn.recv(length - 16, socket.MSG_WAITALL)
            request = plistlib.loads(body)
            open(path + '.log', 'a').write(request.get('MessageType', '?') + '\n')
            time.sleep(delay)
            if request.get('MessageType') == 'ListDevices':
                answer = {'DeviceList': []}
            else:
                answer = {'MessageType': 'Result', 'Number': 2}
            reply = plistlib.dumps(answer)
            conn.sendall(struct.pack('<IIII', 16 + len(reply), 1, 8, tag) + reply)
    except OSError:
        pass
    conn.close()
)";

// Threads of this process with that name.
int threadsNamed(const QString& name) {
    // Linux lists the threads of a process under /proc/self/task, with the name of each in comm,
    // followed by a newline that trimmed removes. A thread that ends between the listing and the
    // open is simply not counted. The kernel keeps at most 15 characters of a name, so a longer
    // one would never match; pallex-pcapd has 12.
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name) ++count;
    }
    return count;
}

class PhoneService : public ::testing::Test {
protected:
    // The socket address is set before the device is made and points into the temp dir, so the
    // machine's own usbmuxd is not asked. The socket itself appears only with startUsbmuxd; a test
    // that leaves that call out has no usbmuxd.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        prefs_ = std::make_unique<Preferences>(dir_.filePath(QStringLiteral("prefs.ini")));
        // No rvictl: the service is the way.
        prefs_->setString(PreferenceKey::RvictlPath, dir_.filePath(QStringLiteral("no-rvictl")));
        socket_ = dir_.filePath(QStringLiteral("usbmuxd"));
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_).toUtf8());
        device_ = std::make_unique<Phone>(QStringLiteral("iPhone"), kUnit, *prefs_);
        device_->setDelegate(&recorder_);
    }
    void TearDown() override {
        device_.reset();
        if (usbmuxd_.state() != QProcess::NotRunning) {
            usbmuxd_.kill();
            usbmuxd_.waitForFinished();
        }
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    void startUsbmuxd(double delaySeconds) {
        writeFile(dir_.filePath(QStringLiteral("usbmuxd.py")), kUsbmuxd);
        usbmuxd_.start(QStringLiteral("/usr/bin/python3"),
                       {dir_.filePath(QStringLiteral("usbmuxd.py")), socket_, QString::number(delaySeconds)});
        ASSERT_TRUE(usbmuxd_.waitForStarted());
        // A started process is not yet a listening one. The script creates the .ready file after
        // listen, so from here on a connection is accepted.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socket_ + ".ready"); }, 5000));
    }
    // The script logs a request before it sleeps and answers. An entry therefore means that the
    // request has arrived, not that the device has its reply, which is how the tests find the
    // moment in the middle of opening.
    QStringList usbmuxdRequests() const {
        QFile log(socket_ + ".log");
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Checks the whole recording, so events must be cleared before a second use in one test. It
    // first waits for the thread pallex-pcapd to end, because an extra event could still come from
    // it, and the reason has to match in part only.
    void expectOneFailure(const char* reason) {
        ASSERT_TRUE(recorder_.waitFor(Kind::Failure));
        EXPECT_TRUE(QTest::qWaitFor([] { return threadsNamed(QStringLiteral("pallex-pcapd")) == 0; }, 5000));
        QTest::qWait(100);
        EXPECT_EQ(recorder_.shape(), "E");
        EXPECT_EQ(recorder_.events.back().code, PallexCaptureDeviceErrorOpenFailed);
        EXPECT_TRUE(device_->failureReason().contains(QLatin1String(reason)))
            << device_->failureReason().toStdString();
    }

    QTemporaryDir dir_;
    QString socket_;
    QProcess usbmuxd_;
    std::unique_ptr<Preferences> prefs_;
    RecordingDeviceDelegate recorder_;
    std::unique_ptr<Phone> device_;
};

// Whether a phone can be traced at all: rvictl, or a usbmuxd socket to ask (a TCP address cannot be checked
// without asking, so it counts).
TEST_F(PhoneService, CanCaptureWithRvictlOrAUsbmuxdSocket) {
    startUsbmuxd(0);
    // The file just has to be there as a tool: it does nothing when run.
    writeTool(dir_.filePath(QStringLiteral("rvictl")), "#!/bin/sh\n");
    struct Case {
        const char* what;
        QString rvictl;
        QByteArray usbmuxd;
        bool expected;
    };
    const QString rvictl = dir_.filePath(QStringLiteral("rvictl"));
    const QString none = dir_.filePath(QStringLiteral("no-rvictl"));
    // The second row names a file that exists, so the check has to look at the kind of file and
    // not just at its presence. In the last row the socket is gone and rvictl alone is enough.
    const Case cases[] = {
        {"neither", none, "UNIX:" + dir_.filePath(QStringLiteral("gone")).toUtf8(), false},
        {"a plain file is no socket", none, "UNIX:" + rvictl.toUtf8(), false},
        {"usbmuxd's socket", none, "UNIX:" + socket_.toUtf8(), true},
        {"usbmuxd over TCP", none, "127.0.0.1:27015", true},
        {"rvictl", rvictl, "UNIX:" + dir_.filePath(QStringLiteral("gone")).toUtf8(), true},
    };
    for (const Case& c : cases) {
        // Both settings change between calls in the same process, so canCapture has to read them
        // afresh and not keep an earlier answer.
        prefs_->setString(PreferenceKey::RvictlPath, c.rvictl);
        qputenv("USBMUXD_SOCKET_ADDRESS", c.usbmuxd);
        EXPECT_EQ(Phone::canCapture(*prefs_), c.expected) << c.what;
    }
}

TEST_F(PhoneService, WithoutUsbmuxdTheStartFailsAndSaysWhatToDo) {
    EXPECT_FALSE(Phone::canCaptureUsingRVI(*prefs_));
    device_->startCapture();
    expectOneFailure("usbmuxd is not running");
    EXPECT_TRUE(device_->failureReason().contains(QLatin1String("Install the usbmuxd package")));
    // A second start fails the same way, and a stop after the failure adds nothing.
    recorder_.events.clear();
    // The first failure has to leave the device ready: this start goes through the whole attempt
    // again and gives its own single failure.
    device_->startCapture();
    expectOneFailure("usbmuxd is not running");
    device_->stopCapture();
    QTest::qWait(300);
    EXPECT_EQ(recorder_.shape(), "E");
}

TEST_F(PhoneService, UsbmuxdThatKnowsNoPhoneSaysToPlugItIn) {
    startUsbmuxd(0);
    device_->startCapture();
    expectOneFailure("is not connected through usbmuxd: plug it in");
    EXPECT_TRUE(device_->failureReason().contains(kUnit));
    // With an empty device list there is nothing to connect to, so the exchange ends after one
    // request. The reason names the unit, which tells the user which phone is meant.
    EXPECT_EQ(usbmuxdRequests(), QStringList{"ListDevices"});
}

// Stopped while usbmuxd is still answering: the run ends as stopped, without a failure, once the answer is
// in.
TEST_F(PhoneService, StopWhileOpeningEndsAsStopped) {
    // The delay of one second holds the answer back long enough for the stop to fall between
    // request and reply.
    startUsbmuxd(1.0);
    device_->startCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !usbmuxdRequests().isEmpty(); }, 5000));
    device_->stopCapture();
    ASSERT_TRUE(recorder_.waitFor(Kind::Stop));
    EXPECT_TRUE(QTest::qWaitFor([] { return threadsNamed(QStringLiteral("pallex-pcapd")) == 0; }, 5000));
    QTest::qWait(100);
    // No S, because the capture never got as far as starting, but the run is still closed with a
    // stop. The empty list that arrives later would otherwise have led to the failure for a phone
    // that is not connected.
    EXPECT_EQ(recorder_.shape(), "T");
    EXPECT_TRUE(device_->failureReason().isEmpty());
}

TEST_F(PhoneService, DestroyedWhileOpeningLeavesNoThread) {
    startUsbmuxd(1.0);
    device_->startCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !usbmuxdRequests().isEmpty(); }, 5000));
    // The destructor has to wait for its thread, here until the delayed answer is in: the thread
    // count is taken right afterwards, with no time allowed for the thread to finish.
    device_.reset();
    EXPECT_EQ(threadsNamed(QStringLiteral("pallex-pcapd")), 0);
    // The recorder outlives the device, so a failure sent while it was being destroyed would be
    // counted here.
    EXPECT_EQ(recorder_.count(Kind::Failure), 0);
}

}  // namespace
}  // namespace pallex::test
