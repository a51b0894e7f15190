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
// after-saving actions).
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/CaptureDisplay.h"
#include "app/CaptureSource.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexPacket.h"
#include "platform/Presenter.h"
#include "platform/SerialQueue.h"

namespace pallex {

class Preferences;

class AppDelegate final : public QObject, public PallexPacketDelegate {
    Q_OBJECT

public:
    // Packets waiting in the queue may hold at most this many bytes; beyond it frames are dropped and counted.
    static constexpr std::uint64_t kDefaultQueueByteLimit = 256ull * 1024 * 1024;

    AppDelegate(Preferences& preferences, Presenter& presenter, CaptureDisplay& display, QObject* parent = nullptr);
    ~AppDelegate() override;

    static AppDelegate* sharedInstance();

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
    // Bytes of packets waiting in the queue; a source that can wait (a file) waits while this is high.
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

private:
    void resetCounters();
    void requestProgressUpdate(bool force);
    CaptureProgress currentProgress() const;
    void postCaptureNotification(const QString& uploader, const QString& subtitle, const QString& body,
                                 const QVariantMap& extra);
    void runCommandOnFile(const QString& destination);
    void openInApplication(const QString& destination);
    void reportWriteError(const Error& error);
    void startUploadAfterCapture(const QString& service, const QString& path);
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
    std::atomic<std::uint64_t> queuedBytes_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::uint64_t queueByteLimit_ = kDefaultQueueByteLimit;
    std::atomic<bool> writeErrorReported_{false};
    CaptureSource* source_ = nullptr;  // main thread
};

}  // namespace pallex
