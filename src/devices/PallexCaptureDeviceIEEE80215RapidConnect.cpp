// The RapidConnect stick's driver: main thread for start and stop, the read thread "pallex-rapidcon" for
// everything the stick says and everything said back (see the header).
#include "devices/PallexCaptureDeviceIEEE80215RapidConnect.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "devices/CaptureDeviceError.h"
#include "devices/DeviceEventRelay.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// What the stick and the program say (primary, secondary header bytes).
constexpr std::uint8_t kSystem = 0x55;
constexpr std::uint8_t kSniffer = 0xDF;
constexpr std::uint8_t kResetRequest = 0x20;
constexpr std::uint8_t kStatusRequest = 0x04;
constexpr std::uint8_t kReady = 0x03;
constexpr std::uint8_t kSwitchToShortFrames = 0x05;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kPing = 0x21;
constexpr std::uint8_t kPingReply = 0x22;
constexpr std::uint8_t kSystemEvent = 0x80;
constexpr std::uint8_t kNotice = 0x09;
constexpr std::uint8_t kStackRequest = 0x30;
// The same value as kSystemEvent; the primary byte tells them apart, so handleMessage checks that
// first.
constexpr std::uint8_t kSnifferOpen = 0x80;
constexpr std::uint8_t kSnifferClose = 0x81;
constexpr std::uint8_t kSnifferCapturedFrame = 0x85;
constexpr std::uint8_t kSnifferChannel = 0x86;
// Takes one payload byte: 0x01 turns capturing on, 0x00 turns it off.
constexpr std::uint8_t kSnifferEnable = 0x96;

}  // namespace

PallexCaptureDeviceIEEE80215RapidConnect::PallexCaptureDeviceIEEE80215RapidConnect(QString name, QString path)
    : PallexCaptureDeviceIEEE80215(std::move(name), std::move(path), kVendorId, kProductId) {}

// The stop has to come before the join: once configured, the read thread waits in poll with no
// time limit, and joining it without a wake-up could block for good.
PallexCaptureDeviceIEEE80215RapidConnect::~PallexCaptureDeviceIEEE80215RapidConnect() {
    stopCapture();
    joinLoop();
}

std::vector<std::uint64_t> PallexCaptureDeviceIEEE80215RapidConnect::supportedChannels() const {
    std::vector<std::uint64_t> channels;
    for (std::uint64_t c = 11; c <= 26; ++c) channels.push_back(c);
    return channels;
}

// Callers ask for the stop first. wake_ is closed after the join because the thread polls its
// descriptor until it returns.
void PallexCaptureDeviceIEEE80215RapidConnect::joinLoop() {
    if (loop_) loop_->join();
    loop_.reset();
    wake_.reset();
}

void PallexCaptureDeviceIEEE80215RapidConnect::startCapture() {
    // The previous run's thread has been told to stop (or has ended): each start builds its transport afresh.
    stopCapture();
    joinLoop();
    events().beginRun();
    port_ = std::make_unique<SerialPort>(path());
    if (const Result<void> opened = port_->open(); !opened) {
        port_.reset();
        const int code = opened.error().code;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            logFormat("%s", opened.error().message.c_str());
            events().didTerminateWithError(PallexCaptureDeviceErrorBusy);
        } else {
            logFormat("%s", opened.error().message.c_str());
            events().didTerminateWithError(PallexCaptureDeviceErrorUnknown);
        }
        return;
    }
    // Non-blocking, so the write in stopCapture cannot hold up the main thread.
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
        logFormat("RapidConnect: eventfd failed: %s", std::strerror(errno));
        port_.reset();
        events().didTerminateWithError(PallexCaptureDeviceErrorUnknown);
        return;
    }
    {
        // Each run starts in long form with sequence number 0, whatever form the last run ended
        // in. mode_ and seq_ are guarded by writeMutex_.
        std::lock_guard lock(writeMutex_);
        mode_ = LongFrames;
        seq_ = 0;
    }
    configured_ = false;
    malformed_ = 0;
    reassembler_.reset();
    // The two opening requests name their form themselves: the reset goes out long with sequence
    // number 0, the status request short and without a number. Both are written before the read
    // thread exists, so nothing it sends can come ahead of them.
    writeFrameHA(kSystem, kResetRequest);
    writeFrameSE(kSystem, kStatusRequest);
    loop_ = std::make_unique<NamedThread>("pallex-rapidcon", [this](std::stop_token stop) { run(stop); });
}

