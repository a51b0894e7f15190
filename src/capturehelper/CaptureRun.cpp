// The capture command. Main thread.
#include "capturehelper/CaptureRun.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "capturehelper/ChannelCounter.h"
#include "capturehelper/ChannelHopper.h"
#include "capturehelper/LinkWatch.h"
#include "capturehelper/Nl80211CaptureRadio.h"
#include "capturehelper/PcapngWriter.h"
#include "capturehelper/RadioLock.h"
#include "capturehelper/SimulatedCaptureRadio.h"
#include "platform/UniqueFd.h"
#include "wifi/Nl80211Wiphy.h"
#include "wifi/SimulatedAccessPoint.h"

namespace pallex::capturehelper {
namespace {

using namespace std::chrono_literals;

constexpr int kLinkTypeRadiotap = 127;  // DLT_IEEE802_11_RADIO
constexpr int kBufferBytes = 32 << 20;  // immediate mode gives one ring slot per frame: room for bursts
// In immediate mode libpcap sizes every ring slot of a radiotap interface by the snapshot length: at 65535
// bytes the buffer holds some 500 frames, 5 ms at 100,000 frames/s. No 802.11 frame is longer than 11454
// bytes plus its radiotap header, so libpcap is asked for no more than this; four times the slots.
constexpr int kLargestFrameBytes = 16384;
constexpr int kBusyWaitSteps = 60;  // 50 ms each: how long a capture waits for the previous one to let go

struct PcapCloser {
    void operator()(pcap_t* pcap) const { pcap_close(pcap); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

struct Counters {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t ifdropped = 0;
};

Counters readCounters(pcap_t* pcap) {
    pcap_stat stats{};
    if (pcap_stats(pcap, &stats) != 0) return {};
    return {stats.ps_recv, stats.ps_drop, stats.ps_ifdrop};
}

std::string describe(const WiFiChannel& channel) {
    return std::to_string(channel.channelNumber) + "/" +
           std::to_string(static_cast<int>(channel.channelBand)) + "/" +
           std::to_string(static_cast<int>(channel.channelWidth));
}

bool supports(const std::vector<WiFiChannel>& channels, const WiFiChannel& channel) {
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

// Whether a read failure means the interface went away: libpcap says "The interface disappeared" once it has
// made sure, or passes on ENODEV's text; anything else (ENETDOWN is what an unplugged adapter gives first)
// counts as gone when the interface no longer exists.
bool isInterfaceGone(const std::string& text, const std::string& interface) {
    if (text.find("disappeared") != std::string::npos || text.find("No such device") != std::string::npos)
        return true;
    return if_nametoindex(interface.c_str()) == 0;
}

std::variant<PcapHandle, CaptureFailure> openPcap(const std::string& interface, int snaplen) {
    char errors[PCAP_ERRBUF_SIZE] = {};
    PcapHandle pcap(pcap_create(interface.c_str(), errors));
    if (!pcap) return CaptureFailure::failed("activate", "libpcap cannot open " + interface + ": " + errors);
    // No rfmon: the interface already is a monitor interface (a radiotap TUN device refuses rfmon outright).
    pcap_set_snaplen(pcap.get(), std::min(snaplen, kLargestFrameBytes));
    pcap_set_immediate_mode(pcap.get(), 1);
    pcap_set_buffer_size(pcap.get(), kBufferBytes);
    pcap_set_tstamp_precision(pcap.get(), PCAP_TSTAMP_PRECISION_NANO);
    const int status = pcap_activate(pcap.get());
    if (status < 0) {
        const std::string text = status == PCAP_ERROR ? pcap_geterr(pcap.get()) : pcap_statustostr(status);
        CaptureFailure failure;
        if (status == PCAP_ERROR_PERM_DENIED) {
            failure = {"permission",
                       "Capturing on " + interface + " was refused: " + text +
                           ". pallex-capture needs the CAP_NET_RAW and CAP_NET_ADMIN capabilities.",
                       kExitPermission,
                       {}};
        } else if (status == PCAP_ERROR_RFMON_NOTSUP) {
            failure = CaptureFailure::failed("monitor-refused",
                                             interface + " cannot capture in monitor mode: " + text);
        } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_IFACE_NOT_UP) {
            failure =
                CaptureFailure::failed("interface-gone", "Capturing on " + interface + " failed: " + text);
        } else {
            failure = CaptureFailure::failed("activate", "Capturing on " + interface + " failed: " + text);
        }
        failure.pcapStatus = status;
        return failure;
    }
    if (pcap_set_datalink(pcap.get(), kLinkTypeRadiotap) != 0 ||
        pcap_datalink(pcap.get()) != kLinkTypeRadiotap) {
        return CaptureFailure::failed(
            "monitor-refused", interface + " does not deliver radiotap frames: " + pcap_geterr(pcap.get()));
    }
    if (pcap_setnonblock(pcap.get(), 1, errors) != 0) {
        return CaptureFailure::failed("activate",
                                      "libpcap cannot read " + interface + " without blocking: " + errors);
    }
    return pcap;
}

// Sets the channel and checks it on the capturing interface: five attempts, 0.25 s to settle before each
// check, 0.5 s after a failed one. Every failure is reported; only a channel read back counts.
std::optional<CaptureFailure> tuneVerified(ChannelTuner& tuner, const std::string& captureInterface,
                                           const WiFiChannel& channel, ReportWriter& reports) {
    std::string lastReason;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const Result<void> set = tuner.setChannel(channel);
        if (!set && (set.error().code == ENODEV || set.error().code == ENXIO) &&
            if_nametoindex(captureInterface.c_str()) == 0) {
            return CaptureFailure::failed("interface-gone", set.error().message);  // no retrying what is gone
        }
        if (!set && (set.error().code == EPERM || set.error().code == EACCES)) {
            return CaptureFailure::fromErrno(set.error().code, "channel", set.error().message);
        }
        if (set) {
            std::this_thread::sleep_for(250ms);
            const std::optional<std::string> mismatch = tuner.checkChannel(channel);
            if (!mismatch) {
                reports.write(JsonObject()
                                  .add("event", "tuned")
                                  .addChannel(channel)
                                  .add("frequency", channel.channelFrequency())
                                  .add("attempts", attempt));
                return std::nullopt;
            }
            lastReason = *mismatch;
        } else {
            lastReason = set.error().message;
        }
        reports.write(JsonObject()
                          .add("event", "tune-failed")
                          .add("attempt", attempt)
                          .addChannel(channel)
                          .add("reason", lastReason));
        if (attempt < 5) std::this_thread::sleep_for(500ms);
    }
    return CaptureFailure::failed("channel", "Could not tune to channel " + describe(channel) +
                                                 " after 5 attempts: " + lastReason + ".");
}

// SIGTERM and SIGINT through a descriptor, so the poll loop sees them; blocked before any thread starts so
// every thread inherits the mask.
Result<UniqueFd> terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return Error{EINVAL, "Could not block signals."};
    UniqueFd fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid()) {
        const int code = errno;
        return Error{code, std::string("Could not open a signal descriptor: ") + std::strerror(code) + "."};
    }
    return fd;
}

class Capture {
public:
    Capture(pcap_t* pcap, std::string interface, PcapngWriter& writer, ReportWriter& reports,
            const std::vector<std::uint16_t>& tunedFrequencies)
        : pcap_(pcap),
          interface_(std::move(interface)),
          writer_(writer),
          reports_(reports),
          channels_(tunedFrequencies) {}

