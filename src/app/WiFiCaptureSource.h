// The built-in Wi-Fi capture as a source. The application holds no capture privileges: it runs
// pallex-capture, the one program that does, which puts the adapter into monitor mode, tunes or hops, and
// writes what it hears as pcapng on its standard output and what happens as JSON lines on its standard error.
// This source replays that stream into the controller (a FileReplaySource) and turns the reports into the
// capture's counters and alerts.
// Threads: start(), stopCapture() and join() on the main thread; the helper is watched and its reports read
// on "pallex-wifi"; its frames are read on "pallex-replay".
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/CaptureDisplay.h"
#include "app/CaptureSource.h"
#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"
#include "wifi/WiFiChannel.h"

namespace pallex {

class AppDelegate;
class FileReplaySource;
class SpawnedProcess;

class WiFiCaptureSource final : public CaptureSource {
public:
    struct Options {
        QString helperPath;     // pallex-capture
        QString interfaceName;  // the adapter, or the simulated radio's device
        bool simulate = false;  // the helper creates the simulated radio
        // Tune to this channel first; none: capture on the channel the adapter is on.
        std::optional<WiFiChannel> channel;
        // Two or more: hop over them, dwellMilliseconds on each.
        std::vector<WiFiChannel> hopChannels;
        int dwellMilliseconds = 100;
        int snapLength = 65535;
        QStringList extraHelperArguments;  // appended as they are (benchmarks)
    };

    // The kernel's counters from when frames began to be written, as the helper last reported them.
    struct Statistics {
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;  // by the kernel: the buffer was full
        std::uint64_t droppedByInterface = 0;
        std::uint64_t written = 0;
        std::vector<ChannelFrameCount> channels;  // by frequency; frames without a channel last
    };

    // How the helper said it failed: the kind of its error report ("permission", "channel", "busy", …; empty
    // when it ended without one), libpcap's status code when libpcap gave it, and its one-line reason.
    struct Failure {
        QString kind;
        std::optional<int> pcapStatus;
        QString reason;
    };

    // onEnded runs on "pallex-wifi" once the helper has ended and the capture with it, however it ended.
    WiFiCaptureSource(AppDelegate& controller, Options options, std::function<void()> onEnded = {});
    // Stops the helper (SIGTERM, then SIGKILL) and joins the threads.
    ~WiFiCaptureSource() override;
    WiFiCaptureSource(const WiFiCaptureSource&) = delete;
    WiFiCaptureSource& operator=(const WiFiCaptureSource&) = delete;

    // The helper's command line for these options (after argv[0]).
    static QStringList helperArguments(const Options& options);
    // Where pallex-capture is: beside the running program, else where it is installed.
    static QString defaultHelperPath();

    // Starts the helper. An error when it cannot be started; then nothing runs and the caller ends the
    // capture.
    std::optional<Error> start();
    // Asks the helper to end (it restores the adapter and flushes); kills it when it has not ended 2 s later.
    void stopCapture() override;
    // Waits until the helper has ended and every frame it wrote has reached the controller.
    void join();

    Statistics statistics() const;
    std::optional<Failure> failure() const;

private:
    void watch(std::stop_token stop);  // "pallex-wifi"
    void handleReport(const std::string& line);
    void beginReplay();
    void end(bool exitedCleanly, const QString& exitText);
    void showFailureAlert(const Failure& failure, bool delivered);

    AppDelegate& controller_;
    const Options options_;
    const std::function<void()> onEnded_;
    std::unique_ptr<SpawnedProcess> process_;
    UniqueFd frames_;   // the helper's standard output, until the replay takes it
    UniqueFd reports_;  // its standard error
    UniqueFd input_;    // its standard input: closed when we go, so the helper never outlives us
    std::unique_ptr<FileReplaySource> replay_;  // "pallex-wifi" only, once the helper captures
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::int64_t> killAtMillis_{0};  // steady clock; 0: no stop requested
    mutable std::mutex mutex_;
    Statistics statistics_;              // guarded by mutex_
    std::optional<Failure> failure_;     // guarded by mutex_
    std::vector<QString> tuneFailures_;  // "pallex-wifi" only
    QString lastPlainLine_;              // "pallex-wifi" only: the last line that was no report
    std::unique_ptr<NamedThread> watcher_;
};

}  // namespace pallex
