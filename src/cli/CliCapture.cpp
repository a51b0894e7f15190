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

namespace pallex::cli {
namespace {

struct CaptureOptions {
    QString readPath;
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
    if (options.readPath.isEmpty()) return usageError("a source is needed: --read FILE");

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
    if (!controller.prepareCapture()) {
        std::fprintf(stderr, "Capture cancelled.\n");
        return 1;
    }
    controller.resetCaptureFlags();
    FileReplaySource source(controller, options.readPath);
    controller.setCaptureSource(&source);
    if (const std::optional<Error> error = source.start()) {
        std::fprintf(stderr, "%s\n", error->message.c_str());
        return 1;
    }
    if (options.duration > 0) {
        QTimer::singleShot(static_cast<int>(options.duration * 1000), &controller, [&controller] {
            controller.endCapture();
        });
    }
    QCoreApplication::exec();
    // After-saving commands run on the pool; the run is over when they are.
    QThreadPool::globalInstance()->waitForDone();

    for (const QString& file : controller.deliveredFiles()) std::printf("%s\n", qPrintable(file));
    if (!options.quiet) {
        QString summary = QStringLiteral("%1 frames (%2)").arg(controller.totalFrames()).arg(formatByteCount(controller.totalBytes()));
        summary += controller.droppedSuffix();
        std::fprintf(stderr, "%s\n", qPrintable(summary));
    }
    if (const std::optional<Error> error = source.readError()) {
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