// Sets the flag first and wakes the thread second, so that the woken thread finds the flag set.
// The counter is never read back, so the descriptor stays readable and a stop that arrives just
// before poll is still noticed. With no run in progress it does nothing.
void PallexCaptureDeviceIEEE80215RapidConnect::stopCapture() {
    if (loop_) loop_->requestStop();
    if (wake_.valid()) {
        // An eventfd takes writes of exactly eight bytes, hence the 64-bit value.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
}

// Waits on the serial port and the wake-up descriptor together. Until configure() has run, the
// wait is bounded by the ready deadline; afterwards it lasts until data or a stop arrives. Each
// exit closes the port before it reports its one final event.
void PallexCaptureDeviceIEEE80215RapidConnect::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + readyTimeout_;
    if (ready_) configure();
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        if (stop.stop_requested()) {
            // Capturing is turned off and the sniffer closed while the port is still open; after
            // close() these writes would be dropped.
            writeFrame(kSniffer, kSnifferEnable, std::array<std::uint8_t, 1>{0x00});
            writeFrame(kSniffer, kSnifferClose);
            close();
            logDamage();
            events().deviceDidStop();
            return;
        }
        int timeout = -1;
        if (!configured_) {
            // Worked out afresh on each round, so messages or signals that interrupt the wait do
            // not extend the deadline. Less than a whole millisecond left rounds down to 0 and
            // counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                logFormat("%s did not report that it is ready within %lld s", qPrintable(name()),
                          static_cast<long long>(readyTimeout_.count() / 1000));
                close();
                events().didTerminateWithError(PallexCaptureDeviceErrorOpenFailed);
                return;
            }
            timeout = static_cast<int>(left.count());
        }
        pollfd fds[2] = {{port_->fileDescriptor(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            logFormat("%s: poll failed: %s", qPrintable(name()), std::strerror(errno));
            close();
            events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
            return;
        }
        if (fds[1].revents != 0) continue;  // the stop check at the top
        bool gone = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if ((fds[0].revents & POLLIN) != 0) {
            // Everything waiting is read before a hang-up is believed: the last frames still count.
            for (;;) {
                // Read until nothing is waiting; a message split between reads is put together by
                // reassembler_.
                const Result<std::size_t> got = port_->readAvailable(buffer);
                if (!got) {
                    logFormat("%s", got.error().message.c_str());
                    gone = true;
                    break;
                }
                if (*got == 0) break;
                for (const RapidConnectFrame& message : reassembler_.feed(std::span(buffer.data(), *got))) {
                    handleMessage(message);
                }
                // Checked after the whole batch has been handled. If the ready report and the
                // switch to short frames come in one read, the switch is already in force and the
                // configuration goes out in short form. configured_ keeps a repeated ready report
                // from configuring twice.
                if (!configured_ && ready_) configure();
            }
        }
        if (gone) {
            logFormat("%s: the serial port %s has gone", qPrintable(name()), qPrintable(path()));
            close();
            logDamage();
            events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
            return;
        }
    }
}

// Sorts by primary byte, then secondary. System messages end inside the switch, and unknown ones
// are ignored without an answer. Replies are written from here, on the read thread.
void PallexCaptureDeviceIEEE80215RapidConnect::handleMessage(const RapidConnectFrame& message) {
    if (message.primary == kSystem) {
        switch (message.secondary) {
            case kReady:
                ready_ = true;
                return;
            case kSwitchToShortFrames: {
                // The mode change and its acknowledgement share one lock, so no other frame can
                // get between them, and the acknowledgement is already in short form. writeLocked
                // is called directly because writeFrame takes writeMutex_ itself.
                std::lock_guard lock(writeMutex_);
                mode_ = ShortFrames;
                writeLocked(RapidConnectFrame::encodeShort(kSystem, kAck, {}));
                return;
            }
            case kPing:
                writeFrame(kSystem, kPingReply);
                return;
            case kSystemEvent:
                writeFrame(kSystem, kAck);
                return;
            default:
                return;
        }
    }
    if ((message.primary == 0x01 || message.primary == kSniffer) && message.secondary == kNotice) {
        writeFrame(kSystem, kAck);
        return;
    }
    if (message.primary == kSniffer && message.secondary == kSnifferCapturedFrame) didCapturePacket(message);
}

