// The Wi-Fi source: start()/stopCapture()/join() on the main thread, watching the helper on "pallex-wifi".
#include "app/WiFiCaptureSource.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/AppDelegate.h"
#include "app/FileReplaySource.h"
#include "platform/Log.h"
#include "platform/ProcessPipe.h"
#include "platform/SpawnedProcess.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex {
namespace {

// Runs the capture helper as a child process and feeds the frames from its standard output to a
// replay source. start() makes the pipes, spawns the helper and starts the watcher thread; there
// watch() reads one JSON report per line from standard error, and the capturing report starts the
// replay. stopCapture() sends SIGTERM and sets the deadline after which watch() kills the helper.
// Once the reports are at their end and the helper has exited, watch() reaps it, calls end() and
// then onEnded_. mutex_ guards statistics_ and failure_, which the watcher writes and other
// threads may read.
constexpr int kRadiotapLinkType = 127;
// While no stop is pending the watcher still wakes now and then to notice one.
constexpr int kWatchTimeoutMs = 250;

// A steady clock, so that setting the system time cannot move the kill deadline, which one thread
// sets and another compares.
std::int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Band and width go out as the integers behind their types, so channel 36 with band value 2 and
// width value 3 is sent as 36/2/3; renumbering those values changes what the helper is told.
QString channelArgument(const WiFiChannel& channel) {
    return QStringLiteral("%1/%2/%3")
        .arg(channel.channelNumber)
        .arg(static_cast<int>(channel.channelBand))
        .arg(static_cast<int>(channel.channelWidth));
}

// The "channels" list of a stats report, each frequency with its channel number.
std::vector<ChannelFrameCount> channelCounts(const QJsonObject& report) {
    std::vector<ChannelFrameCount> counts;
    const QJsonArray list = report.value(QLatin1String("channels")).toArray();
    for (const QJsonValue& entry : list) {
        ChannelFrameCount count;
        count.frequency = entry[QLatin1String("frequency")].toInt();
        double band = 0;
        // Frequency 0 marks frames without a channel: the lookup is skipped and band stays 0, so
        // band6GHz is false.
        count.channelNumber = count.frequency > 0 ? channels::frequencyToChannel(count.frequency, &band) : 0;
        count.band6GHz = band > 5.5;
        count.frames = static_cast<std::uint64_t>(std::max(0.0, entry[QLatin1String("frames")].toDouble()));
        counts.push_back(count);
    }
    // By frequency, which orders the bands and the channels within them; frames without a channel last.
    std::sort(counts.begin(), counts.end(), [](const ChannelFrameCount& a, const ChannelFrameCount& b) {
        // The first half of the pair is true for frequency 0 and sorts after false, so 0, 5180,
        // 2412 becomes 2412, 5180, 0.
        return std::pair(a.frequency == 0, a.frequency) < std::pair(b.frequency == 0, b.frequency);
    });
    return counts;
}

std::uint64_t counter(const QJsonObject& report, const char* name) {
    const double value = report.value(QLatin1String(name)).toDouble();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

QString helperName(const QString& path) {
    return QFileInfo(path).fileName();
}

}  // namespace

WiFiCaptureSource::WiFiCaptureSource(AppDelegate& controller, Options options, std::function<void()> onEnded)
    : controller_(controller), options_(std::move(options)), onEnded_(std::move(onEnded)) {}

WiFiCaptureSource::~WiFiCaptureSource() {
    if (watcher_) {
        // Without the stop, join() would wait for the helper to end by itself. The thread uses
        // this object, so it must be over before the members go.
        stopCapture();
        watcher_->join();
    }
}

// A hop list of two or more channels wins over a fixed channel, which wins over a one-channel
// list. Three hop channels with a dwell of 250 give --hop with three comma-joined entries and
// --dwell 250; with no channel set, none of these options is passed.
QStringList WiFiCaptureSource::helperArguments(const Options& options) {
    QStringList arguments{QStringLiteral("capture"), QStringLiteral("--interface"), options.interfaceName};
    if (options.hopChannels.size() >= 2) {
        QStringList channels;
        for (const WiFiChannel& channel : options.hopChannels) channels << channelArgument(channel);
        arguments << QStringLiteral("--hop") << channels.join(QLatin1Char(','));
        arguments << QStringLiteral("--dwell") << QString::number(options.dwellMilliseconds);
    } else if (options.channel) {
        arguments << QStringLiteral("--channel") << channelArgument(*options.channel);
    } else if (options.hopChannels.size() == 1) {
        // A one-channel list is never hopped: that channel is tuned once.
        arguments << QStringLiteral("--channel") << channelArgument(options.hopChannels.front());
    }
    arguments << QStringLiteral("--snaplen") << QString::number(options.snapLength);
    if (options.simulate) arguments << QStringLiteral("--simulate");
    arguments << options.extraHelperArguments;
    return arguments;
}

QString WiFiCaptureSource::defaultHelperPath() {
    // Beside the program in a build tree; in libexec/pallex beside bin/ wherever an installed tree lies.
    const QDir programs(QCoreApplication::applicationDirPath());
    for (const QString& candidate :
         {programs.filePath(QStringLiteral("pallex-capture")),
          QDir::cleanPath(programs.filePath(QStringLiteral(PALLEX_BIN_TO_LIBEXEC "/pallex-capture")))}) {
        if (QFileInfo(candidate).isExecutable()) return candidate;
    }
    return QStringLiteral(PALLEX_LIBEXEC_DIR "/pallex-capture");
}

// On an error nothing has been stored and no thread has been started; the pipes are still locals.
std::optional<Error> WiFiCaptureSource::start() {
    Result<ProcessPipe> input = ProcessPipe::create();
    if (!input) return input.error();
    Result<ProcessPipe> frames = ProcessPipe::create();
    if (!frames) return frames.error();
    Result<ProcessPipe> reports = ProcessPipe::create();
    if (!reports) return reports.error();

    SpawnedProcess::Launch launch;
    launch.program = options_.helperPath.toStdString();
    for (const QString& argument : helperArguments(options_))
        launch.arguments.push_back(argument.toStdString());
    launch.standardInput = input->readEnd();
    launch.standardOutput = frames->writeEnd();
    launch.standardError = reports->writeEnd();
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    if (!spawned) return spawned.error();
    process_ = std::move(*spawned);
    // The parent keeps the opposite ends, released so that the local pipes do not close them on
    // return. These and process_ must be in place before the thread starts, since it uses them
    // without a lock.
    input_.reset(input->releaseWriteEnd());
    frames_.reset(frames->releaseReadEnd());
    reports_.reset(reports->releaseReadEnd());
    // The child's ends close with the pipes here: the helper's exit is then the end of both streams.
    logFormat("Started %s (pid %d) for %s", launch.program.c_str(), static_cast<int>(process_->pid()),
              qPrintable(options_.interfaceName));
    watcher_ = std::make_unique<NamedThread>("pallex-wifi", [this](std::stop_token stop) { watch(stop); });
    return std::nullopt;
}

void WiFiCaptureSource::stopCapture() {
    // exchange() lets only the first call through, so a repeated stop neither moves the deadline
    // nor sends a second SIGTERM.
    if (!process_ || stopRequested_.exchange(true)) return;
    // 0 in killAtMillis_ means that no stop is pending. The grace period's count is added to
    // milliseconds, so it has to be kept in that unit.
    killAtMillis_ = steadyMillis() + SpawnedProcess::kTerminationGracePeriod.count();
    process_->signalGroup(SIGTERM);
}

// Returns after onEnded_ has run, as that is the last step of watch(); onEnded_ itself runs on the
// watcher thread and must not call this.
void WiFiCaptureSource::join() {
    if (watcher_) watcher_->join();
}

WiFiCaptureSource::Statistics WiFiCaptureSource::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

std::optional<WiFiCaptureSource::Failure> WiFiCaptureSource::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// "pallex-wifi": reads the reports until the helper has ended, then ends the capture the way it ended.
void WiFiCaptureSource::watch(std::stop_token) {
    pollfd watched[2] = {{reports_.get(), POLLIN, 0}, {process_->exitDescriptor(), POLLIN, 0}};
    std::string pending;
    char buffer[4096];
    bool killed = false;
    // Both descriptors have to finish: the exit can be seen while reports are still unread in the
    // pipe. poll() skips a negative descriptor, so -1 marks the finished one.
    while (watched[0].fd >= 0 || watched[1].fd >= 0) {
        const std::int64_t killAt = killAtMillis_.load();
        int timeout = kWatchTimeoutMs;
        // Sleeps no longer than the time left: 100 ms before the deadline the timeout is 100, past
        // it 0, and far from it 250. A stop requested during the poll is noticed at the next wake.
        if (killAt != 0 && !killed)
            timeout = static_cast<int>(std::clamp<std::int64_t>(killAt - steadyMillis(), 0, kWatchTimeoutMs));
        watched[0].revents = watched[1].revents = 0;  // unchanged by a poll that was interrupted
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            logFormat("Watching the capture helper failed: %s", strerror(errno));
            break;
        }
        // Checked on each pass, whether or not poll() found something, but only until the exit is
        // seen; killed keeps it to one SIGKILL.
        if (killAt != 0 && !killed && watched[1].fd >= 0 && steadyMillis() >= killAt) {
            logFormat("%s did not end within 2 s of SIGTERM; killing it", qPrintable(options_.helperPath));
            process_->signalGroup(SIGKILL);
            killed = true;
        }
        // A hang-up can be reported with data still in the pipe, so reading goes on until read()
        // returns 0.
        if (watched[0].fd >= 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(watched[0].fd, buffer, sizeof buffer);
            if (got > 0) {
                pending.append(buffer, static_cast<std::size_t>(got));
                // A read may hold several lines or end inside one; with one and a half lines, the
                // first is handled and the half stays in pending for the next read.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    handleReport(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            } else if (got == 0 || errno != EINTR) {
                // The last line may lack its newline, as when the helper crashes while writing.
                if (!pending.empty()) handleReport(pending);
                watched[0].fd = -1;
            }
        }
        if (watched[1].fd >= 0 && (watched[1].revents & POLLIN) != 0) watched[1].fd = -1;
    }
    const ProcessTermination termination = process_->reap();
    // Ended by the SIGTERM we sent before it could catch it (at its very start): that is the stop asked for.
    const bool stoppedAsAsked =
        termination.succeeded() ||
        (stopRequested_ && !killed && termination.signaled && termination.status == SIGTERM);
    QString exitText;
    if (termination.signaled) {
        exitText = QStringLiteral("%1 was stopped by signal %2 (%3).")
                       .arg(helperName(options_.helperPath))
                       .arg(termination.status)
                       .arg(QString::fromLocal8Bit(strsignal(termination.status)));
    } else if (termination.status != 0) {
        exitText = QStringLiteral("%1 ended with status %2.")
                       .arg(helperName(options_.helperPath))
                       .arg(termination.status);
    }
    // Replaces the text about the signal, which would only name the SIGKILL sent above.
    if (killed) {
        exitText = QStringLiteral("%1 did not stop within 2 seconds and was killed.")
                       .arg(helperName(options_.helperPath));
    }
    // end() comes first, so that onEnded_ finds the replay joined and failure() settled.
    end(stoppedAsAsked, exitText);
    if (onEnded_) onEnded_();
}

