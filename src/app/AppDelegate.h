// The capture controller: one instance per process (sharedInstance()), created on the main thread. Each
// capture is a CaptureSession (CaptureSession.h) that owns its names, files, limits, counters and packet
// queue until its delivery is done; the controller runs the commands, holds the running session and its
// source, and does what delivery announces. See CaptureSource.h for what a source does.
//
// Threads: commands, endCapture's work, alerts and the display run on the main thread;
// createCaptureWithDataLinkType and finalizeCapture on the source's thread, forwarded to the running session.
// The capture flags are atomics.
// The implementation is split by concern: AppDelegate.cpp (commands and preparation),
// AppDelegateCaptureSession.cpp (the running session and the end of a capture), AppDelegateDelivery.cpp
// (announcing saved files and the after-saving command), AppDelegateAnnouncements.cpp (notifications, their
// answers, opening files), AppDelegateLiveCapture.cpp (streaming into the analyser), AppDelegateUploads.cpp
// (uploads).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/CaptureDisplay.h"
#include "app/CaptureSession.h"
#include "app/CaptureSource.h"
#include "app/WiFiCaptureSource.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexPacket.h"
#include "devices/PallexCaptureDevice.h"
#include "devices/PallexCaptureDeviceManager.h"
#include "platform/PowerAssertion.h"
#include "platform/Presenter.h"
#include "platform/SerialQueue.h"
#include "platform/UserNotifications.h"
#include "sensors/PallexMultiSourceCaptureEngine.h"
#include "sensors/SingleSensorCaptureSource.h"
#include "platform/Workspace.h"
#include "sharing/PallexExternalApplication.h"
#include "sharing/PallexUploader.h"
#include "wifi/WiFiChannel.h"
#include "wifi/WiFiDisconnection.h"