// Sends the set-up in order, with the channel before the enable, and does not wait for answers;
// those come through handleMessage. Setting configured_ ends the ready deadline. The channel is
// read here once, so changing it during a run has no effect until the next start.
void PallexCaptureDeviceIEEE80215RapidConnect::configure() {
    configured_ = true;
    events().deviceDidStart();
    writeFrame(kSystem, kStackRequest, std::array<std::uint8_t, 1>{0x00});
    writeFrame(kSniffer, kSnifferOpen);
    writeFrame(kSniffer, kSnifferChannel, std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(channel())});
    writeFrame(kSniffer, kSnifferEnable, std::array<std::uint8_t, 1>{0x01});
}

void PallexCaptureDeviceIEEE80215RapidConnect::didCapturePacket(const RapidConnectFrame& message) {
    // Two bytes the capture does not use, the frame's length N, then the N bytes of the frame.
    const std::vector<std::uint8_t>& payload = message.payload;
    // The size is tested first because size() - 3 would wrap round for a shorter payload. With 10
    // payload bytes, N = 7 fits exactly and N = 8 is counted as malformed; bytes beyond N are
    // ignored.
    if (payload.size() < 3 || payload.size() - 3 < payload[2]) {
        ++malformed_;
        return;
    }
    static const InterfaceName interfaceName(kInterfaceName);
    deliverFrame(std::span(payload).subspan(3, payload[2]), interfaceName, now());
}

// Picks the form from mode_ under the lock, so a frame cannot be encoded in one form while the
// mode changes to the other. Long frames carry a sequence number that goes from 255 back to 0; the
// port is checked first so that a closed port uses up no number.
void PallexCaptureDeviceIEEE80215RapidConnect::writeFrame(std::uint8_t primary, std::uint8_t secondary,
                                                          std::span<const std::uint8_t> payload) {
    std::lock_guard lock(writeMutex_);
    if (mode_ == LongFrames) {
        if (!port_ || !port_->isOpen()) return;
        writeLocked(RapidConnectFrame::encodeLong(primary, secondary, static_cast<std::uint8_t>(seq_ % 256),
                                                  payload));
        ++seq_;
    } else if (mode_ == ShortFrames) {
        writeLocked(RapidConnectFrame::encodeShort(primary, secondary, payload));
    }
}

// Long form whatever mode_ says, drawing on the same sequence numbers as writeFrame.
void PallexCaptureDeviceIEEE80215RapidConnect::writeFrameHA(std::uint8_t primary, std::uint8_t secondary,
                                                            std::span<const std::uint8_t> payload) {
    std::lock_guard lock(writeMutex_);
    if (!port_ || !port_->isOpen()) return;
    writeLocked(
        RapidConnectFrame::encodeLong(primary, secondary, static_cast<std::uint8_t>(seq_ % 256), payload));
    ++seq_;
}

// Short form whatever mode_ says; seq_ is left alone.
void PallexCaptureDeviceIEEE80215RapidConnect::writeFrameSE(std::uint8_t primary, std::uint8_t secondary,
                                                            std::span<const std::uint8_t> payload) {
    std::lock_guard lock(writeMutex_);
    writeLocked(RapidConnectFrame::encodeShort(primary, secondary, payload));
}

// writeMutex_ held.
void PallexCaptureDeviceIEEE80215RapidConnect::writeLocked(const std::vector<std::uint8_t>& bytes) {
    if (!port_ || !port_->isOpen()) return;
    // A write that fails is not reported here: a port that has gone shows on the read side, once.
    if (const Result<void> written = port_->write(bytes); !written) {
        logFormat("%s", written.error().message.c_str());
    }
}

// Takes the lock so that the port is not closed in the middle of a write. The object stays in
// place, closed, and later writes see that and return; startCapture replaces it after joining the
// thread.
void PallexCaptureDeviceIEEE80215RapidConnect::close() {
    std::lock_guard lock(writeMutex_);
    if (port_) port_->close();
}

// One summary line at the end of a run instead of one per damaged message, and none if all three
// counts are zero.
void PallexCaptureDeviceIEEE80215RapidConnect::logDamage() {
    const std::uint64_t skipped = reassembler_.skippedBytes();
    const std::uint64_t bad = reassembler_.badChecksums();
    if (skipped == 0 && bad == 0 && malformed_ == 0) return;
    logFormat("%s: %llu bytes outside frames skipped, %llu frames with a bad checksum, %llu captured-frame "
              "messages shorter than their frame",
              qPrintable(name()), static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(bad),
              static_cast<unsigned long long>(malformed_));
}

}  // namespace pallex
