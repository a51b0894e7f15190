// A capture device for tests that behaves like a driver: startCapture returns at once and the start finishes
// on the device's own read thread ("scripted-dev"), which then reads the frames the test plays, polls its
// capturing flag between reads like a USB read loop, and reports a failure once when told. Commands come from
// the test's main thread; events go through the device's event relay like every driver's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "devices/DeviceEventRelay.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "platform/NamedThread.h"

namespace pallex::test {

class ScriptedCaptureDevice final : public PallexCaptureDeviceIEEE80215 {
public:
    static constexpr std::int64_t kZigbeeWithFcs = 195;
    static constexpr std::int64_t kFirstSecond = 1700000000;

    explicit ScriptedCaptureDevice(QString name = QStringLiteral("Scripted Stick"),
                                   std::int64_t linkType = kZigbeeWithFcs)
        : PallexCaptureDeviceIEEE80215(std::move(name), QStringLiteral("0451:16AE"), 0x0451, 0x16AE),
          linkType_(linkType) {}
    ~ScriptedCaptureDevice() override { joinLoop(); }

    std::int64_t dataLinkType() const override { return linkType_; }
    std::vector<std::uint64_t> supportedChannels() const override {
        std::vector<std::uint64_t> channels;
        for (std::uint64_t c = 11; c <= 26; ++c) channels.push_back(c);
        return channels;
    }
    std::int64_t protocol() const override { return PallexDeviceProtocolZigbee; }

    // Main thread.
    void startCapture() override {
        joinLoop();  // the last run's loop has ended by now (or is told to end): a fresh transport per start
        events().beginRun();
        {
            std::lock_guard lock(mutex_);
            ++startCalls_;
            channelAtStart_ = channel();
            capturing_ = true;
            loopEnded_ = false;
            toPlay_ = 0;
            failure_.reset();
        }
        loop_ = std::make_unique<NamedThread>("scripted-dev", [this](std::stop_token) { run(); });
    }
    void stopCapture() override {
        std::lock_guard lock(mutex_);
        capturing_ = false;
        wake_.notify_all();
    }

    // Before startCapture: how the next start goes, and how long it takes.
    void failNextStartWith(std::int64_t code) {
        std::lock_guard lock(mutex_);
        startFailure_ = code;
    }
    void setStartDelay(std::chrono::milliseconds delay) { startDelay_ = delay; }
    // How long the loop takes to notice a stop (a USB read returns at its timeout).
    void setStopLatency(std::chrono::milliseconds latency) { stopLatency_ = latency; }
    // The loop reads this many more frames (any thread).
    void playFrames(int count) {
        std::lock_guard lock(mutex_);
        toPlay_ += count;
        wake_.notify_all();
    }
    // After the frames played so far, the read fails with this code.
    void failWith(std::int64_t code) {
        std::lock_guard lock(mutex_);
        failure_ = code;
        wake_.notify_all();
    }
    // When stopped, the read fails with this code instead of ending cleanly (a transport that errors when it
    // is closed under a read).
    void failOnStopWith(std::int64_t code) {
        std::lock_guard lock(mutex_);
        failOnStop_ = code;
    }
    // After a failure, the device still sends deviceDidStop once stopped, as a tool-driven device does when
    // its tool exits.
    void setStopsAfterFailure(bool stops) { stopsAfterFailure_ = stops; }

    int startCalls() const {
        std::lock_guard lock(mutex_);
        return startCalls_;
    }
    std::uint64_t channelAtStart() const {
        std::lock_guard lock(mutex_);
        return channelAtStart_;
    }
    // Frames the loop has read and handed on, over all runs.
    int framesRead() const {
        std::lock_guard lock(mutex_);
        return framesRead_;
    }
    bool loopEnded() const {
        std::lock_guard lock(mutex_);
        return loopEnded_;
    }

    // Frame i over all runs: an 802.15.4 data frame (sequence number i, broadcast, PAN 0x1a62) whose length
    // varies with i, stamped kFirstSecond + i.
    static std::vector<std::uint8_t> frameBytes(int index) {
        std::vector<std::uint8_t> frame{0x41, 0x88, static_cast<std::uint8_t>(index), 0x62, 0x1a, 0xff, 0xff,
                                        0x00, 0x00};
        for (int i = 0; i < 5 + index % 40; ++i) frame.push_back(static_cast<std::uint8_t>(index + i));
        frame.push_back(0x00);  // FCS
        frame.push_back(0x00);
        return frame;
    }

private:
    void joinLoop() {
        stopCapture();
        loop_.reset();
    }

    // Read thread ("scripted-dev").
    void run() {
        std::this_thread::sleep_for(startDelay_);  // opening the unit takes a moment
        std::unique_lock lock(mutex_);
        if (startFailure_) {
            const std::int64_t code = *std::exchange(startFailure_, std::nullopt);
            lock.unlock();
            events().didTerminateWithError(code);
            lock.lock();
            loopEnded_ = true;
            return;
        }
        lock.unlock();
        events().deviceDidStart();
        lock.lock();
        for (;;) {
            wake_.wait(lock, [this] { return toPlay_ > 0 || failure_ || !capturing_; });
            // Between reads the loop checks its flag: a stop ends it at the next read.
            if (!capturing_) break;
            if (toPlay_ > 0) {
                --toPlay_;
                const int index = framesRead_++;
                lock.unlock();
                const std::vector<std::uint8_t> bytes = frameBytes(index);
                const auto length = static_cast<std::uint32_t>(bytes.size());
                events().didCapturePacket(
                    PallexPacket::initWithHeader({kFirstSecond + index, 0, length, length}, bytes.data(),
                                                 "Scripted", static_cast<std::int32_t>(linkType_)));
                lock.lock();
                continue;
            }
            if (failure_) {
                const std::int64_t code = *failure_;
                lock.unlock();
                events().didTerminateWithError(code);
                lock.lock();
                if (stopsAfterFailure_) {
                    wake_.wait(lock, [this] { return !capturing_; });
                    lock.unlock();
                    events().deviceDidStop();
                    lock.lock();
                }
                loopEnded_ = true;
                return;
            }
        }
        const std::optional<std::int64_t> failOnStop = failOnStop_;
        lock.unlock();
        std::this_thread::sleep_for(stopLatency_);
        if (failOnStop) {
            events().didTerminateWithError(*failOnStop);
        } else {
            events().deviceDidStop();
        }
        lock.lock();
        loopEnded_ = true;
    }

    const std::int64_t linkType_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool capturing_ = false;
    int toPlay_ = 0;
    int framesRead_ = 0;
    int startCalls_ = 0;
    std::uint64_t channelAtStart_ = 0;
    bool loopEnded_ = false;
    std::optional<std::int64_t> failure_;
    std::optional<std::int64_t> startFailure_;
    std::optional<std::int64_t> failOnStop_;
    std::atomic<bool> stopsAfterFailure_{false};
    std::chrono::milliseconds startDelay_{5};
    std::chrono::milliseconds stopLatency_{0};
    std::unique_ptr<NamedThread> loop_;  // main thread
};

}  // namespace pallex::test
