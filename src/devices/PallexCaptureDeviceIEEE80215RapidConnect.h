// The RapidConnect Zigbee USB stick: a USB-to-serial bridge (10C4:88A4) that speaks a small framed protocol on
// its serial port. A capture opens the port, greets the stick, waits for it to say it is ready, sets the
// channel and turns sniffing on; each sniffed 802.15.4 frame (without FCS) then arrives as one message.
//
// Threads: startCapture and stopCapture on the main thread (the port is opened and the greeting sent there);
// everything after that (reading, reassembling, replies, the ready wait, the configuration, the stop frames
// and closing the port) on the device's read thread "pallex-rapidcon". Frame writes, the framing mode and the
// sequence number are serialised by one mutex, so sequence numbers are never reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/RapidConnectFrame.h"
#include "devices/RapidConnectMessageReassembler.h"
#include "devices/SerialPort.h"
#include "platform/NamedThread.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PallexCaptureDeviceIEEE80215RapidConnect final : public PallexCaptureDeviceIEEE80215 {
public:
    static constexpr std::int64_t kVendorId = 0x10C4;
    static constexpr std::int64_t kProductId = 0x88A4;
    static constexpr std::int64_t kDataLinkType = 230;  // IEEE 802.15.4 without FCS
    static constexpr const char* kInterfaceName = "RapidConnect";
    // A stick that has not said it is ready by then is not going to.
    static constexpr std::chrono::milliseconds kReadyTimeout{10000};

    // path is the serial port (/dev/ttyUSB0, or any tty such as a pty in tests).
    PallexCaptureDeviceIEEE80215RapidConnect(QString name, QString path);
    // Main thread: stops the read thread and waits for it.
    ~PallexCaptureDeviceIEEE80215RapidConnect() override;

    std::vector<std::uint64_t> supportedChannels() const override;
    std::int64_t protocol() const override { return PallexDeviceProtocolZigbee; }
    std::int64_t dataLinkType() const override { return kDataLinkType; }
    void startCapture() override;
    void stopCapture() override;

    // True once the stick has said it is ready; later captures do not wait for it again. Any thread.
    bool ready() const { return ready_.load(); }
    // Tests shorten the wait for the ready message.
    void setReadyTimeout(std::chrono::milliseconds timeout) { readyTimeout_ = timeout; }

private:
    enum Mode : int { LongFrames = 0, ShortFrames = 1 };

    void run(std::stop_token stop);                // read thread
    void handleMessage(const RapidConnectFrame& message);
    void configure();                              // read thread: the stick is ready
    void didCapturePacket(const RapidConnectFrame& message);
    // In the current framing; the two below in a fixed one. Any thread; nothing is sent while the port is
    // closed, and then the sequence number does not advance either.
    void writeFrame(std::uint8_t primary, std::uint8_t secondary, std::span<const std::uint8_t> payload = {});
    void writeFrameHA(std::uint8_t primary, std::uint8_t secondary, std::span<const std::uint8_t> payload = {});
    void writeFrameSE(std::uint8_t primary, std::uint8_t secondary, std::span<const std::uint8_t> payload = {});
    void writeLocked(const std::vector<std::uint8_t>& bytes);
    void close();
    void joinLoop();
    void logDamage();

    std::unique_ptr<SerialPort> port_;  // made on the main thread; used and closed by the read thread
    std::mutex writeMutex_;             // guards the port's writes, mode_, seq_ and closing the port
    int mode_ = LongFrames;
    int seq_ = 0;
    std::atomic<bool> ready_{false};
    bool configured_ = false;  // read thread
    std::uint64_t malformed_ = 0;  // read thread: captured-frame messages shorter than their frame
    RapidConnectMessageReassembler reassembler_;  // read thread
    std::chrono::milliseconds readyTimeout_ = kReadyTimeout;
    UniqueFd wake_;  // eventfd: stopCapture wakes the read thread through it
    std::unique_ptr<NamedThread> loop_;
};

}  // namespace pallex