    // Drops what libpcap buffered before the capture began and takes the counters from here on.
    void begin() {
        while (pcap_dispatch(
                   pcap_, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr) > 0) {
        }
        baseline_ = readCounters(pcap_);
    }

    // Reads what is there; a failure when reading or writing failed.
    std::optional<CaptureFailure> dispatch() {
        const int read = pcap_dispatch(pcap_, -1, &Capture::onPacket, reinterpret_cast<u_char*>(this));
        if (read == PCAP_ERROR) {
            const std::string text = pcap_geterr(pcap_);
            return CaptureFailure::failed(isInterfaceGone(text, interface_) ? "interface-gone" : "other",
                                          "Reading from " + interface_ + " failed: " + text);
        }
        if (Result<void> flushed = writer_.flush(); !flushed) {
            return CaptureFailure::failed("output", flushed.error().message);
        }
        return std::nullopt;
    }

    // hopper: the final figures of a hopping capture.
    void reportStats(bool final, const ChannelHopper::Summary* hopper = nullptr) {
        const Counters now = readCounters(pcap_);
        // libpcap's counters are 32-bit on Linux and wrap; the difference modulo 2^32 stays right.
        const auto since = [](std::uint64_t value, std::uint64_t base) {
            return (value - base) & 0xFFFFFFFFu;
        };
        JsonObject stats;
        stats.add("event", "stats")
            .add("received", since(now.received, baseline_.received))
            .add("dropped", since(now.dropped, baseline_.dropped))
            .add("ifdropped", since(now.ifdropped, baseline_.ifdropped))
            .add("written", writer_.packetsWritten())
            .add("final", final)
            .addRaw("channels", channels_.json());
        if (hopper != nullptr) {
            stats.add("hops", hopper->hops).add("dwell-mean-us", hopper->dwellMeanMicroseconds);
        }
        reports_.write(stats);
    }

private:
    static void onPacket(u_char* user, const pcap_pkthdr* header, const u_char* data) {
        auto* self = reinterpret_cast<Capture*>(user);
        // Nanosecond precision was asked for; tv_usec then holds nanoseconds.
        const std::uint64_t timestamp = static_cast<std::uint64_t>(header->ts.tv_sec) * 1'000'000'000u +
                                        static_cast<std::uint64_t>(header->ts.tv_usec) * self->tsScale_;
        self->writer_.addPacket(timestamp, data, header->caplen, header->len);
        self->channels_.count(data, header->caplen);
    }

public:
    std::uint64_t tsScale_ = 1;

private:
    pcap_t* pcap_;
    const std::string interface_;
    PcapngWriter& writer_;
    ReportWriter& reports_;
    Counters baseline_;
    ChannelCounter channels_;
};

// Polls libpcap, the interface's removal, standard input (its end means the parent is gone), standard output
// (a reader that went away) and the signals until one of them ends the capture.
std::optional<CaptureFailure> captureLoop(pcap_t* pcap, int signalFd, LinkWatch& link,
                                          const std::string& interface, Capture& capture) {
    bool stdinOpen = true;
    auto nextStats = std::chrono::steady_clock::now() + 1s;
    const int pcapFd = pcap_get_selectable_fd(pcap);
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextStats) {
            capture.reportStats(false);
            nextStats = now + 1s;
        }
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nextStats - now).count() + 1;
        // After ENETDOWN libpcap cannot be woken by its descriptor any more: it asks to be called again soon,
        // to find out whether the interface went away.
        const timeval* required = pcap_get_required_select_timeout(pcap);
        if (required != nullptr) {
            timeout = std::min<long long>(
                timeout, std::max<long long>(1, required->tv_sec * 1000 + required->tv_usec / 1000));
        }
        pollfd fds[] = {{pcapFd, POLLIN, 0},
                        {signalFd, POLLIN, 0},
                        {STDIN_FILENO, static_cast<short>(stdinOpen ? POLLIN : 0), 0},
                        {STDOUT_FILENO, 0, 0},
                        {link.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 5, static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR) {
            return CaptureFailure::failed("other", std::string("poll failed: ") + std::strerror(errno));
        }
        if (ready == 0 && required != nullptr) {
            if (std::optional<CaptureFailure> failed = capture.dispatch()) return failed;
        }
        if (ready <= 0) continue;
        // Before reading: what libpcap still holds is read once more after the loop.
        if ((fds[4].revents & POLLIN) && link.removed()) {
            return CaptureFailure::failed("interface-gone",
                                          interface +
                                              " disappeared during the capture (the adapter was "
                                              "unplugged or its driver removed the interface).");
        }
        if (fds[0].revents != 0) {
            if (std::optional<CaptureFailure> failed = capture.dispatch()) return failed;
        }
        if (fds[3].revents & (POLLERR | POLLHUP)) {
            return CaptureFailure::failed("output",
                                          "The reader of the capture went away (standard output closed).");
        }
        if (fds[1].revents & POLLIN) return std::nullopt;
        if (stdinOpen && (fds[2].revents & (POLLIN | POLLHUP))) {
            char discard[256];
            const ssize_t read = ::read(STDIN_FILENO, discard, sizeof discard);
            if (read == 0 || (read < 0 && errno != EINTR && errno != EAGAIN)) return std::nullopt;
        }
        if (fds[2].revents & POLLNVAL) stdinOpen = false;  // no standard input at all: nothing to watch
    }
}