// "pallex-wifi".
void WiFiCaptureSource::handleReport(const std::string& line) {
    if (line.empty()) return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Not a report: something the helper's runtime printed (a crash, say). Kept for the alert.
        lastPlainLine_ = QString::fromStdString(line).trimmed();
        logFormat("pallex-capture: %s", line.c_str());
        return;
    }
    const QJsonObject report = document.object();
    const QString event = report.value(QLatin1String("event")).toString();
    if (event == QLatin1String("capturing")) {
        logFormat("Capturing on %s", qPrintable(report.value(QLatin1String("capture-interface")).toString()));
        beginReplay();
    } else if (event == QLatin1String("stats")) {
        std::lock_guard lock(mutex_);
        // Each report replaces the last one whole, so the counters are taken as totals, not
        // increments.
        statistics_ = {counter(report, "received"), counter(report, "dropped"), counter(report, "ifdropped"),
                       counter(report, "written"), channelCounts(report)};
    } else if (event == QLatin1String("error")) {
        Failure failure{report.value(QLatin1String("kind")).toString(), std::nullopt,
                        report.value(QLatin1String("reason")).toString()};
        // Tells an absent status from a status of 0.
        if (report.contains(QLatin1String("pcap-status")))
            failure.pcapStatus = report.value(QLatin1String("pcap-status")).toInt();
        logFormat("pallex-capture failed (%s): %s", qPrintable(failure.kind), qPrintable(failure.reason));
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    } else if (event == QLatin1String("tune-failed")) {
        const QString reason = report.value(QLatin1String("reason")).toString();
        // Does not touch failure_, so a failed tuning attempt raises no alert by itself.
        tuneFailures_.push_back(reason);
        logFormat("Tuning attempt %d failed: %s", report.value(QLatin1String("attempt")).toInt(),
                  qPrintable(reason));
    } else {
        logFormat("pallex-capture: %s", line.c_str());
    }
}