namespace pallex {

class Preferences;
class WiFiClient;
class WiFiInterface;

class AppDelegate final : public QObject,
                          public UserNotificationsDelegate,
                          public PallexExternalApplicationDelegate,
                          public PallexUploaderDelegate,
                          public PallexCaptureDeviceDelegate,
                          public PallexCaptureDeviceManagerDelegate,
                          public SingleSensorCaptureSourceDelegate,
                          public PallexMultiSourceCaptureEngineDelegate {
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

    static constexpr std::uint64_t kDefaultQueueByteLimit = CaptureSession::kDefaultQueueByteLimit;

    AppDelegate(Preferences& preferences, Presenter& presenter, CaptureDisplay& display,
                QObject* parent = nullptr);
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

    // --- Source side (see CaptureSource.h), forwarded to the running session ---
    void createCaptureWithDataLinkType(std::int64_t dataLinkType);
    // Any thread. False when the frame was dropped (queue over its byte limit, or no capture running).
    bool enqueuePacket(PallexPacket::Ptr packet);
    // The same for a burst of packets, handed to the queue together; the vector is emptied.
    void enqueuePackets(std::vector<PallexPacket::Ptr>& packets);
    // The same from a thread that may wait for the work (a file read as fast as it can be): this thread writes
    // the packets itself, once the queue has done what came before, so they never cross to another core.
    void processPackets(std::vector<PallexPacket::Ptr>& packets);
    // A stream source's thread: holds the stream back while the running session's queue is full.
    void waitForRoomInSession();
    void finalizeCapture();

    // --- Any thread: the current session (the running one, else the last one prepared) ---
    bool isMultipleFileCapture() const;
    bool captureWillLaunchInExternalApplication() const;
    std::uint64_t totalFrames() const;
    std::uint64_t totalBytes() const;
    std::uint64_t droppedFrames() const;
    // ", N dropped" when the queue had to drop frames, for the figures shown to the user.
    QString droppedSuffix() const;
    // Bytes of packets waiting in the running session's queue; a source that can wait (a file) waits while
    // this is high.
    std::uint64_t queuedBytes() const;
    void captureDidStart();
    void endCapture();
    void cancelCapture();
    void abortCapture();
    void userDidStop();
    void userDidCancel();
    void onStopCapture();
    // Main thread: a second interrupt. Closes the running capture's file at a block boundary without
    // delivering it and returns where it is; the capture then ends.
    QStringList stopImmediately();

    // --- Called by sessions (any thread unless noted) ---
    Preferences& preferences() { return preferences_; }
    Presenter& presenter() { return presenter_; }
    QString desktopFolder() const;
    // A session asks to end: its source is stopped when it is still the running session's.
    void endCaptureOf(CaptureSession* session);
    // Main thread.
    void startDisplayTimers(CaptureSession& session, bool live);
    void showProgressOf(const CaptureSession* session, const CaptureProgress& progress);
    // The session has stopped running: the controller is Idle (a new capture may start while it delivers).
    void sessionWillDeliver(CaptureSession& session);
    // Its last file has been delivered or discarded.
    void sessionDidEnd(CaptureSession& session);
    // A file was saved to destination: announce it and run the after-saving action.
    void didSaveCaptureFile(CaptureSession& session, const QString& destination);
    // A file could not be delivered: say why and where the complete file is, with a way to show it.
    void showSaveFailure(const QString& reason, const QString& keptAt);
    // The user chose not to save: say where the file is kept.
    void announceKeptFile(const QString& path);

    // --- Delivery ---
    void showSaveAlertWithMessage(const QString& text);
    // The after-saving command for bash: %F stands for the file, which is passed as "$1" (exposed for tests).
    static QString commandForDestination(const QString& commandString);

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
    // Calling thread (never the main thread in a capture's normal end): when the capture that made the file
    // left the Wi-Fi network, waits until the interface has rejoined one (at most 6.25 s) and the pause
    // below; otherwise returns at once.
    void waitToReconnect();
    // Whether the Wi-Fi interface is associated; by default the interface's own answer (none: associated).
    void setAssociationCheck(std::function<bool()> isAssociated) { isAssociated_ = std::move(isAssociated); }
    // The pause after the interface is back (4 s), while it gets its address.
    void setReconnectSettle(double seconds) { reconnectSettleSeconds_ = seconds; }
    int uploadProgress() const { return uploadProgress_; }
    std::size_t uploadsInFlight() const { return uploads_.size(); }

    // --- Notification answers (main thread) ---
    void didReceiveResponse(const QString& identifier, const QString& categoryIdentifier,
                            const QVariantMap& userInfo, const QString& actionIdentifier) override;
    // Read and cleared by the reopen handler: a notification answer just brought another application forward.
    bool takeSuppressMenuOnReopen() { return std::exchange(suppressMenuOnReopen_, false); }

    // --- Built-in Wi-Fi (AppDelegateWiFiCapture.cpp) ---
    // Main thread: one fixed Wi-Fi interface (not owned; null when the machine has none), without a client to
    // choose from (tests, a single adapter).
    void setWiFiInterface(WiFiInterface* airport) { airport_ = airport; }
    WiFiInterface* airport() const { return airport_; }
    // Main thread: the client whose adapters captures choose from (not owned; it outlives the controller or is
    // reset to null first). The choice (chooseWiFiAdapter) becomes airport().
    void setWiFiClient(WiFiClient* client);
    // The adapter by "WiFiInterfaceName" when it is there, else the automatic choice; made again before each
    // capture, as the automatic choice follows the network connection. Returns airport().
    WiFiInterface* chooseWiFiAdapter();
    // The names of the adapters to choose from, in the client's order (the "Wi-Fi Adapter" submenu).
    QStringList wifiAdapterNames() const;
    // The submenu's command: an adapter's name, or empty for Automatic.
    void onSelectWiFiAdapter(const QString& name);
    // The client's list changed. A chosen adapter that went falls back to Automatic, with a notification.
    void wifiAdaptersDidChange();
    // Whether hopping captures are offered, decided once at start-up from the processor and the Wi-Fi
    // chipset.
    static bool canUseChannelHoppingOn(const QString& processorBrand, const QString& wifiChipset);
    void setCanUseChannelHopping(bool canUse) { canUseChannelHopping_ = canUse; }
    bool canUseChannelHopping() const { return canUseChannelHopping_; }
    // Runs the custom channels panel and returns the chosen channel numbers; none when the user cancelled.
    // The tray sets it; without one, onCaptureCustom uses the list set by setCustomChannels.
    using CustomChannelsChooser = std::function<std::optional<std::vector<std::int64_t>>()>;
    void setCustomChannelsChooser(CustomChannelsChooser chooser) {
        customChannelsChooser_ = std::move(chooser);
    }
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
    // Records currentChannel and, when associated, asks (unless suppressed) and leaves the network,
    // remembering it for reconnectWiFi().
    bool checkIfAssociated();
    // Any thread, at the end of a capture (however it ended) or of checks that stopped it from starting:
    // asks the interface once to rejoin the network checkIfAssociated left. False when none was left.
    // Failures are logged.
    bool reconnectWiFi();
    bool checkFirstTimeCapture();
    bool checkChannels(const std::vector<WiFiChannel>& channels);
    // Starts the capture through the capture helper: on `channel`, on the hopping list the checks set, or on
    // the adapter's channel as it is.
    void startWiFiCapture(std::optional<WiFiChannel> channel);
    // pallex-capture; tests point at the one they built. Empty: WiFiCaptureSource::defaultHelperPath().
    void setCaptureHelperPath(QString path) { captureHelperPath_ = std::move(path); }
    // Appended to the helper's command line of every Wi-Fi capture (benchmarks: --simulate-load).
    void setExtraCaptureHelperArgumentsForTesting(QStringList arguments) {
        extraCaptureHelperArguments_ = std::move(arguments);
    }
    // Any thread: the single-button critical alert, shown on the main thread.
    void showCriticalAlertWithInfo(const QString& messageText, const QString& informativeText);
    std::optional<WiFiChannel> currentChannel() const { return currentChannel_; }
    // The kernel's counters of the last Wi-Fi capture, from when frames began to be written (frames lost
    // while the channel was being set were never part of it) to its end.
    WiFiCaptureSource::Statistics lastCaptureStatistics() const;
    // Main thread: waits for the helper of the last Wi-Fi capture to end and its frames to be delivered to the
    // session (tests, quitting).
    void waitForWiFiCaptureThread();

    // --- State ---
    bool started() const { return started_.load(); }
    bool running() const { return running_.load(); }
    bool userCanceled() const;
    bool ignoreCaptureLimits() const { return ignoreCaptureLimits_; }
    QString captureFilePrefix() const;
    QString captureFileLocation() const;
    std::int64_t totalCaptureFiles() const;
    std::int64_t maxCaptureFiles() const;
    // The current session's packet queue.
    SerialQueue& packetQueue();
    // The first error that ended the capture (a write failure), if any.
    std::optional<Error> captureError() const;
    // The capture's delivered files as they are now: the numbered files still kept for a multiple-file
    // capture (001 first), else each file in the order delivered.
    QStringList deliveredFiles() const;
    void setQueueByteLimitForTesting(std::uint64_t bytes) { queueByteLimitForTesting_ = bytes; }
    // Main thread: the current session (the running one, else the last one prepared); never null.
    CaptureSession::Ptr currentSession() const;

signals:
    // Main thread: the capture has reached Idle again (captureDidEnd has run).
    void captureEnded();
    // Main thread: an upload has finished, one way or the other.
    void uploadEnded();
    // Main thread: otherDevices changed, or one of them became ready; the status menu rebuilds its submenus.
    void otherDevicesChanged();

private:
    // The session a new command prepares: a fresh one unless the current one was never started.
    CaptureSession& newSession();
    // Any thread: the running session, if any (kept alive by sessions_ until it has ended).
    CaptureSession* activeSession() const { return active_.load(std::memory_order_acquire); }
    // The same, shared: for work that may outlive the session's run (a finalize on the pool).
    CaptureSession::Ptr runningSession() const;
    // A figure of the current session, or `fallback` before the first one.
    template <typename Figure>
    Figure fromCurrentSession(Figure (CaptureSession::*figure)() const,
                              std::type_identity_t<Figure> fallback) const {
        const CaptureSession::Ptr session = currentSession();
        return session ? (session.get()->*figure)() : fallback;
    }
    void postCaptureNotification(const QString& uploader, const QString& subtitle, const QString& body,
                                 const QVariantMap& extra,
                                 const QString& title = QStringLiteral("Capture completed"));
    void startUpload(std::unique_ptr<PallexUploader> uploader);
    void runCommandOnFile(const QString& destination);
    void openInApplication(const QString& destination);

public:
    void startUploadAfterCapture(QString service, QString path, QString summary);

private:
    void startWatchdog();
    void stopWatchdog();
    void startUpdateTimer();
    void stopUpdateTimer();

    Preferences& preferences_;
    Presenter& presenter_;
    CaptureDisplay& display_;

    // Sessions still referenced (main thread); the current one is the last. Ended sessions go once nothing
    // refers to them any more.
    mutable std::mutex sessionsMutex_;
    std::vector<CaptureSession::Ptr> sessions_;
    std::uint64_t sessionNumber_ = 0;
    std::atomic<CaptureSession*> active_{nullptr};
    std::uint64_t queueByteLimitForTesting_ = 0;

    // Capture flags: read on several threads.
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    // Modifiers of the last command; each session takes its own copy.
    bool launchCaptureInExternalApplication_ = false;
    bool ignoreCaptureLimits_ = false;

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
    // The checks of every Wi-Fi command, in order (place, network, first capture, hopping list for a mode);
    // false when one stopped the capture, after rejoining any network left.
    bool passWiFiChecks(std::optional<int> hoppingMode);
    WiFiInterface* airport_ = nullptr;
    WiFiClient* wifiClient_ = nullptr;
    void disassociateForCapture();
    std::mutex wifiDisconnectionMutex_;
    std::optional<std::pair<WiFiInterface*, WiFiDisconnection>> wifiDisconnection_;  // guarded likewise
    // Set when a capture that had left the network ends; the upload after it waits for the network.
    std::atomic<bool> awaitingReconnect_{false};
    bool canUseChannelHopping_ = false;
    CustomChannelsChooser customChannelsChooser_;
    std::vector<std::int64_t> customChannels_;
    std::optional<WiFiChannel> currentChannel_;  // main thread
    // The hopping list the checks chose, handed to the next Wi-Fi capture (main thread).
    std::vector<WiFiChannel> hoppingChannels_;
    QString captureHelperPath_;
    QStringList extraCaptureHelperArguments_;
    std::unique_ptr<WiFiCaptureSource> wifiCaptureSource_;  // main thread: the last Wi-Fi capture's

    // Uploads, main thread.
    std::vector<std::unique_ptr<PallexUploader>> uploads_;
    int uploadProgress_ = -1;
    std::function<bool()> isAssociated_;  // none: the interface's own answer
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
    // The iOS device command when no rvictl is installed: explains, offers the help page; no capture starts.
    void showRemoteVirtualInterfaceMissing(const PallexCaptureDevice& device);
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

    // PallexCaptureDeviceManagerDelegate, main thread: the device list follows the manager, and devices that
    // become ready (or cannot) are announced.
    void didAddDevice(PallexCaptureDeviceManager& manager,
                      const std::shared_ptr<PallexCaptureDevice>& device) override;
    void didInitializeDevice(PallexCaptureDeviceManager& manager,
                             const std::shared_ptr<PallexCaptureDevice>& device) override;
    void didFailToInitializeDevice(PallexCaptureDeviceManager& manager,
                                   const std::shared_ptr<PallexCaptureDevice>& device,
                                   const QString& reason) override;
    void didRemoveDevice(PallexCaptureDeviceManager& manager,
                         const std::shared_ptr<PallexCaptureDevice>& device) override;
    // Main thread: every device the manager reported, in report order.
    const std::vector<std::shared_ptr<PallexCaptureDevice>>& otherDevices() const { return otherDevices_; }
    // Devices found this soon after launch were there at start-up and are not announced as ready.
    static constexpr double kDeviceReadyQuietSeconds = 15.0;

private:
    class DeviceCaptureSource;
    enum class DeviceCaptureEnd { Finalize, Abort };
    void endDeviceCapture(DeviceCaptureEnd end);
    void afterDeviceCaptureEnd(std::function<void()> work);
    void showDeviceAlert(const std::shared_ptr<PallexCaptureDevice>& device, std::int64_t code,
                         bool delivered);
    void postDeviceNotification(const QString& title, const QString& body);
    std::vector<std::shared_ptr<PallexCaptureDevice>> otherDevices_;  // main thread
    std::shared_ptr<PallexCaptureDevice> otherDevice_;      // main thread; cleared by endCapture
    std::shared_ptr<PallexCaptureDevice> deviceInCapture_;  // main thread; until its capture is ended
    bool deviceDelivering_ = false;                         // main thread: its capture file was created
    std::uint64_t deviceCaptureGeneration_ = 0;             // main thread: one per device capture started
    std::unique_ptr<CaptureSource> deviceCaptureSource_;
    // Ends device captures off the main thread: finalizing waits for the packet queue and may wait for the
    // network before an upload.
    std::unique_ptr<SerialQueue> deviceCaptureEndQueue_;

    // --- Remote sensors (AppDelegateSensors.cpp) ---
public:
    // Main thread: the capture options dialog of a single-sensor capture, prefilled with what was chosen the
    // last time for that sensor; none when the user cancelled. The tray shows a dialog, the command-line tool
    // answers from its flags.
    using SensorOptionsChooser = std::function<std::optional<SensorCaptureOptions>(
        const QVariantMap& sensor, bool isGoSensor, const std::optional<SensorCaptureOptions>& remembered)>;
    void setSensorOptionsChooser(SensorOptionsChooser chooser) { sensorOptionsChooser_ = std::move(chooser); }
    // Main thread: the multi-sensor panel on these source entries; the entries as edited when the user
    // started, none when cancelled.
    using MultiSensorPanelRunner = std::function<std::optional<QVariantList>(const QVariantList& entries)>;
    void setMultiSensorPanelRunner(MultiSensorPanelRunner runner) { multiSensorPanelRunner_ = std::move(runner); }

    // The commands (main thread); the modifiers are those held at the command.
    void onSensorCapture(const QVariantMap& sensor, bool optionKey = false, bool shiftKey = false);
    void startCaptureWithSensor(const QVariantMap& sensor);
    void startCaptureWithSensor(const QVariantMap& sensor, bool isGoSensor);
    void restartCaptureWithSensor();
    void onMultiSensorCapture(bool optionKey = false, bool shiftKey = false);
    void startMultiSourceCapture();
    // The source entries the multi-sensor panel opens with (the last configuration, else three defaults).
    QVariantList multiSourceEntries() const;
    // Starts a merged capture on these entries without the panel (the checks have passed).
    void startMultiSourceCaptureWithEntries(const QVariantList& entries);
    // The factory login offered to "wlanpi" sensors (a setting).
    KorvidCredentials wlanPiDefaultCredentials() const;

    // SingleSensorCaptureSourceDelegate
    void sensorStreamDidOpen(SingleSensorCaptureSource& source, int linkType) override;
    void sensorDidCapturePackets(SingleSensorCaptureSource& source, std::vector<PallexPacket::Ptr>& packets) override;
    void sensorStreamDidEnd(SingleSensorCaptureSource& source) override;
    void sensorScriptDidFail(SingleSensorCaptureSource& source, int exitStatus, const QString& message) override;
    void sensorDidFail(SingleSensorCaptureSource& source, int korvidCode, const QString& message) override;
    std::optional<KorvidCredentials> credentialsForSensor(SingleSensorCaptureSource& source, bool* persist) override;
    // PallexMultiSourceCaptureEngineDelegate
    void didStart(PallexMultiSourceCaptureEngine& engine) override;
    void didStop(PallexMultiSourceCaptureEngine& engine) override;
    void didCapturePacket(PallexMultiSourceCaptureEngine& engine, PallexPacket::Ptr packet) override;
    void didCapturePackets(PallexMultiSourceCaptureEngine& engine, std::vector<PallexPacket::Ptr>& packets) override;
    void waitForRoom(PallexMultiSourceCaptureEngine& engine) override;
    void sourceDidTerminate(PallexMultiSourceCaptureEngine& engine, PallexCaptureSource& source, int code) override;

    // Main thread: the running single-sensor capture's source, the running multi-sensor engine.
    std::shared_ptr<SingleSensorCaptureSource> sensorSource() const;
    std::shared_ptr<PallexMultiSourceCaptureEngine> multiSourceCaptureEngine() const;
    // Main thread: waits until every sensor capture that has ended is finalized (tests, quitting).
    void waitForSensorCaptureEnd();

private:
    enum class SensorCaptureEnd { Finalize, Abort };
    void endSensorCapture(SensorCaptureEnd end);
    void afterSensorCaptureEnd(std::function<void()> work);
    void launchSensorCapture(const QVariantMap& sensor, bool isGoSensor, const SensorCaptureOptions& options);
    // started: whether the capture had started when the script failed.
    void showSensorScriptAlert(std::shared_ptr<SingleSensorCaptureSource> source, int exitStatus,
                               const QString& message, bool started);
    void showSensorConnectionAlert(std::shared_ptr<SingleSensorCaptureSource> source, int code);
    void showMultiSourceAlert(std::shared_ptr<PallexMultiSourceCaptureEngine> engine, const QString& name, int code);
    void showSensorProgressAfterDelay(std::uint64_t generation);
    // Main thread: the capture this answer belongs to is still the one Starting.
    bool isCurrentSensorCapture(std::uint64_t generation) const;
    // Any thread: the running sensor capture's file was created, so frames are being recorded.
    bool sensorCaptureIsDelivering() const;

    SensorOptionsChooser sensorOptionsChooser_;
    MultiSensorPanelRunner multiSensorPanelRunner_;
    QVariantMap selectedSensor_;  // main thread
    bool forgetCredentialsAtLaunch_ = false;  // main thread: the Option key at the command
    mutable std::mutex sensorMutex_;  // guards the four below (read on client and reader threads)
    std::shared_ptr<SingleSensorCaptureSource> sensorSource_;
    std::optional<KorvidCredentials> defaultCredentials_;
    std::shared_ptr<PallexMultiSourceCaptureEngine> multiSourceCaptureEngine_;
    bool sensorDelivering_ = false;  // the running sensor capture's file was created
    std::uint64_t sensorCaptureGeneration_ = 0;  // main thread: one per sensor capture started
    std::unique_ptr<SerialQueue> sensorCaptureEndQueue_;  // "pallex-sensor-end", as for devices
};

}  // namespace pallex
