// The WiFi Coconut (148F:5370, many Wi-Fi radios on one USB unit): Pallex does not drive its radios; it runs the
// unit's own command-line tool, which writes a classic pcap stream to its standard output, and reads that.
//
// Threads: startCapture, stopCapture and the destructor on the main thread (the tool is started there; posix_spawn
// returns at once); the stream is read on the reader thread "pallex-coconut", which also ends the run: it
// terminates the tool (SIGTERM, SIGKILL after 2 s), reaps it and reports the close. The main thread never waits
// for the tool, except when a new start or the destructor joins the previous run's reader.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/PallexCaptureDevice.h"

namespace pallex {

class Preferences;
class SensorStreamReader;

class PallexCaptureDeviceWiFiCoconut final : public PallexCaptureDevice {
public:
    static constexpr std::int64_t kDataLinkType = 127;  // IEEE 802.11 with radiotap
    static constexpr const char* kInterfaceName = "WiFiCoconut";

    // The program and its arguments (after argv[0]).
    struct Invocation {
        std::string program;
        std::vector<std::string> arguments;
        friend bool operator==(const Invocation&, const Invocation&) = default;
    };

    // Which tool runs for channel (0: every channel, the tool's own choice; 1 to 14: that channel), and how.
    // directories are searched as the standard places are: the tool of the channel's row in the first, and
    // wifi_coconut in the last as the fallback. None when neither exists. Pure but for exists; any thread.
    static std::optional<Invocation> toolInvocation(std::uint64_t channel, const std::vector<QString>& directories,
                                                    const std::function<bool(const QString&)>& exists);
    // The directories of the WiFiCoconutToolDirectory preference, else /usr/local/bin and /usr/bin.
    static std::vector<QString> toolDirectories(const Preferences& preferences);

    // preferences says where the tool is; it must outlive the device.
    PallexCaptureDeviceWiFiCoconut(QString name, QString path, Preferences& preferences);
    // Main thread: stops a capture and waits until its tool has been reaped.
    ~PallexCaptureDeviceWiFiCoconut() override;

    // Channels 1 to 14 (2.4 GHz); a new list on every call.
    std::vector<std::uint64_t> supportedChannels() const;
    std::int64_t dataLinkType() const override { return kDataLinkType; }
    void startCapture() override;
    void stopCapture() override;

    // Main thread, set before startCapture: 0 = every channel.
    std::uint64_t channel() const { return channel_; }
    void setChannel(std::uint64_t channel) { channel_ = channel; }

private:
    struct Run;
    void joinRun();

    Preferences& preferences_;
    std::uint64_t channel_ = 0;
    std::shared_ptr<Run> run_;                   // the current (or last) run: its tool and its stop flag
    std::unique_ptr<SensorStreamReader> reader_;  // main thread; joined before it goes
};

}  // namespace pallex
