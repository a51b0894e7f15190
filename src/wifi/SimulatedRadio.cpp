// The simulated radio: TUN set-up on the creating thread, frame generation on the "sim-radio" thread, tuning
// from any thread.
#include "wifi/SimulatedRadio.h"

// In this order: linux/if_tun.h relies on the two before it.
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "platform/Log.h"
#include "wifi/NetworkInterfaceName.h"
#include "wifi/SimulatedFrames.h"

namespace pallex {
namespace {

using Clock = std::chrono::steady_clock;

// A radio does not queue what it missed: when the generator falls further behind than this (a busy machine,
// a stopped debugger), it drops the backlog instead of sending it in one burst.
constexpr auto kMaxLag = std::chrono::milliseconds(50);

Error systemError(int code, const std::string& what, const std::string& interfaceName) {
    std::string message = what + " for the simulated Wi-Fi radio " + interfaceName +
                          " failed: " + std::strerror(code) + ".";
    if (code == EPERM || code == EACCES) {
        message += " Creating a network device needs root or the CAP_NET_ADMIN capability.";
    }
    return Error{code, std::move(message)};
}

Result<void> validateInterfaceName(const std::string& name) {
    if (isValidInterfaceName(name)) return {};
    return Error{EINVAL, "\"" + name + "\" cannot name a network interface: it needs 1 to 15 bytes without "
                                        "spaces, '/' or ':'."};
}

Result<void> validateAccessPoint(const SimulatedAccessPoint& ap) {
    if (ap.ssid.size() > 32) {
        return Error{EINVAL, "The SSID \"" + ap.ssid + "\" is longer than 32 bytes."};
    }
    if (ap.beaconIntervalTU <= 0 || ap.dataFramesPerSecond < 0.0 || ap.dataFrameBodyLength < 16 ||
        ap.dataFrameBodyLength > 2304) {
        return Error{EINVAL, "The simulated access point \"" + ap.ssid +
                                 "\" needs a positive beacon interval, a data rate of 0 or more and a data "
                                 "frame body of 16 to 2304 bytes."};
    }
    return {};
}

Result<UniqueFd> openRadiotapTun(const std::string& interfaceName) {
    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) return systemError(errno, "Opening /dev/net/tun", interfaceName);

    ifreq request{};
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    // With IFF_NO_PI the kernel refuses radiotap writes (EINVAL): every frame goes behind a struct tun_pi.
    request.ifr_flags = IFF_TUN;
    if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) return systemError(errno, "TUNSETIFF", interfaceName);
    // The link type can only change while the interface is down (EBUSY when up).
    if (::ioctl(tun.get(), TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) < 0) {
        return systemError(errno, "TUNSETLINK", interfaceName);
    }

    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.valid()) return systemError(errno, "Opening a control socket", interfaceName);
    ifreq flags{};
    std::memcpy(flags.ifr_name, request.ifr_name, sizeof flags.ifr_name);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &flags) < 0) {
        return systemError(errno, "Reading the interface flags", interfaceName);
    }
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &flags) < 0) {
        return systemError(errno, "Bringing the interface up", interfaceName);
    }
    return tun;
}

// What the generator keeps per access point across retunes: a real access point's sequence numbers and
// timer run on whether we listen or not.
struct AccessPointState {
    std::uint16_t sequenceNumber = 0;
    std::uint64_t packetNumber = 1;
    std::uint64_t tsfOffset = 0;
    MacAddress station{};
    bool heard = false;
    Clock::time_point nextBeacon;
    Clock::time_point nextData;
};

}  // namespace

Result<std::unique_ptr<SimulatedRadio>> SimulatedRadio::create(
    const std::string& interfaceName, std::vector<SimulatedAccessPoint> accessPoints) {
    if (Result<void> valid = validateInterfaceName(interfaceName); !valid) return valid.error();
    for (const SimulatedAccessPoint& ap : accessPoints) {
        if (Result<void> valid = validateAccessPoint(ap); !valid) return valid.error();
    }
    Result<UniqueFd> tun = openRadiotapTun(interfaceName);
    if (!tun) return tun.error();
    return std::unique_ptr<SimulatedRadio>(
        new SimulatedRadio(interfaceName, std::move(*tun), std::move(accessPoints)));
}

SimulatedRadio::SimulatedRadio(std::string interfaceName, UniqueFd tun,
                               std::vector<SimulatedAccessPoint> accessPoints)
    : interfaceName_(std::move(interfaceName)),
      tun_(std::move(tun)),
      accessPoints_(std::move(accessPoints)),
      generator_("sim-radio", [this](const std::stop_token& stop) { run(stop); }) {}

SimulatedRadio::~SimulatedRadio() {
    generator_.requestStop();
    generator_.join();
}

void SimulatedRadio::tune(std::optional<WiFiChannel> channel) {
    std::unique_lock lock(mutex_);
    channel_ = channel;
    const std::uint64_t generation = ++tuneGeneration_;
    wake_.notify_all();
    // The generator may be writing a batch for the former channel; wait until it has moved on, so the caller
    // can rely on "retuned" meaning "nothing more from the old channel". The bound only matters if the
    // generator is stuck in the kernel, which a real driver would report as a timeout too.
    tuned_.wait_for(lock, std::chrono::seconds(2),
                    [&] { return !generatorRunning_ || generatorGeneration_ >= generation; });
}

