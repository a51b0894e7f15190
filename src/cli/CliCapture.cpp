// `pallex-cli capture`: one capture through the controller, with the preferences overridden by the flags for
// this run only. Main thread; the source reads on its own thread.
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "app/FileReplaySource.h"
#include "cli/CliCommands.h"
#include "cli/CliPresenter.h"
#include "cli/CliProgressDisplay.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/SimulatedWiFiClient.h"
#include "wifi/WiFiClient.h"

namespace pallex::cli {
namespace {

struct CaptureOptions {
    QString readPath;
    bool wifi = false;
    QString wifiInterface;  // empty: the default interface
    bool simulate = false;
    QString channel;        // --channel N[/WIDTH]
    QString hop;            // --hop MODE
    QString channels;       // --channels LIST
    bool live = false;
    bool ignoreLimits = false;
    bool quiet = false;
    double duration = 0;
};

int usageError(const QString& message) {
    std::fprintf(stderr, "pallex-cli capture: %s\n", qPrintable(message));
    return 2;
}

// "--limit 100000frames": value and units as the preferences keep them.
std::optional<std::pair<qint64, int>> parseLimit(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\s*(KB|MB|s|min|frames)$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    if (!ok || value <= 0) return std::nullopt;
    static const QStringList units = {"KB", "MB", "s", "min", "frames"};
    return std::pair{value, static_cast<int>(units.indexOf(match.captured(2)))};
}

// "--hop" names for the band commands, in the order of their modes.
const QStringList kHopModes = {"2.4", "5", "2.4+5", "2.4+6", "5+6", "6", "psc", "all"};

// "36" or "36/80": the supported channel with that number (and width in MHz); the lowest band first when a
// number exists in two bands, the widest width when none is given.
std::optional<WiFiChannel> findChannel(const std::vector<WiFiChannel>& supported, const QString& text) {
    const QStringList parts = text.split(QLatin1Char('/'));
    bool ok = false;
    const qint64 number = parts.value(0).toLongLong(&ok);
    if (!ok || parts.size() > 2) return std::nullopt;
    int width = 0;
    if (parts.size() == 2) {
        width = parts[1].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    std::optional<WiFiChannel> found;
    for (const WiFiChannel& channel : supported) {
        if (channel.channelNumber != number) continue;
        const WiFiChannel candidate = channel;
        if (width != 0) {
            const int mhz = 20 << (static_cast<int>(candidate.channelWidth) - 1);
            if (candidate.channelWidth == WiFiWidth::None || mhz != width) continue;
        }
        if (!found || candidate.channelBand < found->channelBand ||
            (candidate.channelBand == found->channelBand && candidate.channelWidth > found->channelWidth)) {
            found = candidate;
        }
    }
    return found;
}

std::optional<std::vector<std::int64_t>> parseChannelList(const QString& text) {
    std::vector<std::int64_t> numbers;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 number = part.trimmed().toLongLong(&ok);
        if (!ok || number <= 0) return std::nullopt;
        numbers.push_back(number);
    }
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

}  // namespace

int runCapture(const QStringList& arguments) {
    Preferences& preferences = Preferences::standard();
    preferences.registerDefaults(
        MachineDefaults{QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), std::nullopt, false});

    CaptureOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (arg == "--read") {
            const auto path = value();
            if (!path) return usageError("--read needs a file");
            options.readPath = *path;
        } else if (arg == "--wifi") {
            options.wifi = true;
            if (i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1String("--"))) {
                options.wifiInterface = arguments[++i];
            }
        } else if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--channel" || arg == "--hop" || arg == "--channels") {
            const auto text = value();
            if (!text) return usageError(arg + " needs a value");
            (arg == "--channel" ? options.channel : arg == "--hop" ? options.hop : options.channels) = *text;
        } else if (arg == "--output") {
            const auto dir = value();
            if (!dir || !QFileInfo(*dir).isDir()) return usageError("--output needs an existing folder");
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QFileInfo(*dir).absoluteFilePath());
        } else if (arg == "--ask") {
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("AskForEachCapture"));
        } else if (arg == "--cloudshark") {
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("CloudShark"));
        } else if (arg == "--packets") {
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("AristaPackets"));
        } else if (arg == "--limit") {
            const auto text = value();
            const auto limit = text ? parseLimit(*text) : std::nullopt;
            if (!limit) return usageError("--limit takes N followed by KB, MB, s, min or frames");
            preferences.setOverride(PreferenceKey::LimitCaptureFile, true);
            preferences.setOverride(PreferenceKey::LimitCaptureFileValue, limit->first);
            preferences.setOverride(PreferenceKey::LimitCaptureFileUnits, limit->second);
        } else if (arg == "--files") {
            const auto text = value();
            bool ok = false;
            const qint64 files = text ? text->toLongLong(&ok) : 0;
            if (!ok || files < 1 || files > 10000) return usageError("--files takes a number from 1 to 10000");
            preferences.setOverride(PreferenceKey::MaxCaptureFiles, files);
        } else if (arg == "--no-rotate") {
            preferences.setOverride(PreferenceKey::RotateCaptureFiles, false);
        } else if (arg == "--pcap") {
            preferences.setOverride(PreferenceKey::LegacyCaptureFileFormat, true);
        } else if (arg == "--slice") {
            preferences.setOverride(PreferenceKey::EnableAdaptivePacketSlicing, true);
        } else if (arg == "--live") {
            options.live = true;
        } else if (arg == "--ignore-limits") {
            options.ignoreLimits = true;
        } else if (arg == "--duration") {
            const auto text = value();
            bool ok = false;
            options.duration = text ? text->toDouble(&ok) : 0;
            if (!ok || options.duration <= 0) return usageError("--duration takes a number of seconds");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (options.readPath.isEmpty() == !options.wifi) return usageError("one source is needed: --read FILE or --wifi");
    const int channelChoices = int(!options.channel.isEmpty()) + int(!options.hop.isEmpty()) +
                               int(!options.channels.isEmpty());
    if (!options.wifi && (channelChoices > 0 || options.simulate)) {
        return usageError("--channel, --hop, --channels and --simulate go with --wifi");
    }
    if (channelChoices > 1) return usageError("choose one of --channel, --hop and --channels");
    if (!options.hop.isEmpty() && !kHopModes.contains(options.hop)) {
        return usageError("--hop takes one of " + kHopModes.join(", "));
    }

    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    CliPresenter presenter(::isatty(STDIN_FILENO) != 0);
    CliProgressDisplay display(terminal && !options.quiet);
    AppDelegate controller(preferences, presenter, display);
    // After-saving actions may open the file in an application; a headless run announces nothing.
    const std::unique_ptr<Workspace> workspace = makeWorkspace();
    controller.setServices({nullptr, workspace.get(), nullptr});
    // Replaying a file never takes the Wi-Fi interface off its network: an upload need not wait for it.
    controller.setReconnectSettle(0);
    // The run is over when the capture is and the upload it started (if any) has finished.
    auto quitWhenDone = [&controller] {
        if (!controller.started() && controller.uploadsInFlight() == 0) QCoreApplication::quit();
    };
    QObject::connect(&controller, &AppDelegate::captureEnded, QCoreApplication::instance(), quitWhenDone,
                     Qt::QueuedConnection);
    QObject::connect(&controller, &AppDelegate::uploadEnded, QCoreApplication::instance(), quitWhenDone,
                     Qt::QueuedConnection);

    controller.checkModifiers(options.live, options.ignoreLimits);
    std::unique_ptr<FileReplaySource> source;
    std::unique_ptr<WiFiClient> wifiClient;
    if (options.wifi) {
        if (options.simulate) {
            Result<std::unique_ptr<SimulatedWiFiClient>> simulated = makeSimulatedWiFiClient({});
            if (!simulated) {
                std::fprintf(stderr, "%s\n", simulated.error().message.c_str());
                return 1;
            }
            wifiClient = std::move(*simulated);
        } else {
            wifiClient = makeWiFiClient();
        }
        WiFiInterface* airport = wifiClient->interface();
        if (airport == nullptr) {
            std::fprintf(stderr, "This computer has no Wi-Fi interface that Pallex can use.\n");
            return 1;
        }
        if (!options.wifiInterface.isEmpty() && options.wifiInterface != airport->interfaceName()) {
            std::fprintf(stderr, "There is no Wi-Fi interface named %s (the Wi-Fi interface is %s).\n",
                         qPrintable(options.wifiInterface), qPrintable(airport->interfaceName()));
            return 1;
        }
        controller.setWiFiInterface(airport);
        if (!options.channel.isEmpty()) {
            const std::optional<WiFiChannel> channel = findChannel(airport->supportedWLANChannels(), options.channel);
            if (!channel) return usageError(options.channel + " is not a channel this interface supports");
            controller.onCaptureOther(*channel);
        } else if (!options.hop.isEmpty()) {
            using Command = void (AppDelegate::*)();
            static constexpr Command commands[] = {
                &AppDelegate::onCaptureAll2GHz,     &AppDelegate::onCaptureAll5GHz,    &AppDelegate::onCaptureAll2GHz5GHz,
                &AppDelegate::onCaptureAll2GHz6GHz, &AppDelegate::onCaptureAll5GHz6GHz, &AppDelegate::onCaptureAll6GHz,
                &AppDelegate::onCaptureAll6GHzPSC,  &AppDelegate::onCaptureAll};
            (controller.*commands[kHopModes.indexOf(options.hop)])();
        } else if (!options.channels.isEmpty()) {
            const auto numbers = parseChannelList(options.channels);
            if (!numbers) return usageError("--channels takes channel numbers separated by commas");
            controller.setCustomChannels(*numbers);
            controller.onCaptureCustom();
        } else {
            controller.onCapture();
        }
        if (!controller.started()) {
            const std::optional<QString> failure = presenter.failure();
            std::fprintf(stderr, "%s\n", failure ? qPrintable(*failure) : "Capture cancelled.");
            return 1;
        }
    } else {
        if (!controller.prepareCapture()) {
            std::fprintf(stderr, "Capture cancelled.\n");
            return 1;
        }
        controller.resetCaptureFlags();
        source = std::make_unique<FileReplaySource>(controller, options.readPath);
        controller.setCaptureSource(source.get());
        if (const std::optional<Error> error = source->start()) {
            std::fprintf(stderr, "%s\n", error->message.c_str());
            return 1;
        }
    }
    if (options.duration > 0) {
        QTimer::singleShot(static_cast<int>(options.duration * 1000), &controller, [&controller] {
            controller.endCapture();
        });
    }
    QCoreApplication::exec();
    controller.waitForWiFiCaptureThread();
    // After-saving commands run on the pool; the run is over when they are.
    QThreadPool::globalInstance()->waitForDone();

    for (const QString& file : controller.deliveredFiles()) std::printf("%s\n", qPrintable(file));
    if (!options.quiet) {
        QString summary = QStringLiteral("%1 frames (%2)").arg(controller.totalFrames()).arg(formatByteCount(controller.totalBytes()));
        summary += controller.droppedSuffix();
        std::fprintf(stderr, "%s\n", qPrintable(summary));
    }
    if (const std::optional<Error> error = source ? source->readError() : std::nullopt) {
        std::fprintf(stderr, "%s\n", error->message.c_str());
        return 1;
    }
    if (const std::optional<QString> failure = presenter.failure()) {
        std::fprintf(stderr, "%s\n", qPrintable(*failure));
        return 1;
    }
    return 0;
}

}  // namespace pallex::cli