// "pallex-wifi": the helper writes frames from now on; the capture begins at once, so an empty channel still
// shows its progress and gives its (empty) file.
void WiFiCaptureSource::beginReplay() {
    // frames_ is moved into the replay, so a second capturing report must not get past here.
    if (replay_ || !frames_.valid()) return;
    replay_ = std::make_unique<FileReplaySource>(controller_, std::move(frames_), options_.interfaceName);
    replay_->beginAtOnce(kRadiotapLinkType);
    // On failure replay_ goes back to null, from which end() knows to call abortCapture() rather
    // than join the replay.
    if (std::optional<Error> error = replay_->start()) {
        logLine(error->message);
        replay_.reset();
        stopCapture();
    }
}

// "pallex-wifi", once the helper has been reaped.
void WiFiCaptureSource::end(bool exitedCleanly, const QString& exitText) {
    const bool delivered = replay_ != nullptr;
    if (replay_) {
        replay_->join();  // it has read to the end of the stream and finalized the capture
    } else {
        frames_.reset();
        controller_.abortCapture();
    }
    input_.reset();
    const Statistics statistics = this->statistics();
    if (statistics.dropped > 0 || statistics.droppedByInterface > 0) {
        logFormat("The capture missed frames: %llu dropped by the kernel, %llu by the interface",
                  static_cast<unsigned long long>(statistics.dropped),
                  static_cast<unsigned long long>(statistics.droppedByInterface));
    }
    // The way the helper ended decides: after a clean end or the stop asked for, no alert is shown
    // even if an error was reported.
    if (exitedCleanly) return;
    std::optional<Failure> failure = this->failure();
    if (!failure) {
        // Ended without saying why: killed, or crashed.
        failure = Failure{QString(), std::nullopt,
                          lastPlainLine_.isEmpty() ? exitText : exitText + QLatin1Char(' ') + lastPlainLine_};
        // Stored too, so that failure() gives the same text as the alert. The lock is taken only
        // now because failure() above takes mutex_ itself.
        std::lock_guard lock(mutex_);
        failure_ = failure;
    }
    showFailureAlert(*failure, delivered);
}

