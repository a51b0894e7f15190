// The capture controller: one instance per process (sharedInstance()), created on the main thread. It names
// and places the capture files, accepts packets from the packet queue, applies the limits, rotates files, and
// hands closed files to delivery. See CaptureSource.h for what a source does.
//
// Threads: commands, endCapture's work, alerts and the display run on the main thread;
// createCaptureWithDataLinkType and finalizeCapture on the source's thread; didProcessPacket, checkCapture,
// size/frame/time rotation and the file moves they cause on the packet-queue worker. The capture flags are
// atomics; the file being written is touched only on the packet-queue worker once the capture runs.
// The implementation is split by concern: AppDelegate.cpp (commands and preparation),
// AppDelegateCaptureSession.cpp (files, limits, rotation, ending), AppDelegateDelivery.cpp (saving and the
// after-saving command), AppDelegateAnnouncements.cpp (notifications, their answers, opening files),
// AppDelegateLiveCapture.cpp (streaming into the analyser), AppDelegateUploads.cpp (uploads).
#pragma once

#include <QObject>
#include <QTimer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <mutex>
#include <vector>

#include "app/CaptureDisplay.h"
#include "app/CaptureSource.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexPacket.h"
#include "devices/PallexCaptureDevice.h"
#include "platform/PowerAssertion.h"
#include "platform/Presenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserNotifications.h"
#include "platform/Workspace.h"
#include "sharing/PallexExternalApplication.h"
#include "sharing/PallexUploader.h"
#include "wifi/WiFiChannel.h"

typedef struct pcap pcap_t;

