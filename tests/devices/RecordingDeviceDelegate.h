// A capture-device delegate that records every event in order, for the tests of drivers that run a tool, and the
// helpers those tests share: stand-in tools written into a temp dir, packets written to a pcap file for
// tshark, and a check that a child has gone. Test main thread.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/wait.h>

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "devices/PallexCaptureDevice.h"
#include "support/TestSupport.h"

namespace pallex::test {

struct RecordedEvent {
    enum Kind { Start, Frame, Stop, Failure } kind;
    std::int64_t code = 0;
    PallexPacket::Ptr packet;
};

class RecordingDeviceDelegate final : public PallexCaptureDeviceDelegate {
public:
    void deviceDidStart(PallexCaptureDevice&) override { events.push_back({RecordedEvent::Start, 0, nullptr}); }
    void didCapturePacket(PallexCaptureDevice&, PallexPacket::Ptr packet) override {
        events.push_back({RecordedEvent::Frame, 0, std::move(packet)});
    }
    void deviceDidStop(PallexCaptureDevice&) override { events.push_back({RecordedEvent::Stop, 0, nullptr}); }
    void didTerminateWithError(PallexCaptureDevice&, std::int64_t code) override {
        events.push_back({RecordedEvent::Failure, code, nullptr});
    }

    int count(RecordedEvent::Kind kind) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [kind](const RecordedEvent& e) { return e.kind == kind; }));
    }
    bool waitFor(RecordedEvent::Kind kind, int n = 1, int timeoutMs = 8000) {
        return QTest::qWaitFor([&] { return count(kind) >= n; }, timeoutMs);
    }
    // The kinds in order, frames folded into one 'F' per run of frames: "S F T" and so on.
    std::string shape() const {
        std::string s;
        for (const RecordedEvent& e : events) {
            const char c = e.kind == RecordedEvent::Start   ? 'S'
                           : e.kind == RecordedEvent::Frame ? 'F'
                           : e.kind == RecordedEvent::Stop  ? 'T'
                                                            : 'E';
            if (c == 'F' && !s.empty() && s.back() == 'F') continue;
            s.push_back(c);
        }
        return s;
    }
    std::vector<const PallexPacket*> frames() const {
        std::vector<const PallexPacket*> out;
        for (const RecordedEvent& e : events) {
            if (e.kind == RecordedEvent::Frame) out.push_back(e.packet.get());
        }
        return out;
    }

    std::vector<RecordedEvent> events;
};

// Writes an executable script (a stand-in for a tool) and returns its path.
inline QString writeTool(const QString& path, const QByteArray& script) {
    writeFile(path, script);
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Writes frames as a classic pcap file of link type dlt, for tshark to read back.
inline void writePcap(const QString& path, int dlt, const std::vector<const PallexPacket*>& frames) {
    pcap_t* dead = pcap_open_dead(dlt, 262144);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const PallexPacket* p : frames) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(p->header().seconds);
        h.ts.tv_usec = p->header().microseconds;
        h.caplen = p->header().capturedLength;
        h.len = p->header().originalLength;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, p->data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// What tshark says about every frame of a file: time, lengths, its dissection and its bytes.
inline QString frameSummary(const QString& file) {
    const ToolResult fields = runTool(
        QStringLiteral("tshark"), {QStringLiteral("-r"), file, QStringLiteral("-T"), QStringLiteral("fields"),
                                   QStringLiteral("-e"), QStringLiteral("frame.time_epoch"), QStringLiteral("-e"),
                                   QStringLiteral("frame.len"), QStringLiteral("-e"), QStringLiteral("frame.cap_len")});
    EXPECT_EQ(fields.exitCode, 0) << fields.errors.toStdString();
    const ToolResult bytes = runTool(QStringLiteral("tshark"), {QStringLiteral("-r"), file, QStringLiteral("-x")});
    EXPECT_EQ(bytes.exitCode, 0) << bytes.errors.toStdString();
    return fields.output + bytes.output;
}

// The process id a stand-in wrote to file, or 0.
inline pid_t readPid(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return static_cast<pid_t>(f.readAll().trimmed().toInt());
}

// True when pid is no process at all any more: not running, not a zombie left unreaped.
inline bool processIsGone(pid_t pid) {
    if (pid <= 0) return false;
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The stand-in whose process id is in pidFile has ended and was reaped by the device (a child of this test
// process that nobody reaped would still be in /proc, and waitpid would find it).
inline void expectReaped(const QString& pidFile) {
    const pid_t pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return processIsGone(pid); }, 5000)) << "pid " << pid;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace pallex::test
