// `pallex-cli capture`: one capture through the controller, with the preferences overridden by the flags for
// this run only. Main thread; the source reads on its own thread.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <limits>

#include "app/AppDelegate.h"
#include "app/CaptureCacheRecovery.h"
#include "app/CaptureFileNaming.h"
#include "app/FileReplaySource.h"
#include "cli/CliCommands.h"
#include "cli/CliDevices.h"
#include "cli/CliKorvidPrompter.h"
#include "cli/CliPresenter.h"
#include "cli/CliProgressDisplay.h"
#include "cli/CliSensorSelection.h"
#include "cli/TerminationSignals.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/PallexCaptureDeviceManager.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/MultiSensorConfiguration.h"
#include "sensors/PallexSensors.h"
#include "wifi/SimulatedWiFiClient.h"
#include "wifi/WiFiClient.h"

namespace pallex::cli {
namespace {

// The flags that runCapture still needs after its parsing loop; those for limits, file count,
// rotation, format, slicing and destination go to the preferences as overrides instead. An empty
// string or list means the flag was not given, which is what the checks after the loop test.
struct CaptureOptions {
    QString readPath;
    bool wifi = false;
    QString wifiInterface;  // empty: the default interface
    bool simulate = false;
    QString device;         // --device NAME|KEY|PATH
    QString channel;        // --channel N[/WIDTH]
    QString hop;            // --hop MODE
    QString channels;       // --channels LIST
    bool live = false;
    bool ignoreLimits = false;
    bool quiet = false;
    // In seconds; 0 means no --duration was given, since parseDuration accepts nothing below
    // 0.001, and then no timer is set.
    double duration = 0;
    QString outputFolder;  // created once every flag has been checked
    QString sensor;         // --sensor NAME
    QStringList sensors;    // --sensors NAME[:IF]@CH/WIDTH, repeated
    QString width;          // --width W (with --sensor)
    QString user;           // --user USER
    bool passwordStdin = false;
    bool trustHostKey = false;
};

// A QTimer counts int milliseconds; the controller's own timers stop there too.
constexpr double kMaxSeconds = std::numeric_limits<int>::max() / 1000;

// The return value is the exit status for a bad command line, so callers write `return
// usageError(...)`. Failures of the capture itself return 1.
int usageError(const QString& message) {
    std::fprintf(stderr, "pallex-cli capture: %s\n", qPrintable(message));
    return 2;
}

// The largest --limit per unit, in the order of LimitCaptureFileUnits: sizes up to a petabyte (the controller
// multiplies them out to bytes in 64 bits), times up to what a timer can count.
const QStringList kLimitUnits = {"KB", "MB", "s", "min", "frames"};
// Indexed with the position of the unit in kLimitUnits, so both lists must keep the same order.
// kMaxSeconds is 2147483 (2147483647 / 1000 in whole numbers), which makes the largest times
// 2147483 s and 35791 min.
constexpr qint64 kLimitMaximum[] = {1'000'000'000'000, 1'000'000'000, static_cast<qint64>(kMaxSeconds),
                                    static_cast<qint64>(kMaxSeconds) / 60, 1'000'000'000'000'000};

// "--limit 100000frames": value and units as the preferences keep them, or why not.
Result<std::pair<qint64, int>> parseLimit(const QString& text) {
    // Anchored at both ends, so a sign, a fraction or trailing text fails to match; spaces between
    // number and unit are allowed when they are in the same argument, as in "5 MB".
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\s*(KB|MB|s|min|frames)$"));
    const Error format{EINVAL, "--limit takes N followed by KB, MB, s, min or frames"};
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return format;
    // The pattern admits just the units in the list, so the index is in range here. The same index
    // is what ends up in LimitCaptureFileUnits.
    const int units = static_cast<int>(kLimitUnits.indexOf(match.captured(2)));
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    // Zero is refused as a format error. The pattern has already ensured digits, so a failed
    // conversion can mean only a number too big for 64 bits, and the next test reports it as too
    // large, like "2147484s", which is one second over its maximum.
    if (ok && value <= 0) return format;
    if (!ok || value > kLimitMaximum[units]) {
        return Error{ERANGE, QStringLiteral("--limit %1 is too large: at most %2%3")
                                 .arg(text)
                                 .arg(kLimitMaximum[units])
                                 .arg(kLimitUnits[units])
                                 .toStdString()};
    }
    return std::pair{value, units};
}

// "--duration 2.5": seconds, at least a millisecond and at most what a timer counts.
std::optional<double> parseDuration(const std::optional<QString>& text) {
    // An absent value leaves `ok` false, so it is refused in the same way as text that is no
    // number.
    bool ok = false;
    const double seconds = text ? text->toDouble(&ok) : 0;
    if (!ok || !std::isfinite(seconds) || seconds < 0.001 || seconds > kMaxSeconds) return std::nullopt;
    return seconds;
}

// mkdir -p: every missing folder on the way is created, private to the user (0700).
Result<void> createFolder(const QString& path) {
    // Made absolute and cleaned of "." and ".." first, so that the loop can build each prefix from
    // the root: "out/a" in /home/u tries /home, /home/u, /home/u/out and /home/u/out/a. For the
    // root itself there are no components and the result is success.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString partial;
    for (const QString& component : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        partial += QLatin1Char('/') + component;
        const QByteArray native = QFile::encodeName(partial);
        // Tries to create without looking first, so there is no gap between a test and the
        // creation in which another process could make the folder. For parents that exist, EEXIST
        // is the normal answer and is sorted out below.
        if (::mkdir(native.constData(), 0700) == 0) continue;
        // Saved at once, because the string work that follows may change errno.
        const int code = errno;
        // The error names the folder as the user typed it when the last component failed, and
        // otherwise the parent that stood in the way.
        const QString shown = partial == absolute ? path : partial;
        struct stat info {};
        if (code != EEXIST) {
            return Error{code, QStringLiteral("cannot create the folder %1: %2")
                                   .arg(shown, QString::fromLocal8Bit(std::strerror(code)))
                                   .toStdString()};
        }
        // EEXIST tells only that the name is taken. stat follows symbolic links, so a link to a
        // folder is accepted, while a plain file or a dangling link ends in ENOTDIR.
        if (::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return Error{ENOTDIR, QStringLiteral("cannot use %1 as the output folder: %2")
                                  .arg(shown, QString::fromLocal8Bit(std::strerror(ENOTDIR)))
                                  .toStdString()};
    }
    return {};
}

// "--hop" names for the band commands, in the order of their modes.
const QStringList kHopModes = {"2.4", "5", "2.4+5", "2.4+6", "5+6", "6", "psc", "all"};

// "36" or "36/80": the supported channel with that number (and width in MHz); the lowest band first when a
// number exists in two bands, the widest width when none is given.
std::optional<WiFiChannel> findChannel(const std::vector<WiFiChannel>& supported, const QString& text) {
    // "36" gives one part and "36/80" two; a third part, or a part that is no number (as in
    // "36/"), makes the whole text invalid. The caller gets the same nullopt for bad text as for
    // an unsupported channel.
    const QStringList parts = text.split(QLatin1Char('/'));
    bool ok = false;
    const qint64 number = parts.value(0).toLongLong(&ok);
    if (!ok || parts.size() > 2) return std::nullopt;
    // 0 stands for "no width asked" and turns off the width filter in the loop.
    int width = 0;
    if (parts.size() == 2) {
        width = parts[1].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    std::optional<WiFiChannel> found;
    for (const WiFiChannel& channel : supported) {
        if (channel.channelNumber != number) continue;
        const WiFiChannel candidate = channel;
        // The width enumerator is turned into MHz by doubling from 20: a value of 1 gives 20, 2
        // gives 40, 3 gives 80. This depends on the numeric order of WiFiWidth.
        if (width != 0) {
            const int mhz = 20 << (static_cast<int>(candidate.channelWidth) - 1);
            if (candidate.channelWidth == WiFiWidth::None || mhz != width) continue;
        }
        // Keeps the best match so far, whatever order the list is in: a lower band wins, and
        // within one band a greater width. With 36 offered at 20, 40 and 80 MHz, "36" ends at 80.
        // Both comparisons rely on the order of the enumerators.
        if (!found || candidate.channelBand < found->channelBand ||
            (candidate.channelBand == found->channelBand && candidate.channelWidth > found->channelWidth)) {
            found = candidate;
        }
    }
    return found;
}

// Turns "1, 6,11" into 1, 6 and 11, in the order given and with duplicates kept. One bad or
// non-positive entry refuses the whole list. Whether the interface supports the channels is not
// checked here.
std::optional<std::vector<std::int64_t>> parseChannelList(const QString& text) {
    std::vector<std::int64_t> numbers;
    // Empty parts are skipped, so "1,,6," reads as 1 and 6; a text of commas alone leaves no
    // numbers and is refused after the loop.
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 number = part.trimmed().toLongLong(&ok);
        if (!ok || number <= 0) return std::nullopt;
        numbers.push_back(number);
    }
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

// Captures that runs before this one could not deliver: said once at the start, the run goes on.
void reportAbandonedCaptures() {
    const Result<QString> cache = captureTemporaryDirectory();
    if (!cache) return;  // the capture reports it when it needs the folder
    // Everything found goes to standard error, because standard output is kept for the paths of
    // this run's own files. A failed scan is printed and the caller carries on.
    const Result<CaptureCacheRecovery::Outcome> outcome = CaptureCacheRecovery(*cache).scan();
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
        return;
    }
    for (const QString& path : outcome->recovered) {
        std::fprintf(stderr, "Recovered capture from an earlier run: %s\n", qPrintable(path));
    }
    for (const QString& path : outcome->removed) {
        std::fprintf(stderr, "Removed a capture left by an earlier run more than a week ago: %s\n",
                     qPrintable(path));
    }
    for (const Error& error : outcome->errors) std::fprintf(stderr, "%s\n", error.message.c_str());
}

}  // namespace

// Parses the flags, checks them against each other, builds the controller, starts the one chosen
// source and runs the event loop until capture and uploads are over. It then waits for the capture
// threads and prints the results. Returns 0 on success or help, 1 when the capture failed or was
// cancelled, and 2 for a usage error.
int runCapture(const QStringList& arguments) {
    // The whole list is searched before any flag is parsed, so a request for help wins over errors
    // elsewhere on the line and nothing has been changed yet.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    Preferences& preferences = Preferences::standard();
    preferences.registerDefaults(
        MachineDefaults{QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), std::nullopt, false});

    CaptureOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Takes the next argument and moves `i` onto it, so the loop's own ++i then steps past it.
        // It accepts anything, even text that looks like a flag. `arg` stays bound to the flag
        // itself, so messages built after the call still name the flag.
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
            // The interface name is optional here, so the next argument is taken only when it does
            // not start with "--": "--wifi wlan0" names one, "--wifi --simulate" leaves the
            // default.
            if (i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1String("--"))) {
                options.wifiInterface = arguments[++i];
            }
        } else if (arg == "--interface") {
            const auto name = value();
            if (!name || name->isEmpty()) return usageError("--interface needs an interface name");
            // Writes the same field as the name after --wifi, so the later of the two counts. It
            // is also used with --sensor, for the interface on the sensor.
            options.wifiInterface = *name;
        } else if (arg == "--device") {
            const auto name = value();
            if (!name || name->isEmpty()) return usageError("--device needs a device name, key or serial port");
            options.device = *name;
        } else if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--channel" || arg == "--hop" || arg == "--channels") {
            // An empty value passes here but then counts as the flag not being given, as the later
            // checks go by isEmpty().
            const auto text = value();
            if (!text) return usageError(arg + " needs a value");
            (arg == "--channel" ? options.channel : arg == "--hop" ? options.hop : options.channels) = *text;
        } else if (arg == "--output") {
            const auto dir = value();
            if (!dir || dir->isEmpty()) return usageError("--output needs a folder");
            options.outputFolder = *dir;
            // The preference gets the absolute path, while the option keeps the user's spelling
            // for error messages. --output, --ask, --cloudshark and --packets all set this one
            // preference, so the last of them decides where files go.
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QFileInfo(*dir).absoluteFilePath());
        } else if (arg == "--ask") {
            // Without a terminal nobody can answer, and the capture would be saved nowhere.
            if (::isatty(STDIN_FILENO) == 0) return usageError("--ask needs a terminal to ask where to save");
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("AskForEachCapture"));
        } else if (arg == "--cloudshark") {
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("CloudShark"));
        } else if (arg == "--packets") {
            preferences.setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("AristaPackets"));
        } else if (arg == "--limit") {
            const auto text = value();
            const Result<std::pair<qint64, int>> limit =
                text ? parseLimit(*text)
                     : Error{EINVAL, "--limit takes N followed by KB, MB, s, min or frames"};
            if (!limit) return usageError(QString::fromStdString(limit.error().message));
            // The three settings belong together: "500MB" switches the limit on and stores 500
            // with unit index 1.
            preferences.setOverride(PreferenceKey::LimitCaptureFile, true);
            preferences.setOverride(PreferenceKey::LimitCaptureFileValue, limit->first);
            preferences.setOverride(PreferenceKey::LimitCaptureFileUnits, limit->second);
        } else if (arg == "--files") {
            const auto text = value();
            bool ok = false;
            const qint64 files = text ? text->toLongLong(&ok) : 0;
            // An absent value leaves `ok` false and gets the same message as one out of range.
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
            // The optional is handed on unopened: parseDuration treats an absent value like a bad
            // one, so one message serves both.
            const std::optional<double> seconds = parseDuration(value());
            if (!seconds) {
                return usageError(QStringLiteral("--duration takes a number of seconds from 0.001 to %1")
                                      .arg(static_cast<qint64>(kMaxSeconds)));
            }
            options.duration = *seconds;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--sensor") {
            const auto name = value();
            if (!name || name->isEmpty()) return usageError("--sensor needs a sensor's name");
            options.sensor = *name;
        } else if (arg == "--sensors") {
            const auto source = value();
            if (!source || source->isEmpty()) return usageError("--sensors needs NAME[:IF]@CH[/WIDTH]");
            // Collected rather than replaced, since each --sensors adds one source; the order
            // given is kept up to the controller.
            options.sensors << *source;
        } else if (arg == "--width") {
            const auto width = value();
            if (!width || width->isEmpty()) return usageError("--width needs a width in MHz");
            options.width = *width;
        } else if (arg == "--user") {
            const auto user = value();
            if (!user || user->isEmpty()) return usageError("--user needs a user name");
            options.user = *user;
        } else if (arg == "--password-stdin") {
            options.passwordStdin = true;
        } else if (arg == "--yes-trust-host-key") {
            options.trustHostKey = true;
        } else {
            return usageError("unknown option " + arg);
        }
    }
    const bool remote = !options.sensor.isEmpty() || !options.sensors.isEmpty();
    const bool withDevice = !options.device.isEmpty();
    // Each kind of source counts once, so several --sensors still make one choice. --simulate and
    // --interface are no sources of their own, and an empty --read path counts as none.
    const int sourceChoices = int(!options.readPath.isEmpty()) + int(options.wifi) + int(withDevice) +
                              int(!options.sensor.isEmpty()) + int(!options.sensors.isEmpty());
    if (sourceChoices != 1) {
        return usageError(
            "one source is needed: --read FILE, --wifi, --device NAME, --sensor NAME or --sensors NAME@CH ...");
    }
    // The login flags are refused for local sources rather than ignored, so a user learns that
    // they had no effect.
    if (!remote && (!options.user.isEmpty() || options.passwordStdin || options.trustHostKey)) {
        return usageError("--user, --password-stdin and --yes-trust-host-key go with --sensor or --sensors");
    }
    if (!options.sensors.isEmpty() && (!options.channel.isEmpty() || !options.wifiInterface.isEmpty())) {
        return usageError("with --sensors, each source names its interface and channel: NAME[:IF]@CH[/WIDTH]");
    }
    if (!options.width.isEmpty() && options.sensor.isEmpty()) return usageError("--width goes with --sensor");
    if (!options.sensor.isEmpty() && (!options.hop.isEmpty() || !options.channels.isEmpty() || options.simulate)) {
        return usageError("--hop, --channels and --simulate go with --wifi");
    }
    // Used twice: any choice at all is refused with --read, and more than one is refused for every
    // source further down.
    const int channelChoices = int(!options.channel.isEmpty()) + int(!options.hop.isEmpty()) +
                               int(!options.channels.isEmpty());
    if (withDevice && (!options.hop.isEmpty() || !options.channels.isEmpty() || options.simulate ||
                       !options.wifiInterface.isEmpty())) {
        return usageError("--device takes --channel only");
    }
    // Stays empty when --channel is not given. For an IEEE 802.15.4 device the default is then
    // filled in from its own list; a device of another kind gets the empty value.
    std::optional<std::uint64_t> deviceChannel;
    if (withDevice && !options.channel.isEmpty()) {
        bool ok = false;
        const uint number = options.channel.toUInt(&ok);
        if (!ok) return usageError("--channel with --device takes a channel number");
        deviceChannel = number;
    }
    // One source is certain by now, so this condition singles out --read: a replayed file has no
    // radio to tune or simulate.
    if (!options.wifi && !withDevice && !remote &&
        (channelChoices > 0 || options.simulate || !options.wifiInterface.isEmpty())) {
        return usageError("--channel, --hop, --channels, --interface and --simulate go with --wifi");
    }
    // The sensor's choices are checked before anything runs.
    std::optional<SensorCaptureOptions> sensorOptions;
    // Set only for --sensor. Its presence later decides between the single-sensor start and the
    // start with several sources.
    std::optional<QVariantMap> sensorRecord;
    QVariantList sensorEntries;
    if (!options.sensor.isEmpty()) {
        const Result<QVariantMap> found = findSensor(PallexSensors::sharedInstance(), options.sensor);
        if (!found) return usageError(QString::fromStdString(found.error().message));
        sensorRecord = sensorLoggingInAs(*found, options.user);
        // Without --channel the sensor captures on channel 1. The result is kept and given to the
        // controller when it asks, so a bad channel or width ends the run here with status 2.
        const Result<SensorCaptureOptions> chosen = sensorCaptureOptions(
            options.channel.isEmpty() ? QStringLiteral("1") : options.channel, options.width, options.wifiInterface);
        if (!chosen) return usageError(QString::fromStdString(chosen.error().message));
        sensorOptions = *chosen;
    }
    for (const QString& text : options.sensors) {
        const Result<QVariantMap> entry = multiSourceEntry(PallexSensors::sharedInstance(), text);
        if (!entry) return usageError(QString::fromStdString(entry.error().message));
        QVariantMap source = *entry;
        // Replaces the sensor record inside the entry with the one for the --user login; the other
        // keys of the entry stay as they were parsed.
        source.insert(QStringLiteral("sensor"),
                      sensorLoggingInAs(source.value(QStringLiteral("sensor")).toMap(), options.user));
        sensorEntries << source;
    }
    // As the panel does: one source per sensor interface, whatever names the sensor goes by.
    if (const QString problem = MultiSensorConfiguration::problemWith(sensorEntries); !problem.isEmpty())
        return usageError(problem);
    // Held as an optional so that an empty line, which is an empty password, differs from no
    // password given.
    std::optional<QString> password;
    if (options.passwordStdin) {
        std::string line;
        // Reads one line, without its line end. Only end of input or a read error is refused.
        if (!std::getline(std::cin, line)) return usageError("--password-stdin found nothing on standard input");
        password = QString::fromStdString(line);
    }
    if (channelChoices > 1) return usageError("choose one of --channel, --hop and --channels");
    // The name must be in the list because its index later picks from a table of commands; indexOf
    // would give -1 for an unknown one.
    if (!options.hop.isEmpty() && !kHopModes.contains(options.hop)) {
        return usageError("--hop takes one of " + kHopModes.join(", "));
    }
    // Comes after the flag checks above, so a command line they refuse leaves no new folder
    // behind.
    if (!options.outputFolder.isEmpty()) {
        if (const Result<void> created = createFolder(options.outputFolder); !created) {
            return usageError(QString::fromStdString(created.error().message));
        }
    }
    reportAbandonedCaptures();

    // Each stream is tested by itself: progress needs a terminal on standard error, while the
    // presenter is told about standard input. Redirecting one does not change the other.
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
        // Runs after either signal, because either can come last: an upload may outlast the
        // capture, and an upload may end while the capture is still going. Quitting on one
        // condition alone would cut the other short.
        if (!controller.started() && controller.uploadsInFlight() == 0) QCoreApplication::quit();
    };
    // Queued, so the check runs from the event loop after the emitting code has returned. It also
    // covers a capture that ends before exec(): quit() has no effect without a running loop, but
    // the queued call waits until there is one.
    QObject::connect(&controller, &AppDelegate::captureEnded, QCoreApplication::instance(), quitWhenDone,
                     Qt::QueuedConnection);
    QObject::connect(&controller, &AppDelegate::uploadEnded, QCoreApplication::instance(), quitWhenDone,
                     Qt::QueuedConnection);

    // The first Ctrl-C (or SIGTERM) stops and delivers as Stop does; a second one ends at once.
    Result<std::unique_ptr<TerminationSignals>> termination = TerminationSignals::install(
        {[&controller] { controller.onStopCapture(); },
         [&controller, &display](int signalNumber) {
             // stopImmediately() comes first, as it yields the paths to report; the progress line
             // is then cleared so that the messages do not run into it.
             const QStringList left = controller.stopImmediately();
             display.hideProgress();
             for (const QString& path : left) {
                 std::fprintf(stderr, "Capture stopped at once; the frames written so far are in %s\n",
                              qPrintable(path));
             }
             if (left.isEmpty()) std::fputs("Capture stopped at once; no frames had been written.\n", stderr);
             // Needed because _Exit does not flush the stdio buffers. The exit status follows the
             // shell convention: 130 for SIGINT (2) and 143 for SIGTERM (15).
             std::fflush(nullptr);
             // The source, the queue and the delivery are abandoned mid-way: nothing may run their teardown.
             std::_Exit(128 + signalNumber);
         }});
    // Not fatal: the capture runs on without the two-step stop, and `termination` is tested again
    // before the handlers are restored.
    if (!termination) std::fprintf(stderr, "%s\n", termination.error().message.c_str());

    controller.checkModifiers(options.live, options.ignoreLimits);
    // Declared outside the branches because the controller is given raw pointers to the replay
    // source and the Wi-Fi client; both must live through the event loop and the waits after it.
    std::unique_ptr<FileReplaySource> source;
    std::unique_ptr<WiFiClient> wifiClient;
    std::shared_ptr<CliKorvidPrompter> prompter;
    CaptureDeviceChoice deviceChoice;
    if (withDevice) {
        Result<CaptureDeviceChoice> chosen = chooseCaptureDevice(options.device);
        if (!chosen) {
            std::fprintf(stderr, "%s\n", chosen.error().message.c_str());
            return 1;
        }
        deviceChoice = std::move(*chosen);
        const std::shared_ptr<PallexCaptureDevice>& device = deviceChoice.device;
        // Only this kind of device has its channel checked against a list. For any other, the
        // number goes to the controller as given.
        if (const auto* ieee80215 = dynamic_cast<const PallexCaptureDeviceIEEE80215*>(device.get())) {
            const std::vector<std::uint64_t> channels = ieee80215->supportedChannels();
            if (!deviceChannel) {
                // The first supported channel is the default, so the list must hold at least one
                // entry.
                deviceChannel = channels.front();
                if (!options.quiet) {
                    std::fprintf(stderr, "Capturing on channel %llu (another with --channel)\n",
                                 static_cast<unsigned long long>(*deviceChannel));
                }
            }
            // Membership in the list decides; the first and last entries serve just for the
            // wording of the message, which reads as a range if the list is in ascending order.
            if (std::find(channels.begin(), channels.end(), *deviceChannel) == channels.end()) {
                return usageError(QStringLiteral("%1 captures on channels %2 to %3")
                                      .arg(device->name())
                                      .arg(channels.front())
                                      .arg(channels.back()));
            }
        }
        controller.onOtherDeviceCapture(device, deviceChannel);
        // The command returns no result, so started() tells whether it worked. The presenter holds
        // the reason if one was shown; without one the start was cancelled. The Wi-Fi and sensor
        // branches end with the same test.
        if (!controller.started()) {
            const std::optional<QString> failure = presenter.failure();
            std::fprintf(stderr, "%s\n", failure ? qPrintable(*failure) : "Capture cancelled.");
            return 1;
        }
    } else if (options.wifi) {
        if (options.simulate) {
            // --interface names the simulated adapter (its radio's network device): two simulated captures
            // at once need two names.
            SimulatedRadioConfig config;
            // Without --interface the default name in the config stays.
            if (!options.wifiInterface.isEmpty()) config.interfaceName = options.wifiInterface;
            Result<std::unique_ptr<SimulatedWiFiClient>> simulated = makeSimulatedWiFiClient(config);
            if (!simulated) {
                std::fprintf(stderr, "%s\n", simulated.error().message.c_str());
                return 1;
            }
            wifiClient = std::move(*simulated);
        } else {
            wifiClient = makeWiFiClient();
        }
        const std::vector<WiFiInterface*> adapters = wifiClient->interfaces();
        if (adapters.empty()) {
            std::fprintf(stderr, "This computer has no Wi-Fi interface that Pallex can use.\n");
            return 1;
        }
        if (!options.wifiInterface.isEmpty()) {
            // The names are gathered for both the test and the message, so a misspelt interface is
            // answered with those that exist, before any preference is overridden.
            QStringList names;
            for (WiFiInterface* adapter : adapters) names << adapter->interfaceName();
            if (!names.contains(options.wifiInterface)) {
                std::fprintf(stderr, "There is no Wi-Fi interface named %s (there is %s).\n",
                             qPrintable(options.wifiInterface), qPrintable(names.join(QStringLiteral(", "))));
                return 1;
            }
            // This run's choice only: the application's stays as it is.
            preferences.setOverride(PreferenceKey::WiFiInterfaceName, options.wifiInterface);
        }
        // Comes after the override above, so this run's interface name is already in the
        // preferences when the controller is asked for its adapter.
        controller.setWiFiClient(wifiClient.get());
        WiFiInterface* airport = controller.airport();
        if (!options.channel.isEmpty()) {
            // Checked only now because the supported channels come from the adapter. It is still
            // reported as a usage error, with status 2.
            const std::optional<WiFiChannel> channel = findChannel(airport->supportedWLANChannels(), options.channel);
            if (!channel) return usageError(options.channel + " is not a channel this interface supports");
            controller.onCaptureOther(*channel);
        } else if (!options.hop.isEmpty()) {
            using Command = void (AppDelegate::*)();
            // Must list the commands in the order of kHopModes, whose index selects the entry:
            // "2.4+6" is index 3 and calls onCaptureAll2GHz6GHz, "psc" is index 6 and calls
            // onCaptureAll6GHzPSC. A new mode has to go into both lists at the same position.
            static constexpr Command commands[] = {
                &AppDelegate::onCaptureAll2GHz,     &AppDelegate::onCaptureAll5GHz,    &AppDelegate::onCaptureAll2GHz5GHz,
                &AppDelegate::onCaptureAll2GHz6GHz, &AppDelegate::onCaptureAll5GHz6GHz, &AppDelegate::onCaptureAll6GHz,
                &AppDelegate::onCaptureAll6GHzPSC,  &AppDelegate::onCaptureAll};
            (controller.*commands[kHopModes.indexOf(options.hop)])();
        } else if (!options.channels.isEmpty()) {
            const auto numbers = parseChannelList(options.channels);
            if (!numbers) return usageError("--channels takes channel numbers separated by commas");
            // Must come before onCaptureCustom(), which takes no arguments and so cannot be told
            // the channels itself.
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
    } else if (remote) {
        // The last value is false with --password-stdin even at a terminal, since standard input
        // has already been used for the password.
        prompter = std::make_shared<CliKorvidPrompter>(CliKorvidPrompter::Options{
            options.user, password, options.trustHostKey, ::isatty(STDIN_FILENO) != 0 && !options.passwordStdin});
        // Installed before any sensor capture is started, so questions raised during the start
        // reach this prompter. The local pointer is kept to ask it for a failure at the end.
        KorvidPrompter::setShared(prompter);
        if (sensorRecord) {
            // A WLAN Pi is offered its factory login first, unless this run brings its own.
            if (password) {
                // Depends on the password: --user alone leaves both preferences untouched, and a
                // password without --user goes with the name "wlanpi".
                preferences.setOverride(PreferenceKey::WlanPiDefaultUsername,
                                        options.user.isEmpty() ? QStringLiteral("wlanpi") : options.user);
                preferences.setOverride(PreferenceKey::WlanPiDefaultPassword, *password);
            }
            // Answers with the options checked earlier, whatever the controller passes in. They
            // are captured by copy, so the function does not depend on the local variable.
            controller.setSensorOptionsChooser(
                [chosen = *sensorOptions](const QVariantMap&, bool, const std::optional<SensorCaptureOptions>&) {
                    return std::optional(chosen);
                });
            // The modifiers were taken from the flags above (the Option key's "forget the kept login" has no flag).
            if (controller.prepareCapture() && controller.checkFirstTimeCapture())
                controller.startCaptureWithSensor(*sensorRecord);
        } else if (controller.prepareCapture() && controller.checkFirstTimeCapture()) {
            // Reached only when both checks agree. If either refuses, nothing is started and the
            // started() test below turns that into status 1.
            controller.startMultiSourceCaptureWithEntries(sensorEntries);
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
        // Made with the controller and then registered with it before start(), so the controller
        // knows its source by the time reading begins.
        source = std::make_unique<FileReplaySource>(controller, options.readPath);
        controller.setCaptureSource(source.get());
        // The optional holds an error, so a value means failure; empty means the replay is under
        // way.
        if (const std::optional<Error> error = source->start()) {
            std::fprintf(stderr, "%s\n", error->message.c_str());
            return 1;
        }
    }
    if (options.duration > 0) {
        // Counts from here, once the source has been started, not from the first frame: 2.5
        // becomes 2500 ms. Ending the capture leads to captureEnded, and that to quitWhenDone.
        // With the controller as context, the timer cannot fire on a destroyed controller.
        QTimer::singleShot(static_cast<int>(options.duration * 1000), &controller, [&controller] {
            controller.endCapture();
        });
    }
    // Blocks until quitWhenDone finds the capture ended and no upload in flight.
    QCoreApplication::exec();
    // Past the event loop nothing reads the signals: from here a Ctrl-C ends the process the ordinary way.
    if (termination) (*termination)->restoreDefaults();
    // The three waits are made whatever the source was, and before the totals, statistics and
    // errors below are read, so those are final.
    controller.waitForWiFiCaptureThread();
    controller.waitForSensorCaptureEnd();
    controller.waitForDeviceCaptureEnd();
    // What the capture helper's end said (an adapter that went away) may have been posted after the capture
    // had already ended the event loop: it counts all the same.
    QCoreApplication::sendPostedEvents();
    // After-saving commands run on the pool; the run is over when they are.
    QThreadPool::globalInstance()->waitForDone();

    // The one result on standard output, a path per line, so a script can read it. --quiet drops
    // the summary but not these lines.
    for (const QString& file : controller.deliveredFiles()) std::printf("%s\n", qPrintable(file));
    if (!options.quiet) {
        QString summary = QStringLiteral("%1 frames (%2)").arg(controller.totalFrames()).arg(formatByteCount(controller.totalBytes()));
        summary += controller.droppedSuffix();
        // Frames the kernel could not buffer for the capture helper never reached the controller: counted here.
        if (options.wifi) {
            // Adds the two drop counts into one figure; it is separate from the controller's own
            // droppedSuffix() and left out when zero.
            const WiFiCaptureSource::Statistics kernel = controller.lastCaptureStatistics();
            if (const std::uint64_t missed = kernel.dropped + kernel.droppedByInterface; missed > 0) {
                summary += QStringLiteral(", %1 dropped by the kernel").arg(missed);
            }
            if (!kernel.channels.empty()) {
                summary +=
                    QStringLiteral("\nFrames per channel: ") + describeChannelFrameCounts(kernel.channels);
            }
        }
        // The engine is tested for null first, so captures without several sources pass over this
        // and the next note.
        if (const auto engine = controller.multiSourceCaptureEngine(); engine && engine->framesReleasedEarly() > 0) {
            summary += QStringLiteral("\n%1 frames were written before the merge delay was over (the sensors sent "
                                      "more than could be held), so they may be out of order")
                           .arg(engine->framesReleasedEarly());
        }
        if (const auto engine = controller.multiSourceCaptureEngine(); engine && engine->framesBeforeStart() > 0) {
            summary += QStringLiteral("\n%1 frames arrived before every sensor was streaming and were not recorded")
                           .arg(engine->framesBeforeStart());
        }
        std::fprintf(stderr, "%s\n", qPrintable(summary));
    }
    // `source` is set only for --read. An error partway through the file is reported after the
    // delivered files and summary, so what was read is still listed though the status is 1.
    if (const std::optional<Error> error = source ? source->readError() : std::nullopt) {
        std::fprintf(stderr, "%s\n", error->message.c_str());
        return 1;
    }
    // Catches a failure that came up after the capture had started; the branches above dealt with
    // those at the start.
    if (const std::optional<QString> failure = presenter.failure()) {
        std::fprintf(stderr, "%s\n", qPrintable(*failure));
        return 1;
    }
    // A login or host key the run could not answer ends the capture without an alert: it fails all the same.
    if (const std::optional<QString> failure = prompter ? prompter->failure() : std::nullopt) return 1;
    return 0;
}

}  // namespace pallex::cli