namespace pallex {

class Preferences;
class WiFiInterface;
class NamedThread;

class AppDelegate final : public QObject,
                          public PallexPacketDelegate,
                          public UserNotificationsDelegate,
                          public PallexExternalApplicationDelegate,
                          public PallexUploaderDelegate,
                          public PallexCaptureDeviceDelegate {
    Q_OBJECT

public:
    // The desktop services the controller uses when it has them; each may be absent (the command-line tool
    // announces nothing, tests leave out what they do not look at). Not owned; they outlive the controller.
    struct Services {
        UserNotifications* notifications = nullptr;
        Workspace* workspace = nullptr;
        PowerAssertion* power = nullptr;
    };
    static constexpr const char* kCaptureDoneCategory = "com.quorvane.pallex.notification.capture-done";

    // Packets waiting in the queue may hold at most this many bytes; beyond it frames are dropped and counted.
    static constexpr std::uint64_t kDefaultQueueByteLimit = 256ull * 1024 * 1024;

    AppDelegate(Preferences& preferences, Presenter& presenter, CaptureDisplay& display, QObject* parent = nullptr);
    ~AppDelegate() override;

    static AppDelegate* sharedInstance();
    // Main thread, before the first capture.
    void setServices(const Services& services);

    // --- Commands (main thread) ---
    // Modifier state at the command: the tray passes the keyboard, the command-line tool its flags.
    void checkModifiers(bool optionKey, bool shiftKey);
    // Chooses prefix and place; false when the user cancelled the folder chooser.
    bool prepareCapture();
    void resetCaptureFlags();
    void setCaptureSource(CaptureSource* source);  // not owned; cleared by endCapture

    // --- Source side (see CaptureSource.h) ---
    void createCaptureWithDataLinkType(std::int64_t dataLinkType);
    // Any thread. False when the frame was dropped (queue over its byte limit).
    bool enqueuePacket(PallexPacket::Ptr packet);
    // The same for a burst of packets, handed to the queue together; the vector is emptied.
    void enqueuePackets(std::vector<PallexPacket::Ptr>& packets);
    void finalizeCapture();

    // --- Packet-queue worker ---
    void didProcessPacket(PallexPacket& packet) override;
    bool checkCapture();
    bool rotateCaptureFiles();
    bool finalizeCaptureFile();
    void timerExpired();

    // --- Any thread ---
    bool isMultipleFileCapture() const;
    bool captureWillLaunchInExternalApplication() const;
    void setCaptureLimits();
    void startCaptureTimer();
    void stopCaptureTimer();
    std::uint64_t totalFrames() const;
    std::uint64_t totalBytes() const;
    std::uint64_t droppedFrames() const { return droppedFrames_.load(); }
    // ", N dropped" when the queue had to drop frames, for the figures shown to the user.
    QString droppedSuffix() const;
    // Bytes of packets waiting in the queue (at most kQueuedBytesReleaseStep more while the worker is busy); a
    // source that can wait (a file) waits while this is high.
    std::uint64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    PallexCaptureFile::Ptr createCaptureFileWithDataLinkType(std::int64_t dataLinkType);
    void captureDidStart();
    void endCapture();
    void cancelCapture();
    void abortCapture();
    void captureDidEnd();
    void userDidStop();
    void userDidCancel();
    void onStopCapture();

    // --- Delivery ---
    // Moves a closed file to destination, announces it and runs the after-saving action.
    bool saveCaptureFile(const QString& source, const QString& destination);
    void showSaveAlertWithMessage(const QString& text);
    // The after-saving shell command with %F replaced by the quoted destination (exposed for tests).
    static QString commandForDestination(const QString& commandString, const QString& destination);

    // --- Live capture into the analyser (AppDelegateLiveCapture.cpp) ---
    // Source thread (the launch itself runs on the main thread): a writer on the analyser's input, or none.
    PallexCaptureFile::Ptr launchExternalApplicationUsingDataLinkType(std::int64_t dataLinkType);
    // Main thread.
    void externalApplicationDidTerminate(PallexExternalApplication& application) override;
    void checkExternalApplication();
    void setWatchdogTimingForTesting(int firstMs, int intervalMs) {
        watchdogFirstMs_ = firstMs;
        watchdogIntervalMs_ = intervalMs;
    }

    // --- Uploads (AppDelegateUploads.cpp; main thread unless noted) ---
    // The menu commands, once the user has chosen the file (and, for CloudShark, tags and comments).
    void onUploadToCloudShark(const QString& path, const QString& tags, const QString& comments);
    void onUploadToAristaPackets(const QString& path);
    void didUploadFile(PallexUploader& uploader, const QVariantMap& userInfo) override;
    void didFail(PallexUploader& uploader, const QVariantMap& userInfo) override;
    void didUpdateProgress(PallexUploader& uploader, int completed) override;
    // Calling thread (never the main thread in a capture's normal end): lets the Wi-Fi interface rejoin a
    // network after monitor mode before an upload.
    void waitToReconnect();
    // Whether the Wi-Fi interface is associated; until there is a Wi-Fi interface, it reports itself so.
    void setAssociationCheck(std::function<bool()> isAssociated) { isAssociated_ = std::move(isAssociated); }
    // The pause after the interface is back (4 s). A source that never left the network (a replayed file)
    // sets 0.
    void setReconnectSettle(double seconds) { reconnectSettleSeconds_ = seconds; }
    int uploadProgress() const { return uploadProgress_; }
    std::size_t uploadsInFlight() const { return uploads_.size(); }

    // --- Notification answers (main thread) ---
    void didReceiveResponse(const QString& identifier, const QString& categoryIdentifier,
                            const QVariantMap& userInfo, const QString& actionIdentifier) override;
    // Read and cleared by the reopen handler: a notification answer just brought another application forward.
    bool takeSuppressMenuOnReopen() { return std::exchange(suppressMenuOnReopen_, false); }

    // --- Built-in Wi-Fi (AppDelegateWiFiCapture.cpp) ---
    // Main thread, at start-up: the default Wi-Fi interface (not owned; null when the machine has none).
    void setWiFiInterface(WiFiInterface* airport) { airport_ = airport; }
    WiFiInterface* airport() const { return airport_; }
    // Whether hopping captures are offered, decided once at start-up from the processor and the Wi-Fi chipset.
    static bool canUseChannelHoppingOn(const QString& processorBrand, const QString& wifiChipset);
    void setCanUseChannelHopping(bool canUse) { canUseChannelHopping_ = canUse; }
    bool canUseChannelHopping() const { return canUseChannelHopping_; }
    // Runs the custom channels panel and returns the chosen channel numbers; none when the user cancelled.
    // The tray sets it; without one, onCaptureCustom uses the list set by setCustomChannels.
    using CustomChannelsChooser = std::function<std::optional<std::vector<std::int64_t>>()>;
    void setCustomChannelsChooser(CustomChannelsChooser chooser) { customChannelsChooser_ = std::move(chooser); }
    void setCustomChannels(std::vector<std::int64_t> channels) { customChannels_ = std::move(channels); }
    // The commands. Each runs the checks here and starts the capture on its own thread.
    void onCapture();
    void onCaptureOther(const WiFiChannel& channel);
    void onCaptureAll2GHz() { onCaptureAllWithMode(1); }
    void onCaptureAll5GHz() { onCaptureAllWithMode(2); }
    void onCaptureAll2GHz5GHz() { onCaptureAllWithMode(3); }
    void onCaptureAll2GHz6GHz() { onCaptureAllWithMode(4); }
    void onCaptureAll5GHz6GHz() { onCaptureAllWithMode(5); }
    void onCaptureAll6GHz() { onCaptureAllWithMode(6); }
    void onCaptureAll6GHzPSC() { onCaptureAllWithMode(7); }
    void onCaptureAll() { onCaptureAllWithMode(8); }
    void onCaptureCustom();
    std::vector<WiFiChannel> hoppingChannelsForBand(WiFiBand band) const;
    std::vector<WiFiChannel> hoppingChannelsForMode(int mode) const;
    bool checkIfAssociated();
    bool checkFirstTimeCapture();
    bool checkChannels(const std::vector<WiFiChannel>& channels);
    // Capture thread: the whole capture, returning when it is over.
    void startCapture(std::optional<WiFiChannel> channel);
    // Capture thread: tunes and verifies, up to five attempts.
    Result<void> setCaptureChannel(const WiFiChannel& channel);
    // Hopper thread.
    void doHoppingWithChannels(const std::vector<WiFiChannel>& channels, std::stop_token stop);
    // Any thread: the single-button critical alert, shown on the main thread.
    void showCriticalAlertWithInfo(const QString& messageText, const QString& informativeText);
    std::optional<WiFiChannel> currentChannel() const { return currentChannel_; }
    // libpcap's counters of the last Wi-Fi capture, from when it began (frames lost while the channel was
    // being set were never part of it) to just before its handle closed.
    struct CaptureStatistics {
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;           // by the kernel: the buffer was full
        std::uint64_t droppedByInterface = 0;
    };
    CaptureStatistics lastCaptureStatistics() const {
        std::lock_guard lock(liveCaptureMutex_);
        return lastCaptureStatistics_;
    }
    bool hopperStarted() const { return hopperStarted_.load(); }
    // Main thread: waits for the capture thread of the last Wi-Fi capture to end (tests, quitting).
    void waitForWiFiCaptureThread();
    // The pauses of tuning (0.25 s before verifying, 0.5 s after a failed attempt); tests shorten them.
    void setTuningDelaysForTesting(double verifySeconds, double retrySeconds) {
        tuneVerifySeconds_ = verifySeconds;
        tuneRetrySeconds_ = retrySeconds;
    }

    // --- State ---
    bool started() const { return started_.load(); }
    bool running() const { return running_.load(); }
    bool userCanceled() const { return userCanceled_.load(); }
    bool ignoreCaptureLimits() const { return ignoreCaptureLimits_; }
    const QString& captureFilePrefix() const { return captureFilePrefix_; }
    const QString& captureFileLocation() const { return captureFileLocation_; }
    std::int64_t totalCaptureFiles() const { return totalCaptureFiles_; }
    std::int64_t maxCaptureFiles() const { return maxCaptureFiles_; }
    SerialQueue& packetQueue() { return *packetQueue_; }
    // The first error that ended the capture (a write failure), if any.
    std::optional<Error> captureError() const;
    // The capture's delivered files as they are now: the numbered files still kept for a multiple-file
    // capture (001 first), else each file in the order delivered.
    QStringList deliveredFiles() const;
    void setQueueByteLimitForTesting(std::uint64_t bytes) { queueByteLimit_ = bytes; }

signals:
    // Main thread: the capture has reached Idle again (captureDidEnd has run).
    void captureEnded();
    // Main thread: an upload has finished, one way or the other.
    void uploadEnded();

private:
    void resetCounters();
    std::uint64_t sumOfKeptFiles(const std::vector<std::uint64_t>& counts) const;
    // Monotonic seconds from the coarse clock: a few nanoseconds, fine for sub-second timing per frame.
    static double coarseSeconds();
    void requestProgressUpdate(bool force);
    // Packet-queue worker: takes the processed packets' bytes off queuedBytes_.
    void releaseQueuedBytes();
    CaptureProgress currentProgress() const;
    void postCaptureNotification(const QString& uploader, const QString& subtitle, const QString& body,
                                 const QVariantMap& extra, const QString& title = QStringLiteral("Capture completed"));
    void startUpload(std::unique_ptr<PallexUploader> uploader);
    void runCommandOnFile(const QString& destination);
    void openInApplication(const QString& destination);
    void reportWriteError(const Error& error);
    void startUploadAfterCapture(const QString& service, const QString& path);
    bool prepareFiles(bool mayAsk);
    void startWatchdog();
    void stopWatchdog();
    void startUpdateTimer();
    void stopUpdateTimer();
    QString temporaryFilePath() const;

    Preferences& preferences_;
    Presenter& presenter_;
    CaptureDisplay& display_;
    std::unique_ptr<SerialQueue> packetQueue_;

    // Capture flags: read on several threads.
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> userCanceled_{false};
    bool launchCaptureInExternalApplication_ = false;
    bool ignoreCaptureLimits_ = false;

    // Names and place: set on the main thread before the source starts.
    QString captureFilePrefix_;
    QString captureFileLocation_;
    QString temporaryDirectory_;

    // The file and its limits: packet-queue worker once running.
    PallexCaptureFile::Ptr captureFile_;
    std::int64_t maxCaptureFileSize_ = 0;
    std::int64_t maxCaptureFileFrames_ = 0;
    std::int64_t maxCaptureFiles_ = 1;
    double maxCaptureTime_ = 0;
    std::int64_t totalCaptureFiles_ = 0;
    std::atomic<double> timeLastOperationCompleted_{0};  // monotonic seconds of the last write; 0 = none
    std::atomic<bool> rotationFailed_{false};

    mutable std::mutex countsMutex_;  // the stacks are read on the main thread for notifications
    std::vector<std::uint64_t> frameCountStack_;
    std::vector<std::uint64_t> byteCountStack_;
    QStringList deliveredFiles_;
    QString multipleFileFolder_;  // the sub-folder of a multiple-file capture, once it has one
    std::optional<Error> captureError_;

    std::atomic<std::uint64_t> captureTimerGeneration_{0};
    std::atomic<double> lastUpdate_{0};
    // Written by the sources' threads, so on a cache line of their own, away from what the worker writes for
    // every frame.
    alignas(64) std::atomic<std::uint64_t> queuedBytes_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    // Packet-queue worker only: bytes of processed packets not yet taken off queuedBytes_. They are taken off
    // in steps of kQueuedBytesReleaseStep and whenever the queue runs empty.
    alignas(64) std::uint64_t processedBytesPending_ = 0;
    static constexpr std::uint64_t kQueuedBytesReleaseStep = 64 * 1024;
    std::uint64_t queueByteLimit_ = kDefaultQueueByteLimit;
    std::atomic<bool> writeErrorReported_{false};
    CaptureSource* source_ = nullptr;  // main thread
    Services services_;
    std::atomic<PowerAssertionId> sleepAssertionId_{0};
    bool suppressMenuOnReopen_ = false;  // main thread

    // Live capture, main thread.
    std::vector<std::unique_ptr<PallexExternalApplication>> launchedApplications_;
    PallexExternalApplication* lastLaunchedApplication_ = nullptr;
    std::atomic<bool> userDidTerminateExternalApplication_{false};
    std::unique_ptr<QTimer> watchdogTimer_;
    std::unique_ptr<QTimer> updateTimer_;  // refreshes the progress once a second when frames are scarce
    int watchdogFirstMs_ = 10000;
    int watchdogIntervalMs_ = 1000;

    // Built-in Wi-Fi.
    void onCaptureAllWithMode(int mode);
    void startWiFiCaptureThread(std::optional<WiFiChannel> channel);
    void startHopperIfNeeded();
    void breakLiveCapture();
    void closeLiveCaptureHandle();
    class WiFiCaptureSource;
    WiFiInterface* airport_ = nullptr;
    bool canUseChannelHopping_ = false;
    CustomChannelsChooser customChannelsChooser_;
    std::vector<std::int64_t> customChannels_;
    std::optional<WiFiChannel> currentChannel_;  // main thread
    // Set on the main thread before the capture thread starts, cleared only when Idle.
    std::vector<WiFiChannel> hoppingChannels_;
    std::atomic<bool> hoppingListSet_{false};
    std::atomic<bool> hopperStarted_{false};
    // When the first channel was tuned, in microseconds since the epoch (the packets' clock): frames stamped
    // earlier were heard on the adapter's former channel even if they are processed later. Valid once
    // hopperStarted_ is set.
    std::atomic<std::uint64_t> hoppingSinceMicros_{0};
    mutable std::mutex liveCaptureMutex_;  // guards breaking against closing the handle
    CaptureStatistics lastCaptureStatistics_;
    CaptureStatistics captureStartStatistics_;  // libpcap's counters when the capture began; guarded likewise
    pcap_t* liveCaptureHandle_ = nullptr;
    std::atomic<bool> liveCaptureStopRequested_{false};
    std::unique_ptr<CaptureSource> wifiCaptureSource_;
    std::unique_ptr<NamedThread> wifiCaptureThread_;  // main thread
    std::unique_ptr<NamedThread> hopper_;             // capture thread
    double tuneVerifySeconds_ = 0.25;
    double tuneRetrySeconds_ = 0.5;

    // Uploads, main thread.
    std::vector<std::unique_ptr<PallexUploader>> uploads_;
    int uploadProgress_ = -1;
    std::function<bool()> isAssociated_ = [] { return true; };
    double reconnectSettleSeconds_ = 4.0;

    // --- Capture devices (AppDelegateDevices.cpp) ---
public:
    // Main thread: the status menu's device command. channel is the chosen menu item's tag, for the devices
    // that take one (0 = all channels); the modifiers are those held at the command.
    void onOtherDeviceCapture(const std::shared_ptr<PallexCaptureDevice>& device,
                              std::optional<std::uint64_t> channel = std::nullopt, bool optionKey = false,
                              bool shiftKey = false);
    // Main thread: starts the capture on the device (the checks have passed).
    void startOtherDeviceCaptureWithDevice(const std::shared_ptr<PallexCaptureDevice>& device);
    // PallexCaptureDeviceDelegate, main thread.
    void deviceDidStart(PallexCaptureDevice& device) override;
    void didCapturePacket(PallexCaptureDevice& device, PallexPacket::Ptr packet) override;
    void deviceDidStop(PallexCaptureDevice& device) override;
    void didTerminateWithError(PallexCaptureDevice& device, std::int64_t code) override;
    // Main thread: the device of the running device capture; endCapture stops it and lets it go.
    const std::shared_ptr<PallexCaptureDevice>& otherDevice() const { return otherDevice_; }
    // Main thread: waits until every device capture that has ended is finalized (tests, quitting; the
    // controller must not be destroyed before).
    void waitForDeviceCaptureEnd();

private:
    class DeviceCaptureSource;
    enum class DeviceCaptureEnd { Finalize, Abort };
    void endDeviceCapture(DeviceCaptureEnd end);
    void afterDeviceCaptureEnd(std::function<void()> work);
    void showDeviceAlert(const std::shared_ptr<PallexCaptureDevice>& device, std::int64_t code,
                         bool delivered);
    std::shared_ptr<PallexCaptureDevice> otherDevice_;      // main thread; cleared by endCapture
    std::shared_ptr<PallexCaptureDevice> deviceInCapture_;  // main thread; until its capture is ended
    bool deviceDelivering_ = false;                         // main thread: its capture file was created
    std::uint64_t deviceCaptureGeneration_ = 0;             // main thread: one per device capture started
    std::unique_ptr<CaptureSource> deviceCaptureSource_;
    // Ends device captures off the main thread: finalizing waits for the packet queue and may wait for the
    // network before an upload.
    std::unique_ptr<SerialQueue> deviceCaptureEndQueue_;
};

}  // namespace pallex
