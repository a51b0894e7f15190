// What the TI dongle tests share: a delegate that records a device's events and writes its frames to a
// capture file (read back with tshark), and tshark's fields of such a file. Main thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "capture/PallexCaptureFile.h"
#include "devices/PallexCaptureDevice.h"
#include "support/TestSupport.h"

namespace pallex::test {

// Give one to a device as its delegate, wait with waitFor or waitEnded, then look at events and
// packets or have tshark read the file. The link type is fixed for the whole file when the
// recorder is made.
class FileRecorder final : public PallexCaptureDeviceDelegate {
public:
    enum Kind { Start, Frame, Stop, Failure };
    struct Event {
        Kind kind;
        // Filled in for Failure alone; the other kinds leave it at 0.
        std::int64_t code = 0;
    };

    explicit FileRecorder(std::int64_t dlt) : path_(dir_.filePath(QStringLiteral("capture.pcap"))) {
        file_ = PallexCaptureFile::initWithPath(path_.toStdString(), dlt);
    }

    void deviceDidStart(PallexCaptureDevice&) override { events.push_back({Start}); }
    void didCapturePacket(PallexCaptureDevice&, PallexPacket::Ptr packet) override {
        // The bytes are copied, so a test can look at them after the packet is gone. The interface
        // name is passed with its length and needs no terminating zero.
        packets.push_back(PacketCopy{packet->header(), std::vector<std::uint8_t>(packet->data(),
                                                                                  packet->data() + packet->dataLength()),
                                     QString::fromUtf8(packet->interface().data(), static_cast<qsizetype>(packet->interface().size())), packet->dlt()});
        file_->dumpPacket(*packet);
        // Recorded last, so once n frames are counted, packets holds n entries.
        events.push_back({Frame});
    }
    void deviceDidStop(PallexCaptureDevice&) override { events.push_back({Stop}); }
    void didTerminateWithError(PallexCaptureDevice&, std::int64_t code) override { events.push_back({Failure, code}); }

    int count(Kind kind) const {
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [kind](const Event& e) { return e.kind == kind; }));
    }
    // Runs the event loop while it waits. It counts from the start of the recording, not from this
    // call: after three frames, waiting for the third returns at once.
    bool waitFor(Kind kind, int n = 1, int ms = 5000) {
        return QTest::qWaitFor([&] { return count(kind) >= n; }, ms);
    }
    bool ended() const { return count(Stop) + count(Failure) > 0; }
    bool waitEnded(int ms = 5000) {
        return QTest::qWaitFor([&] { return ended(); }, ms);
    }
    // The code of the first failure, or -1 when there was none.
    std::int64_t failureCode() const {
        for (const Event& e : events) {
            if (e.kind == Failure) return e.code;
        }
        return -1;
    }

    // Closes the file and returns tshark's fields, one line per frame.
    QStringList tsharkFields(const QStringList& fields, const QStringList& options = {}) {
        // Frames still buffered must reach the disk before tshark reads, so call this after the
        // last frame.
        file_->close();
        QStringList arguments{"-r", path_, "-T", "fields", "-E", "separator=,"};
        arguments << options;
        for (const QString& f : fields) arguments << "-e" << f;
        const ToolResult result = runTool("tshark", arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        const QString text = result.output.trimmed();
        // Splitting an empty text would give one empty line, which would look like a frame.
        return text.isEmpty() ? QStringList() : text.split('\n');
    }

    struct PacketCopy {
        PacketHeader header;
        std::vector<std::uint8_t> data;
        QString interface;
        std::int64_t dlt;
    };
    std::vector<Event> events;
    std::vector<PacketCopy> packets;

private:
    // Declared before path_, which is built from it, and destroyed after file_.
    QTemporaryDir dir_;
    QString path_;
    PallexCaptureFile::Ptr file_;
};

}  // namespace pallex::test
