// The WiFi Coconut's driver: main thread for start and stop, the reader thread "pallex-coconut" for the stream and
// the end of each run (see the header).
#include "devices/PallexCaptureDeviceWiFiCoconut.h"

#include <fcntl.h>
#include <signal.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "devices/CaptureDeviceError.h"
#include "devices/DeviceEventRelay.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/ProcessPipe.h"
#include "platform/SpawnedProcess.h"
#include "sensors/SensorStreamReader.h"

namespace pallex {

// What the reader thread's handlers share with stopCapture: the tool, and whether the run is still wanted.
struct PallexCaptureDeviceWiFiCoconut::Run {
    std::unique_ptr<SpawnedProcess> tool;
    std::atomic<bool> capturing{false};
};

std::optional<PallexCaptureDeviceWiFiCoconut::Invocation> PallexCaptureDeviceWiFiCoconut::toolInvocation(
    std::uint64_t channel, const std::vector<QString>& directories,
    const std::function<bool(const QString&)>& exists) {
    if (directories.empty()) return std::nullopt;
    // Every channel: the capture tool itself. One channel: its single-channel tool, which the fallback's
    // capture tool stands in for with the same arguments.
    const QString firstTool = channel == 0 ? QStringLiteral("wifi_coconut") : QStringLiteral("wifi_coconut_capture");
    std::vector<std::string> arguments;
    if (channel == 0) {
        arguments = {"--no-display", "--quiet", "--pcap=-"};
    } else {
        arguments = {"--channel=" + std::to_string(channel), "--no-display", "--quiet", "-"};
    }
    const QString first = directories.front() + QLatin1Char('/') + firstTool;
    if (exists(first)) return Invocation{first.toStdString(), arguments};
    const QString fallback = directories.back() + QStringLiteral("/wifi_coconut");
    if (exists(fallback)) return Invocation{fallback.toStdString(), arguments};
    return std::nullopt;
}

std::vector<QString> PallexCaptureDeviceWiFiCoconut::toolDirectories(const Preferences& preferences) {
    const QString chosen = preferences.stringForKey(PreferenceKey::WiFiCoconutToolDirectory);
    if (!chosen.isEmpty()) return {chosen};
    return {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
}

PallexCaptureDeviceWiFiCoconut::PallexCaptureDeviceWiFiCoconut(QString name, QString path, Preferences& preferences)
    : PallexCaptureDevice(std::move(name), std::move(path)), preferences_(preferences) {}

PallexCaptureDeviceWiFiCoconut::~PallexCaptureDeviceWiFiCoconut() {
    stopCapture();
    joinRun();
}

std::vector<std::uint64_t> PallexCaptureDeviceWiFiCoconut::supportedChannels() const {
    std::vector<std::uint64_t> channels;
    for (std::uint64_t c = 1; c <= 14; ++c) channels.push_back(c);
    return channels;
}

void PallexCaptureDeviceWiFiCoconut::joinRun() {
    // The reader's end handler has reaped the tool by the time the join returns.
    reader_.reset();
    run_.reset();
}

void PallexCaptureDeviceWiFiCoconut::startCapture() {
    stopCapture();
    joinRun();
    events().beginRun();

    const std::optional<Invocation> invocation = toolInvocation(
        channel_, toolDirectories(preferences_), [](const QString& file) { return QFileInfo(file).isFile(); });
    if (!invocation) {
        logFormat("%s: the wifi_coconut tool is not installed", qPrintable(name()));
        events().didTerminateWithError(PallexCaptureDeviceErrorToolsMissing);
        return;
    }
    Result<ProcessPipe> pipe = ProcessPipe::create();
    const UniqueFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!pipe || !nullDevice.valid()) {
        logFormat("%s: %s", qPrintable(name()),
                  pipe ? "/dev/null cannot be opened" : pipe.error().message.c_str());
        events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
        return;
    }
    SpawnedProcess::Launch launch;
    launch.program = invocation->program;
    launch.arguments = invocation->arguments;
    launch.standardInput = nullDevice.get();
    launch.standardOutput = pipe->writeEnd();
    launch.standardError = nullDevice.get();  // the tool's chatter is not ours to show
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    // Our copy of the writing end must go, or the stream would never end when the tool does.
    pipe->closeWriteEnd();
    if (!spawned) {
        logFormat("%s: %s", qPrintable(name()), spawned.error().message.c_str());
        events().didTerminateWithError(PallexCaptureDeviceErrorToolsMissing);
        return;
    }
    auto run = std::make_shared<Run>();
    run->tool = std::move(*spawned);
    run->capturing = true;
    run_ = run;
    logFormat("%s: started %s (pid %d)", qPrintable(name()), launch.program.c_str(), static_cast<int>(run->tool->pid()));

    SensorStreamReader::Handlers handlers;
    handlers.opened = [this](int linkType) {
        if (linkType != kDataLinkType) {
            logFormat("%s: the tool writes link type %d; its frames keep it", qPrintable(name()), linkType);
        }
        events().deviceDidStart();
    };
    handlers.packets = [this](std::vector<PallexPacket::Ptr>& packets) {
        for (PallexPacket::Ptr& packet : packets) events().didCapturePacket(std::move(packet));
    };
    handlers.ended = [this, run](std::optional<Error> error) {
        // Still wanted: the tool ended the stream by itself (it exited, or wrote something that is no capture).
        if (run->capturing.exchange(false)) {
            logFormat("%s: %s", qPrintable(name()),
                      error ? error->message.c_str() : "the tool ended its capture stream");
            events().didTerminateWithError(PallexCaptureDeviceErrorReadFailed);
        }
        if (!run->tool->waitForExit(std::chrono::milliseconds::zero())) {
            run->tool->terminate(SpawnedProcess::kTerminationGracePeriod);
        }
        const ProcessTermination end = run->tool->reap();
        logFormat("%s: the tool (pid %d) ended: %s %d", qPrintable(name()), static_cast<int>(run->tool->pid()),
                  end.signaled ? "signal" : "status", end.status);
        // After a failure the relay has closed the run already and keeps this from ending it twice.
        events().deviceDidStop();
    };
    reader_ = std::make_unique<SensorStreamReader>("pallex-coconut", InterfaceName(kInterfaceName));
    reader_->start(UniqueFd(pipe->releaseReadEnd()), std::move(handlers));
}

void PallexCaptureDeviceWiFiCoconut::stopCapture() {
    if (!run_ || !run_->capturing.exchange(false)) return;
    // The reader stops at once, even when the tool has gone quiet; its end handler then ends the tool.
    if (reader_) reader_->interrupt();
}

}  // namespace pallex
