// A simulated Wi-Fi receiver: a TUN device whose link type is radiotap, fed by a generator thread with the
// beacons and data frames of the access points on the channel it is tuned to, as a monitor-mode adapter
// delivers them. libpcap captures from it like from real hardware (link-layer type 127).
// Threads: every public operation may be called from any thread; the frames are written on the radio's own
// generator thread ("sim-radio").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"
#include "wifi/SimulatedAccessPoint.h"
#include "wifi/WiFiChannel.h"

namespace pallex {

class SimulatedRadio {
public:
    // Creates the TUN device interfaceName (at most 15 bytes), sets its link type to radiotap and brings it
    // up. Needs CAP_NET_ADMIN; the error then says so. The radio starts untuned (it hears nothing).
    static Result<std::unique_ptr<SimulatedRadio>> create(const std::string& interfaceName,
                                                          std::vector<SimulatedAccessPoint> accessPoints);
    // Stops the generator and closes the device: the interface disappears and open captures on it fail.
    ~SimulatedRadio();
    SimulatedRadio(const SimulatedRadio&) = delete;
    SimulatedRadio& operator=(const SimulatedRadio&) = delete;

    const std::string& interfaceName() const { return interfaceName_; }
    const std::vector<SimulatedAccessPoint>& accessPoints() const { return accessPoints_; }

    // Tunes the receiver to a channel (access points whose primary channel has this number and band are
    // heard) or to none (nothing is heard). Returns once the generator has switched: every frame written
    // after this call returns belongs to the new channel.
    void tune(std::optional<WiFiChannel> channel);
    std::optional<WiFiChannel> tunedChannel() const;

    // Frames written to the device since creation, and writes the kernel refused.
    std::uint64_t framesWritten() const { return framesWritten_.load(std::memory_order_relaxed); }
    std::uint64_t writeErrors() const { return writeErrors_.load(std::memory_order_relaxed); }

private:
    SimulatedRadio(std::string interfaceName, UniqueFd tun, std::vector<SimulatedAccessPoint> accessPoints);
    void run(const std::stop_token& stop);  // generator thread
    void writeFrame(const std::vector<std::uint8_t>& frame);

    const std::string interfaceName_;
    const UniqueFd tun_;
    const std::vector<SimulatedAccessPoint> accessPoints_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;       // generator: a new channel, or stop
    std::condition_variable tuned_;          // tune(): the generator took the new channel
    std::optional<WiFiChannel> channel_;     // guarded by mutex_
    std::uint64_t tuneGeneration_ = 0;       // guarded by mutex_
    std::uint64_t generatorGeneration_ = 0;  // guarded by mutex_: the channel the generator works on
    bool generatorRunning_ = false;          // guarded by mutex_

    std::atomic<std::uint64_t> framesWritten_{0};
    std::atomic<std::uint64_t> writeErrors_{0};

    NamedThread generator_;  // last: started after everything it uses, stopped before anything goes
};

}  // namespace pallex