struct Plan {
    std::vector<WiFiChannel> supported;
    std::string lockKey;
    std::optional<WirelessInterface> wireless;  // none when simulated
};

std::variant<Plan, CaptureFailure> plan(const CaptureCommand& command) {
    Plan plan;
    if (command.simulate) {
        plan.supported = defaultSimulatedAdapterChannels();
        plan.lockKey = command.interfaceName;
    } else {
        auto found = findWirelessInterface(command.interfaceName);
        if (auto* failure = std::get_if<CaptureFailure>(&found)) return *failure;
        plan.wireless = std::get<WirelessInterface>(found);
        Result<std::vector<WiFiChannel>> channels = supportedChannels(plan.wireless->wiphy);
        if (!channels)
            return CaptureFailure::fromErrno(channels.error().code, "other", channels.error().message);
        plan.supported = std::move(*channels);
        plan.lockKey = "phy" + std::to_string(plan.wireless->wiphy);
    }
    return plan;
}

}  // namespace

int runCapture(const CaptureCommand& command, ReportWriter& reports) {
    const auto fail = [&reports](const CaptureFailure& failure) {
        reports.failure(failure);
        return failure.exitCode;
    };

    // Everything is checked before anything is touched.
    auto planned = plan(command);
    if (auto* failure = std::get_if<CaptureFailure>(&planned)) return fail(*failure);
    const Plan& radioPlan = std::get<Plan>(planned);
    if (command.channel && !supports(radioPlan.supported, *command.channel)) {
        // Invalid like any argument, but named as a channel problem: the application says which channel.
        return fail(CaptureFailure{"channel",
                                   command.interfaceName + " does not support channel " + describe(*command.channel) + ".",
                                   kExitInvalid,
                                   {}});
    }
    std::vector<WiFiChannel> hop;
    for (const WiFiChannel& channel : command.hop) {
        if (supports(radioPlan.supported, channel)) {
            hop.push_back(channel);
        } else {
            reports.write(JsonObject()
                              .add("event", "skipped")
                              .addChannel(channel)
                              .add("reason", command.interfaceName + " does not support this channel"));
        }
    }
    if (!command.hop.empty() && hop.empty()) {
        return fail(
            CaptureFailure::invalid(command.interfaceName + " supports none of the channels to hop over."));
    }

    Result<RadioLock> lock = RadioLock::acquire(radioPlan.lockKey);
    // A capture that has just ended holds the lock for the moments it takes to put the radio back (longer when
    // its application was ended at once): a capture started right after waits for that, not for a real rival.
    for (int waited = 0; !lock && lock.error().code == EADDRINUSE && waited < kBusyWaitSteps; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock = RadioLock::acquire(radioPlan.lockKey);
    }
    if (!lock) {
        if (lock.error().code == EADDRINUSE) {
            return fail({"busy", "Another capture is using " + command.interfaceName + ".", kExitBusy, {}});
        }
        return fail(CaptureFailure::failed("other", lock.error().message));
    }
    Result<UniqueFd> signals = terminationSignals();
    if (!signals) return fail(CaptureFailure::failed("other", signals.error().message));

    std::unique_ptr<CaptureRadio> radio;
    SimulatedCaptureRadio* simulated = nullptr;  // radio, when it is the simulated one
    if (command.simulate) {
        // The offered load is heard on the first channel captured.
        const WiFiChannel loadChannel =
            command.channel ? *command.channel : hop.empty() ? WiFiChannel{} : hop.front();
        auto created =
            SimulatedCaptureRadio::create(command.interfaceName, command.simulateLoad, loadChannel);
        if (auto* failure = std::get_if<CaptureFailure>(&created)) return fail(*failure);
        simulated = std::get<0>(created).get();
        radio = std::move(std::get<0>(created));
    } else {
        auto created = Nl80211CaptureRadio::create(*radioPlan.wireless, reports);
        if (auto* failure = std::get_if<CaptureFailure>(&created)) return fail(*failure);
        radio = std::move(std::get<0>(created));
    }

    // Watched from before libpcap opens it, so a removal at any point is seen.
    const int captureIfindex = static_cast<int>(if_nametoindex(radio->captureInterface().c_str()));
    if (captureIfindex == 0) {
        return fail(
            CaptureFailure::failed("interface-gone", radio->captureInterface() + " no longer exists."));
    }
    Result<LinkWatch> link = LinkWatch::open(captureIfindex);
    if (!link) return fail(CaptureFailure::fromErrno(link.error().code, "other", link.error().message));

    auto opened = openPcap(radio->captureInterface(), command.snaplen);
    if (auto* failure = std::get_if<CaptureFailure>(&opened)) return fail(*failure);
    const PcapHandle pcap = std::move(std::get<PcapHandle>(opened));

    std::unique_ptr<ChannelTuner> tuner = radio->newTuner();
    if (command.channel) {
        if (std::optional<CaptureFailure> failed = tuneVerified(*tuner, radio->captureInterface(), *command.channel, reports))
            return fail(*failed);
    } else if (!hop.empty()) {
        hopTo(*tuner, hop.front(), reports);
    }

    PcapngWriter writer(STDOUT_FILENO, command.interfaceName, kLinkTypeRadiotap,
                        static_cast<std::uint32_t>(command.snaplen));
    std::vector<std::uint16_t> tunedFrequencies;
    for (const WiFiChannel& channel : command.channel ? std::vector<WiFiChannel>{*command.channel} : hop)
        tunedFrequencies.push_back(static_cast<std::uint16_t>(channel.channelFrequency()));
    Capture capture(pcap.get(), radio->captureInterface(), writer, reports, tunedFrequencies);
    capture.tsScale_ = pcap_get_tstamp_precision(pcap.get()) == PCAP_TSTAMP_PRECISION_NANO ? 1 : 1000;
    capture.begin();
    const std::uint64_t sentBefore = simulated ? simulated->framesSent() : 0;
    if (Result<void> header = writer.writeHeader(); !header) {
        return fail(CaptureFailure::failed("output", header.error().message));
    }
    reports.write(JsonObject()
                      .add("event", "capturing")
                      .add("interface", command.interfaceName)
                      .add("capture-interface", radio->captureInterface())
                      .add("linktype", kLinkTypeRadiotap)
                      .add("hopping", !hop.empty()));
    std::unique_ptr<ChannelHopper> hopper;
    if (hop.size() >= 2) {
        hopper = std::make_unique<ChannelHopper>(
            radio->newTuner(), hop, std::chrono::milliseconds(command.dwellMilliseconds), reports);
    }

    std::optional<CaptureFailure> failed =
        captureLoop(pcap.get(), signals->get(), *link, radio->captureInterface(), capture);
    std::optional<ChannelHopper::Summary> hops;
    if (hopper) {
        hopper->stop();
        hops = hopper->summary();
        hopper.reset();
    }
    // The radio delivers each frame to the capture as it writes it: everything sent until now is either read
    // by the last dispatch or counted as dropped.
    const std::uint64_t sent = simulated ? simulated->framesSent() - sentBefore : 0;
    if (!failed || failed->kind != "output") {
        if (std::optional<CaptureFailure> last = capture.dispatch(); last && !failed) failed = last;
    }
    if (simulated) reports.write(JsonObject().add("event", "simulated-radio").add("sent", sent));
    capture.reportStats(true, hops ? &*hops : nullptr);
    if (failed) return fail(*failed);
    return 0;
}

}  // namespace pallex::capturehelper
