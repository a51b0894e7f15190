// One capture, from its command to the delivery of its last file: its names and place, its files, limits and
// counters, and its own packet queue. The next capture may start while this one still delivers; the two share
// none of this state.
//
// Threads: created and prepared on the main thread; createCaptureWithDataLinkType and finalizeCapture on the
// source's thread; packets, limits, rotation, the time limit and the last file's fate on the session's packet
// queue worker ("pallex-packets"), or on a file reader that runs the queue's operations itself once it has
// done what came before (one at a time all the same: "packet-queue worker" below means either). Counters
// shown elsewhere are atomics or taken under countsMutex_.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/CaptureDisplay.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexPacket.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"

namespace pallex {

class AppDelegate;
class Preferences;

class CaptureSession final : public PallexPacketDelegate,
                             public std::enable_shared_from_this<CaptureSession> {
public:
    using Ptr = std::shared_ptr<CaptureSession>;

    // Packets waiting in the queue may hold at most this many bytes; beyond it frames are dropped and
    // counted.
    static constexpr std::uint64_t kDefaultQueueByteLimit = 256ull * 1024 * 1024;

    CaptureSession(AppDelegate& controller, std::uint64_t number);
    ~CaptureSession() override;
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    std::uint64_t number() const { return number_; }

    // --- Main thread, before the source starts ---
    void setModifiers(bool launchInExternalApplication, bool ignoreCaptureLimits);
    // Chooses prefix and place; false when the user cancelled the folder chooser. Also on the source thread
    // when a live capture falls back to a file (mayAsk false: no chooser then).
    bool prepareFiles(bool mayAsk);
    void markStarted();

    // --- Source side ---
    void createCaptureWithDataLinkType(std::int64_t dataLinkType);
    bool enqueuePacket(PallexPacket::Ptr packet);
    // runHere: the calling thread may wait for the work, and runs it itself once the queue has done what came
    // before (SerialQueue::runOperations).
    void enqueuePackets(std::vector<PallexPacket::Ptr>& packets, bool runHere = false);
    // A stream source's thread, before it queues a burst: waits while more than kStreamWindowBytes are queued, so
    // a stream that outruns the disk is held back at its sender (the sensor's connection fills) instead of the
    // queue growing until frames are dropped. Returns once there is room, the queue has run empty, or the
    // session has ended.
    void waitForRoom();
    static constexpr std::uint64_t kStreamWindowBytes = 2ull * 1024 * 1024;
    // Blocks until every queued packet is written, then ends the capture (once, whoever calls it).
    void finalizeCapture();
    void addDroppedFrames(std::uint64_t count) { droppedFrames_ += count; }

    // --- Packet-queue worker ---
    void didProcessPacket(PallexPacket& packet) override;
    bool checkCapture();
    bool rotateCaptureFiles();
    bool finalizeCaptureFile();
    void timerExpired();
    void requestProgressUpdate(bool force);

    // --- Any thread ---
    bool isMultipleFileCapture() const { return multiple_; }
    bool captureWillLaunchInExternalApplication() const { return live_; }
    bool ignoreCaptureLimits() const { return ignoreCaptureLimits_; }
    void setCaptureLimits();
    void startCaptureTimer();
    void stopCaptureTimer();
    // Asks the session to end: its own timers stop; the controller stops its source if it is the running one.
    void endCapture();
    void cancel() { userCanceled_ = true; }
    bool userCanceled() const { return userCanceled_.load(); }
    bool running() const { return running_.load(); }
    bool started() const { return started_.load(); }
    bool ended() const { return ended_.load(); }
    std::uint64_t totalFrames() const;
    std::uint64_t totalBytes() const;
    std::uint64_t droppedFrames() const { return droppedFrames_.load(); }
    QString droppedSuffix() const;
    // "N frames (X)" over the kept files, with the dropped count when there is one.
    QString summary() const;
    std::uint64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    std::optional<Error> captureError() const;
    QStringList deliveredFiles() const;
    QString captureFilePrefix() const { return prefix_; }
    QString captureFileLocation() const { return location_; }
    std::int64_t totalCaptureFiles() const { return totalCaptureFiles_.load(); }
    std::int64_t maxCaptureFiles() const { return maxCaptureFiles_; }
    SerialQueue& packetQueue() { return *packetQueue_; }
    // Frames and bytes of the live stream, once the capture has ended.
    std::uint64_t lastFileFrames() const { return lastFileFrames_.load(); }
    std::uint64_t lastFileBytes() const { return lastFileBytes_.load(); }
    double timeLastOperationCompleted() const { return timeLastOperationCompleted_.load(); }
    void setQueueByteLimitForTesting(std::uint64_t bytes) { queueByteLimit_ = bytes; }
    // Any thread: a live stream whose reader has not taken the rest within the grace period is given up, so
    // a stop never waits on a stalled analyser.
    void abandonLiveStream();
    // Main thread: a second interrupt. Drops what is still queued, closes the file at a block boundary
    // (giving up on a stalled reader within two seconds) without delivering it, and returns where it is.
    QStringList stopImmediately();

    // The file moves of delivery (any thread): bookkeeping for what was delivered.
    bool saveCaptureFile(const QString& source, const QString& destination, bool replaceExisting,
                         std::uint64_t frames);

    // Monotonic seconds from the coarse clock: a few nanoseconds, fine for sub-second timing per frame.
    static double coarseSeconds();

private:
    void captureDidEnd();
    void endOnWorker();
    PallexCaptureFile::Ptr createCaptureFileWithDataLinkType(std::int64_t dataLinkType);
    void releaseQueuedBytes();
    // Notes the time of the last write (and, for a file, offers progress): every kFramesPerWriteMark written
    // frames and whenever the queue runs empty, rather than a clock read per frame.
    void markWritten();
    std::uint64_t sumOfKeptFiles(const std::vector<std::uint64_t>& counts) const;
    CaptureProgress currentProgress() const;
    void writeFailed();
    // Packet-queue worker, once a write failed: what the writer took back out of the file is dropped too.
    void countFramesTakenBack();
    void reportWriteError(const Error& error);
    void deliverIncompleteFile(const Error& error);
    void failCapture(const QString& message, const QString& informative);
    void showSaveFailure(const QString& reason, const QString& keptAt);
    void shiftNumberedFiles();
    void recordClosedFile(std::uint64_t frames, const QString& path);

public:
    // ".pcapng", or ".pcap" for classic files: numbered files carry it too.
    QString extension() const;

private:
    AppDelegate& controller_;
    Preferences& preferences_;
    const std::uint64_t number_;
    std::unique_ptr<SerialQueue> packetQueue_;

    std::atomic<bool> live_{false};
    bool ignoreCaptureLimits_ = false;
    bool multiple_ = false;
    bool legacyFormat_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> userCanceled_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> abandoned_{false};

    // Names and place: set before the source starts (prepareFiles), fixed for the whole capture.
    QString prefix_;
    QString location_;
    QString temporaryDirectory_;
    QString subFolder_;  // the folder of a multiple-file capture, once created; packet-queue worker

    // The file and its limits: packet-queue worker once running.
    PallexCaptureFile::Ptr captureFile_;
    std::atomic<PallexCaptureFile*> liveWriter_{nullptr};  // the analyser's stream; never replaced once set
    QString temporaryPath_;                                // the file being written now
    std::int64_t maxCaptureFileSize_ = 0;
    std::int64_t maxCaptureFileFrames_ = 0;
    std::int64_t maxCaptureFiles_ = 1;
    double maxCaptureTime_ = 0;
    std::atomic<std::int64_t> totalCaptureFiles_{0};
    std::atomic<double> timeLastOperationCompleted_{0};  // monotonic seconds of the last write; 0 = none
    // Nothing more may be written: a file could not be delivered or created, or the folder went away.
    std::atomic<bool> stopped_{false};

    mutable std::mutex countsMutex_;
    std::vector<std::uint64_t> frameCountStack_;  // per delivered (or handed-over) file
    std::vector<std::uint64_t> byteCountStack_;
    QStringList deliveredFiles_;
    std::optional<Error> captureError_;

    std::atomic<std::uint64_t> captureTimerGeneration_{0};
    std::atomic<double> lastUpdate_{0};
    // Written by the sources' threads, so on a cache line of their own, away from what the worker writes for
    // every frame.
    alignas(64) std::atomic<std::uint64_t> queuedBytes_{0};
    std::atomic<std::uint64_t> droppedFrames_{0};
    std::uint64_t queueByteLimit_ = kDefaultQueueByteLimit;  // read with queuedBytes_ for every burst
    std::atomic<int> roomWaiters_{0};  // threads in waitForRoom: the worker tells them when bytes go
    std::mutex roomMutex_;
    std::condition_variable room_;
    // Packet-queue worker only: bytes of processed packets not yet taken off queuedBytes_.
    alignas(64) std::uint64_t processedBytesPending_ = 0;
    static constexpr std::uint64_t kQueuedBytesReleaseStep = 64 * 1024;
    std::uint32_t framesSinceWriteMark_ = 0;  // written since markWritten last ran
    static constexpr std::uint32_t kFramesPerWriteMark = 32;
    bool writeFailureSeen_ = false;  // packet-queue worker only
    std::atomic<bool> writeErrorReported_{false};
    std::atomic<std::uint64_t> lastFileFrames_{0};
    std::atomic<std::uint64_t> lastFileBytes_{0};
};

}  // namespace pallex
