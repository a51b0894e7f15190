// A RapidConnect stick for tests: the master side of an openpty pair whose slave the driver opens as its
// serial port. The test thread tells it what to send (whole frames, split or glued, line noise) and reads back
// what the driver wrote, parsed into frames. Single-threaded: the test's main thread only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <QString>
#include <QTest>
#include <cstdint>
#include <vector>

#include "devices/RapidConnectFrame.h"
#include "devices/RapidConnectMessageReassembler.h"

namespace pallex::test {

class SimulatedRapidConnectStick {
public:
    using Bytes = std::vector<std::uint8_t>;

    SimulatedRapidConnectStick() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
            path_ = QString::fromLocal8Bit(name);
            ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        }
    }
    ~SimulatedRapidConnectStick() {
        unplug();
        if (slave_ >= 0) ::close(slave_);
    }
    SimulatedRapidConnectStick(const SimulatedRapidConnectStick&) = delete;
    SimulatedRapidConnectStick& operator=(const SimulatedRapidConnectStick&) = delete;

    bool valid() const { return master_ >= 0; }
    // The serial port the driver opens.
    const QString& path() const { return path_; }

    static Bytes longFrame(std::uint8_t primary, std::uint8_t secondary, std::uint8_t seq, Bytes payload = {}) {
        return RapidConnectFrame::encodeLong(primary, secondary, seq, payload);
    }
    static Bytes shortFrame(std::uint8_t primary, std::uint8_t secondary, Bytes payload = {}) {
        return RapidConnectFrame::encodeShort(primary, secondary, payload);
    }
    // A sniffed frame as the stick reports it: two bytes of its own, the length, the frame.
    static Bytes capturedFramePayload(const Bytes& frame) {
        Bytes payload{0xAA, 0xBB, static_cast<std::uint8_t>(frame.size())};
        payload.insert(payload.end(), frame.begin(), frame.end());
        return payload;
    }

    // Bytes reach the driver in one write, so it reads them together (or in whatever pieces the test sends).
    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
    // The driver sees a write of each piece separately: a pause between them lets it read each on its own.
    void sendInPieces(const std::vector<Bytes>& pieces) {
        for (const Bytes& piece : pieces) {
            send(piece);
            QTest::qWait(30);
        }
    }

    // Everything the driver has written so far.
    const Bytes& received() {
        drain();
        return received_;
    }
    // The frames the driver has written so far.
    const std::vector<RapidConnectFrame>& frames() {
        drain();
        return frames_;
    }
    bool waitForFrames(std::size_t count, int timeoutMs = 5000) {
        return QTest::qWaitFor([&] { return frames().size() >= count; }, timeoutMs);
    }

    // The stick is pulled out: the driver's side of the pair hangs up.
    void unplug() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // The test's own slave descriptor, closed once the driver has its own.
    void closeTestSlave() {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }

private:
    void drain() {
        if (master_ < 0) return;
        std::uint8_t buffer[1024];
        for (;;) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            received_.insert(received_.end(), buffer, buffer + n);
            for (RapidConnectFrame& frame : reassembler_.feed(std::span(buffer, static_cast<std::size_t>(n)))) {
                frames_.push_back(std::move(frame));
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    QString path_;
    Bytes received_;
    std::vector<RapidConnectFrame> frames_;
    RapidConnectMessageReassembler reassembler_;
};

}  // namespace pallex::test