// "pallex-wifi"; the alert itself is shown on the main thread.
void WiFiCaptureSource::showFailureAlert(const Failure& failure, bool delivered) {
    if (failure.kind == QLatin1String("permission")) {
        controller_.showCriticalAlertWithInfo(
            QStringLiteral("You don't have permission to capture on this device."),
            QStringLiteral(
                "Pallex captures Wi-Fi through %1, which needs the CAP_NET_RAW and CAP_NET_ADMIN "
                "capabilities. Give them to it with \"sudo setcap cap_net_raw,cap_net_admin=eip %1\", "
                "then try again.")
                .arg(options_.helperPath));
        return;
    }
    // Without options_.channel there is no channel to name, so a channel failure falls through to
    // the general alerts.
    if (failure.kind == QLatin1String("channel") && options_.channel) {
        const QString reason =
            failure.reason.isEmpty() ? QString() : QStringLiteral(" :%1").arg(failure.reason);
        controller_.showCriticalAlertWithInfo(QStringLiteral("Cannot perform capture!"),
                                              QStringLiteral("Failed to set Wi-Fi to channel %1%2")
                                                  .arg(options_.channel->channelDescription(), reason));
        return;
    }
    // delivered means that a replay had begun, even if no frame arrived.
    if (delivered) {
        controller_.showCriticalAlertWithInfo(
            QStringLiteral("The Wi-Fi capture stopped unexpectedly."),
            QStringLiteral("%1%2 The frames captured until then are kept.")
                .arg(failure.reason,
                     failure.reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
        return;
    }
    controller_.showCriticalAlertWithInfo(QStringLiteral("Cannot perform capture!"), failure.reason);
}

}  // namespace pallex
