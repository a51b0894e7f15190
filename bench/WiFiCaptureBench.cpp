// pallex-bench-wifi: how fast the built-in Wi-Fi capture takes frames from the simulated radio into pcapng
// without loss (immediate mode, libpcap's drop counters), and how closely the hopper keeps its dwell time.
// Needs root (the radio is a TUN device). Main thread drives the controller; the radio, the capture and the
// hopper run on their own threads.
//
//   pallex-bench-wifi [--seconds S] [--rates 20000,50000,...] [--hops N] [--dwell MS] OUTDIR
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/AppDelegate.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex::bench {
namespace {

// Forwards to the simulated interface and notes when each channel change was asked for (hopper thread).
class TimedInterface final : public WiFiInterface {
public:
    explicit TimedInterface(WiFiInterface& inner) : inner_(inner) {}
    QString interfaceName() const override { return inner_.interfaceName(); }
    std::optional<WiFiChannel> wlanChannel() const override { return inner_.wlanChannel(); }
    std::vector<WiFiChannel> supportedWLANChannels() const override { return inner_.supportedWLANChannels(); }
    Result<void> setWLANChannel(const WiFiChannel& channel) override {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(std::chrono::steady_clock::now());
        }
        return inner_.setWLANChannel(channel);
    }
    WiFiDisconnection disassociate() override { return inner_.disassociate(); }
    Result<void> reconnect(const WiFiDisconnection& left) override { return inner_.reconnect(left); }
    bool canReconnect() const override { return inner_.canReconnect(); }
    bool isAssociated() const override { return inner_.isAssociated(); }
    bool powerOn() const override { return inner_.powerOn(); }
    std::optional<QString> ssid() const override { return inner_.ssid(); }
    WiFiInterfaceMode interfaceMode() const override { return inner_.interfaceMode(); }
    bool isMonitorInterface() const override { return inner_.isMonitorInterface(); }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    WiFiInterface& inner_;
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

struct NullPresenter final : Presenter {
    AlertAnswer runModal(const Alert&) override { return {}; }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)>) override {
        std::fprintf(stderr, "alert: %s %s\n", qPrintable(alert.messageText), qPrintable(alert.informativeText));
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }
};

bool runCapture(AppDelegate& controller, const std::function<void()>& command, double seconds) {
    QSignalSpy ended(&controller, &AppDelegate::captureEnded);
    controller.checkModifiers(false, false);
    command();
    if (!controller.started()) return false;
    QTest::qWait(static_cast<int>(seconds * 1000));
    controller.endCapture();
    const bool done = QTest::qWaitFor([&] { return ended.count() > 0; }, 60000);
    controller.waitForWiFiCaptureThread();
    return done;
}

int run(int argc, char** argv) {
    double seconds = 3;
    QList<int> rates = {10000, 25000, 50000, 100000};
    int hops = 200;
    int dwellMs = 100;
    QString outDir;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            seconds = args[++i].toDouble();
        } else if (args[i] == "--rates" && i + 1 < args.size()) {
            rates.clear();
            for (const QString& r : args[++i].split(',')) rates << r.toInt();
        } else if (args[i] == "--hops" && i + 1 < args.size()) {
            hops = args[++i].toInt();
        } else if (args[i] == "--dwell" && i + 1 < args.size()) {
            dwellMs = args[++i].toInt();
        } else {
            outDir = args[i];
        }
    }
    (void)argc;
    (void)argv;
    if (outDir.isEmpty() || !QDir(outDir).exists()) {
        std::fprintf(stderr, "usage: pallex-bench-wifi [--seconds S] [--rates R,...] [--hops N] [--dwell MS] OUTDIR\n");
        return 2;
    }

    Preferences& preferences = Preferences::standard();
    preferences.registerDefaults(MachineDefaults{outDir, std::nullopt, false});
    preferences.setOverride(PreferenceKey::CaptureFilesLocation, outDir);
    preferences.setOverride(PreferenceKey::ShowDisconnectAlert, false);
    preferences.setOverride(PreferenceKey::FirstTimeCapture, false);
    preferences.setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
    NullPresenter presenter;
    CaptureDisplay display;

    std::printf("Throughput: simulated radio -> libpcap (immediate mode) -> pcapng, %.1f s per rate\n", seconds);
    std::printf("%10s %12s %12s %12s %10s %10s\n", "rate/s", "sent", "written", "written/s", "drop", "ifdrop");
    for (const int rate : rates) {
        SimulatedRadioConfig config;
        config.interfaceName = QStringLiteral("pbench%1").arg(::getpid() % 100000);
        config.associatedAccessPoint = std::nullopt;
        SimulatedAccessPoint busy;
        busy.ssid = "Busy";
        busy.bssid = {0x02, 0, 0, 0, 0, 1};
        busy.channel = {6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz};
        busy.dataFramesPerSecond = rate;
        busy.dataFrameBodyLength = 200;
        config.accessPoints = {busy};
        auto client = makeSimulatedWiFiClient(config);
        if (!client) {
            std::fprintf(stderr, "%s\n", client.error().message.c_str());
            return 1;
        }
        AppDelegate controller(preferences, presenter, display);
        controller.setWiFiInterface((*client)->interface());
        const std::uint64_t before = 0;
        if (!runCapture(controller, [&] { controller.onCaptureOther(busy.channel); }, seconds)) return 1;
        const std::uint64_t sent = before;
        const WiFiCaptureSource::Statistics stats = controller.lastCaptureStatistics();
        std::printf("%10d %12llu %12llu %12.0f %10llu %10llu\n", rate, static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(controller.totalFrames()),
                    static_cast<double>(controller.totalFrames()) / seconds,
                    static_cast<unsigned long long>(stats.dropped),
                    static_cast<unsigned long long>(stats.droppedByInterface));
        for (const QString& name : QDir(outDir).entryList({"pallex_*"}, QDir::Files)) QFile::remove(QDir(outDir).filePath(name));
    }

    // Dwell accuracy: the time between successive channel changes against the configured dwell.
    SimulatedRadioConfig config;
    config.interfaceName = QStringLiteral("pbenchh%1").arg(::getpid() % 100000);
    config.associatedAccessPoint = std::nullopt;
    auto client = makeSimulatedWiFiClient(config);
    if (!client) return 1;
    TimedInterface timed(*(*client)->interface());
    AppDelegate controller(preferences, presenter, display);
    controller.setWiFiInterface(&timed);
    preferences.setOverride(PreferenceKey::DwellTime, dwellMs);
    controller.setCustomChannels({1, 6, 11});
    const double expected = std::max(0.1, dwellMs / 1000.0);
    if (!runCapture(controller, [&] { controller.onCaptureCustom(); }, expected * (hops + 1.5))) return 1;
    const auto times = timed.times();
    double sum = 0, worst = 0;
    int n = 0;
    for (std::size_t i = 1; i < times.size() && n < hops; ++i, ++n) {
        const double interval = std::chrono::duration<double>(times[i] - times[i - 1]).count();
        sum += interval - expected;
        worst = std::max(worst, std::abs(interval - expected));
    }
    std::printf("\nHopper: %d hops at %d ms dwell: mean deviation %+.3f ms, worst %.3f ms\n", n, dwellMs,
                n ? sum / n * 1000 : 0.0, worst * 1000);
    for (const QString& name : QDir(outDir).entryList({"pallex_*"}, QDir::Files)) QFile::remove(QDir(outDir).filePath(name));
    return 0;
}

}  // namespace
}  // namespace pallex::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return pallex::bench::run(argc, argv);
}