std::optional<WiFiChannel> SimulatedRadio::tunedChannel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

void SimulatedRadio::writeFrame(const std::vector<std::uint8_t>& frame) {
    if (::write(tun_.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
        framesWritten_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int error = errno;
    if (writeErrors_.fetch_add(1, std::memory_order_relaxed) == 0) {
        logFormat("Simulated Wi-Fi radio %s: writing a frame failed: %s", interfaceName_.c_str(),
                  std::strerror(error));
    }
}

void SimulatedRadio::run(const std::stop_token& stop) {
    std::mt19937_64 random(std::random_device{}());
    const Clock::time_point start = Clock::now();
    const std::uint64_t receiverTsfOffset = random() % 1'000'000'000ull;

    std::vector<AccessPointState> states(accessPoints_.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        states[i].sequenceNumber = static_cast<std::uint16_t>(random() & 0x0FFF);
        states[i].tsfOffset = random() % 100'000'000'000ull;
        // The one station each access point talks to: a locally administered address derived from it.
        states[i].station = accessPoints_[i].bssid;
        states[i].station[0] = 0x02;
        states[i].station[5] = static_cast<std::uint8_t>(states[i].station[5] ^ 0x80);
    }

    std::optional<WiFiChannel> channel;
    std::uint64_t generation = 0;
    std::optional<Clock::time_point> wakeAt;
    std::vector<std::uint8_t> frame;
    frame.reserve(4096);
    {
        std::lock_guard lock(mutex_);
        generatorRunning_ = true;
    }

    while (true) {
        {
            std::unique_lock lock(mutex_);
            const auto retuned = [&] { return tuneGeneration_ != generation; };
            if (wakeAt) {
                wake_.wait_until(lock, stop, *wakeAt, retuned);
            } else {
                wake_.wait(lock, stop, retuned);
            }
            if (stop.stop_requested()) {
                generatorRunning_ = false;
                tuned_.notify_all();
                return;
            }
            if (retuned()) {
                generation = tuneGeneration_;
                channel = channel_;
                const Clock::time_point now = Clock::now();
                for (std::size_t i = 0; i < states.size(); ++i) {
                    const WiFiChannel& apChannel = accessPoints_[i].channel;
                    AccessPointState& state = states[i];
                    state.heard = channel && apChannel.channelNumber == channel->channelNumber &&
                                  apChannel.channelBand == channel->channelBand;
                    // Each access point is somewhere in its beacon period when we start listening.
                    const auto beaconPeriod =
                        std::chrono::microseconds(accessPoints_[i].beaconIntervalTU * 1024);
                    state.nextBeacon =
                        now + std::chrono::microseconds(static_cast<std::int64_t>(
                                  random() % static_cast<std::uint64_t>(beaconPeriod.count())));
                    state.nextData = now;
                }
                generatorGeneration_ = generation;
                tuned_.notify_all();
            }
        }

        wakeAt.reset();
        if (!channel) continue;
        const simulated::Reception base{0, channel->channelFrequency(), channel->channelBand, 0};
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < states.size(); ++i) {
            AccessPointState& state = states[i];
            if (!state.heard) continue;
            const SimulatedAccessPoint& ap = accessPoints_[i];
            const auto reception = [&](Clock::time_point at) {
                simulated::Reception r = base;
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
                r.tsft = receiverTsfOffset + static_cast<std::uint64_t>(elapsed);
                r.signalDbm = ap.signalDbm + static_cast<int>(random() % 7) - 3;
                return r;
            };

            const auto beaconPeriod = std::chrono::microseconds(ap.beaconIntervalTU * 1024);
            if (now - state.nextBeacon > kMaxLag) state.nextBeacon = now;
            while (state.nextBeacon <= now) {
                const simulated::Reception r = reception(state.nextBeacon);
                frame.assign(4, 0);  // struct tun_pi: no flags, no protocol
                simulated::appendBeacon(frame, r, ap, state.sequenceNumber++, r.tsft + state.tsfOffset);
                writeFrame(frame);
                state.nextBeacon += beaconPeriod;
            }
            Clock::time_point next = state.nextBeacon;

            if (ap.dataFramesPerSecond > 0.0) {
                const auto dataPeriod = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(1.0 / ap.dataFramesPerSecond));
                if (now - state.nextData > kMaxLag) state.nextData = now;
                while (state.nextData <= now) {
                    frame.assign(4, 0);
                    simulated::appendQosData(frame, reception(state.nextData), ap, state.station,
                                             state.sequenceNumber++, state.packetNumber++);
                    writeFrame(frame);
                    state.nextData += std::max(dataPeriod, Clock::duration(1));
                }
                next = std::min(next, state.nextData);
            }
            wakeAt = wakeAt ? std::min(*wakeAt, next) : next;
        }
    }
}

}  // namespace pallex
