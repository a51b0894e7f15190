// The capture session: files, limits, rotation, the time limit, and the end of a capture. Each function says
// which thread runs it when that is not the packet-queue worker.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <ctime>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Bytes a queued packet holds: its record plus the allocation around it.
std::uint64_t queuedCost(const PallexPacket& packet) { return packet.dataLength() + sizeof(PallexPacket) + 64; }

}  // namespace

double AppDelegate::coarseSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QString AppDelegate::temporaryFilePath() const {
    const bool legacy = preferences_.boolForKey(PreferenceKey::LegacyCaptureFileFormat);
    return temporaryDirectory_ + QLatin1Char('/') + captureFilePrefix_ +
           (legacy ? QStringLiteral(".pcap") : QStringLiteral(".pcapng"));
}

void AppDelegate::setCaptureLimits() {
    maxCaptureTime_ = 0;
    maxCaptureFileSize_ = 0;
    maxCaptureFileFrames_ = 0;
    if (ignoreCaptureLimits_) return;
    if (preferences_.boolForKey(PreferenceKey::LimitCaptureFile)) {
        const qint64 value = preferences_.integerForKey(PreferenceKey::LimitCaptureFileValue);
        switch (preferences_.integerForKey(PreferenceKey::LimitCaptureFileUnits)) {
            case 0: maxCaptureFileSize_ = value * 1000; break;
            case 1: maxCaptureFileSize_ = value * 1000 * 1000; break;
            case 2: maxCaptureTime_ = static_cast<double>(value); break;
            case 3: maxCaptureTime_ = static_cast<double>(value) * 60; break;
            case 4: maxCaptureFileFrames_ = value; break;
            default: break;
        }
    }
    if (maxCaptureTime_ > 0) startCaptureTimer();
}

void AppDelegate::startCaptureTimer() {
    // A newer generation cancels every timer started before it. The expiry runs on the packet queue, behind
    // the packets already waiting, so time rotation never races a write.
    const std::uint64_t generation = ++captureTimerGeneration_;
    QPointer<AppDelegate> self(this);
    dispatchMainAfter(maxCaptureTime_, [self, generation] {
        if (!self || self->captureTimerGeneration_ != generation) return;
        AppDelegate* controller = self.data();
        controller->packetQueue_->addOperation([controller, generation] {
            if (controller->captureTimerGeneration_ == generation) controller->timerExpired();
        });
    });
}

void AppDelegate::stopCaptureTimer() { ++captureTimerGeneration_; }

// Main thread. The figures are taken on the packet-queue worker, behind the packets already waiting.
void AppDelegate::startUpdateTimer() {
    auto refresh = [this] { packetQueue_->addOperation([this] { requestProgressUpdate(true); }); };
    refresh();
    updateTimer_ = std::make_unique<QTimer>();
    QObject::connect(updateTimer_.get(), &QTimer::timeout, this, refresh);
    updateTimer_->start(1000);
}

void AppDelegate::stopUpdateTimer() { updateTimer_.reset(); }

void AppDelegate::timerExpired() { rotateCaptureFiles(); }

PallexCaptureFile::Ptr AppDelegate::createCaptureFileWithDataLinkType(std::int64_t dataLinkType) {
    const QString path = temporaryFilePath();
    setCaptureLimits();
    return PallexCaptureFile::createCaptureFileWithPath(path.toStdString(), dataLinkType);
}

void AppDelegate::resetCounters() {
    totalCaptureFiles_ = 1;
    lastUpdate_ = 0;
    {
        std::lock_guard lock(countsMutex_);
        frameCountStack_.clear();
        byteCountStack_.clear();
        deliveredFiles_.clear();
        multipleFileFolder_.clear();
        captureError_.reset();
    }
    timeLastOperationCompleted_ = 0;
    queuedBytes_ = 0;
    droppedFrames_ = 0;
    writeErrorReported_ = false;
    rotationFailed_ = false;
    captureFile_.reset();
}

// Source thread.
void AppDelegate::createCaptureWithDataLinkType(std::int64_t dataLinkType) {
    resetCounters();
    if (Result<QString> directory = captureTemporaryDirectory()) {
        temporaryDirectory_ = *directory;
    } else {
        logLine(directory.error().message);
    }
    if (captureWillLaunchInExternalApplication()) {
        captureFile_ = launchExternalApplicationUsingDataLinkType(dataLinkType);
        if (!captureFile_) {
            // No analyser: an ordinary file capture, named and placed now.
            launchCaptureInExternalApplication_ = false;
            prepareFiles(false);
        }
    }
    if (!captureFile_ && !temporaryDirectory_.isEmpty()) {
        captureFile_ = createCaptureFileWithDataLinkType(dataLinkType);
    }
    captureDidStart();
    QPointer<AppDelegate> self(this);
    const bool live = captureWillLaunchInExternalApplication();
    dispatchMain([self, live] {
        if (!self) return;
        if (live) {
            self->startWatchdog();
        } else {
            self->startUpdateTimer();
        }
    });
}

// Source thread.
void AppDelegate::captureDidStart() {
    running_ = true;
    if (services_.power != nullptr) {
        Result<PowerAssertionId> assertion =
            services_.power->createNoIdleSleepAssertion(QStringLiteral("Pallex is capturing"));
        if (assertion) {
            sleepAssertionId_ = *assertion;
        } else {
            logLine("Failed to create no idle sleep assertion. Continuing with capture anyway...");
        }
    }
    startHopperIfNeeded();
    QPointer<AppDelegate> self(this);
    dispatchMain([self] {
        if (self) self->display_.updateStatusItem();
    });
}

// Any thread.
bool AppDelegate::enqueuePacket(PallexPacket::Ptr packet) {
    const std::uint64_t cost = queuedCost(*packet);
    // The disk (or an analyser) slower than the source must not grow the queue without bound: past the limit
    // frames are dropped and counted, and the count is shown.
    if (queuedBytes_.fetch_add(cost) + cost > queueByteLimit_) {
        queuedBytes_ -= cost;
        ++droppedFrames_;
        return false;
    }
    packet->setDelegate(this);
    packetQueue_->addOperation(std::move(packet));
    return true;
}

void AppDelegate::enqueuePackets(std::vector<PallexPacket::Ptr>& packets) {
    std::vector<std::unique_ptr<Operation>> accepted;
    accepted.reserve(packets.size());
    // The whole burst is accounted in one step when it fits, which is the usual case: the counter is shared
    // with the packet-queue worker, and touching it once per frame from both threads costs more than the
    // frames themselves.
    std::uint64_t total = 0;
    for (const PallexPacket::Ptr& packet : packets) total += queuedCost(*packet);
    const bool fits = queuedBytes_.fetch_add(total) + total <= queueByteLimit_;
    if (!fits) queuedBytes_ -= total;
    for (PallexPacket::Ptr& packet : packets) {
        if (!fits) {
            const std::uint64_t cost = queuedCost(*packet);
            if (queuedBytes_.fetch_add(cost) + cost > queueByteLimit_) {
                queuedBytes_ -= cost;
                ++droppedFrames_;
                continue;
            }
        }
        packet->setDelegate(this);
        accepted.push_back(std::move(packet));
    }
    packets.clear();
    packetQueue_->addOperations(accepted);
}

// Packet-queue worker.
void AppDelegate::releaseQueuedBytes() {
    if (processedBytesPending_ == 0) return;
    // Never below zero: packets of a capture that ended may still be released after the next one reset the
    // count, and a wrapped count would drop every frame after.
    std::uint64_t current = queuedBytes_.load(std::memory_order_relaxed);
    while (!queuedBytes_.compare_exchange_weak(
        current, current > processedBytesPending_ ? current - processedBytesPending_ : 0)) {
    }
    processedBytesPending_ = 0;
}

void AppDelegate::didProcessPacket(PallexPacket& packet) {
    processedBytesPending_ += queuedCost(packet);
    if (processedBytesPending_ >= kQueuedBytesReleaseStep) releaseQueuedBytes();
    // Heard before the hopper tuned its first channel, though processed after: the former channel's frame.
    if (hoppingListSet_ && hopperStarted_ && packet.timestamp() < hoppingSinceMicros_) return;
    if (!checkCapture()) return;
    if (!captureFile_ || !captureFile_->isOpen()) return;
    captureFile_->dumpPacket(packet);
    if (captureFile_->writeError()) {
        if (captureWillLaunchInExternalApplication()) {
            // The analyser stopped reading: its exit ends the capture, without an alert.
            endCapture();
        } else {
            reportWriteError(*captureFile_->writeError());
        }
        return;
    }
    timeLastOperationCompleted_.store(coarseSeconds(), std::memory_order_relaxed);
    if (!captureWillLaunchInExternalApplication()) requestProgressUpdate(false);
}

bool AppDelegate::checkCapture() {
    // Frames heard before the hopper tunes its first channel belong to whatever channel the adapter was on.
    if (hoppingListSet_ && !hopperStarted_) return false;
    if (rotationFailed_) {
        // The file that filled up could not be delivered: nothing may be written over it.
        ++droppedFrames_;
        return false;
    }
    if (!captureFile_) return true;
    if (maxCaptureFileSize_ > 0 && captureFile_->size() >= static_cast<std::uint64_t>(maxCaptureFileSize_)) {
        return rotateCaptureFiles();
    }
    if (maxCaptureFileFrames_ > 0 && captureFile_->frames() >= static_cast<std::uint64_t>(maxCaptureFileFrames_)) {
        return rotateCaptureFiles();
    }
    return true;
}

bool AppDelegate::rotateCaptureFiles() {
    if (!captureFile_ || !isMultipleFileCapture() ||
        (!preferences_.boolForKey(PreferenceKey::RotateCaptureFiles) && totalCaptureFiles_ >= maxCaptureFiles_)) {
        endCapture();
        return false;
    }
    const std::int64_t dataLinkType = captureFile_->dataLinkType();
    if (!finalizeCaptureFile()) {
        // The file stays at its temporary path; stop here rather than write a new file over it.
        rotationFailed_ = true;
        ++droppedFrames_;
        endCapture();
        return false;
    }
    if (totalCaptureFiles_ < maxCaptureFiles_) ++totalCaptureFiles_;
    captureFile_ = createCaptureFileWithDataLinkType(dataLinkType);
    return true;
}

bool AppDelegate::finalizeCaptureFile() {
    if (!captureFile_) return false;
    captureFile_->close();
    if (captureFile_->writeError()) {
        reportWriteError(*captureFile_->writeError());
        return false;
    }
    const QString path = QString::fromStdString(captureFile_->path().value_or(std::string()));
    {
        std::lock_guard lock(countsMutex_);
        frameCountStack_.push_back(captureFile_->frames());
        const qint64 onDisk = QFileInfo(path).size();
        byteCountStack_.push_back(onDisk > 24 ? static_cast<std::uint64_t>(onDisk - 24) : 0);
    }

    if (captureFileLocation_ == QLatin1String("AskForEachCapture")) {
        QPointer<AppDelegate> self(this);
        const QString name = QFileInfo(path).fileName();
        dispatchMain([self, path, name] {
            if (!self) return;
            self->presenter_.activate();
            const std::optional<QString> destination =
                self->presenter_.chooseSaveDestination({QStringLiteral("Save"), name, QStringLiteral("pcapng")});
            // Cancelled: the file stays in the temporary folder.
            if (destination) self->saveCaptureFile(path, *destination);
        });
        return true;
    }
    if (captureFileLocation_ == QLatin1String("CloudShark") || captureFileLocation_ == QLatin1String("AristaPackets")) {
        if (!isMultipleFileCapture()) startUploadAfterCapture(captureFileLocation_, path);
        return true;
    }
    if (!isMultipleFileCapture()) {
        return saveCaptureFile(path, QDir(captureFileLocation_).filePath(QFileInfo(path).fileName()));
    }
    const QDir folder(QDir(captureFileLocation_).filePath(captureFilePrefix_));
    if (!QDir().mkpath(folder.path())) {
        showSaveAlertWithMessage(QStringLiteral("The folder %1 could not be created.").arg(folder.path()));
        return false;
    }
    // 001 is always the newest: shift the others up, the oldest falls off the end. The folder holds at most
    // totalCaptureFiles_ - 1 earlier files, so the numbers above that need not be looked at.
    for (std::int64_t k = std::min(maxCaptureFiles_, totalCaptureFiles_ + 1); k >= 2; --k) {
        const QString older = folder.filePath(numberedCaptureFileName(captureFilePrefix_, k));
        const QString newer = folder.filePath(numberedCaptureFileName(captureFilePrefix_, k - 1));
        if (!QFileInfo::exists(newer)) continue;
        if (QFileInfo::exists(older)) QFile::remove(older);
        if (!QFile::rename(newer, older)) logFormat("Failed to rename %s", qPrintable(newer));
    }
    return saveCaptureFile(path, folder.filePath(numberedCaptureFileName(captureFilePrefix_, 1)));
}

std::uint64_t AppDelegate::sumOfKeptFiles(const std::vector<std::uint64_t>& counts) const {
    std::lock_guard lock(countsMutex_);
    // Only the files still on disk count: the last maxCaptureFiles of them (the last one for a single file).
    const std::size_t kept = maxCaptureFiles_ < 2 ? 1 : static_cast<std::size_t>(maxCaptureFiles_);
    const std::size_t first = counts.size() > kept ? counts.size() - kept : 0;
    std::uint64_t total = 0;
    for (std::size_t i = first; i < counts.size(); ++i) total += counts[i];
    return total;
}

std::uint64_t AppDelegate::totalFrames() const { return sumOfKeptFiles(frameCountStack_); }

std::uint64_t AppDelegate::totalBytes() const { return sumOfKeptFiles(byteCountStack_); }

void AppDelegate::reportWriteError(const Error& error) {
    {
        std::lock_guard lock(countsMutex_);
        if (!captureError_) captureError_ = error;
    }
    if (writeErrorReported_.exchange(true)) return;
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("The capture could not be written.");
    alert.informativeText = QString::fromStdString(error.message) +
                            QStringLiteral("\nThe capture has been stopped; files already saved are kept.");
    presenter_.post(alert);
    endCapture();
}

// Packet-queue worker: throttled to ten refreshes a second; the figures are taken here, drawn on the main
// thread.
void AppDelegate::requestProgressUpdate(bool force) {
    const double now = coarseSeconds();
    if (!force && now - lastUpdate_.load(std::memory_order_relaxed) < 0.1) return;
    lastUpdate_.store(now, std::memory_order_relaxed);
    const CaptureProgress progress = currentProgress();
    QPointer<AppDelegate> self(this);
    dispatchMain([self, progress] {
        if (self && self->started_) self->display_.updateProgress(progress);
    });
}

CaptureProgress AppDelegate::currentProgress() const {
    CaptureProgress progress;
    if (captureFile_) {
        progress.frames = captureFile_->frames();
        progress.bytes = captureFile_->size();
    }
    progress.fileNumber = totalCaptureFiles_;
    progress.maxFiles = isMultipleFileCapture() ? maxCaptureFiles_ : 1;
    progress.dropped = droppedFrames_.load();
    progress.title =
        QStringLiteral("%1 frames (%2)").arg(progress.frames).arg(formatByteCount(progress.bytes)) + droppedSuffix();
    return progress;
}

// Any thread: the work runs on the main thread.
void AppDelegate::endCapture() {
    stopCaptureTimer();
    QPointer<AppDelegate> self(this);
    dispatchMain([self] {
        if (!self) return;
        self->stopUpdateTimer();
        self->stopWatchdog();
        if (self->source_ != nullptr) {
            CaptureSource* source = std::exchange(self->source_, nullptr);
            source->stopCapture();
        }
        self->display_.hideProgress();
    });
}

void AppDelegate::cancelCapture() {
    userCanceled_ = true;
    endCapture();
}

void AppDelegate::abortCapture() {
    cancelCapture();
    finalizeCapture();
}

// Source thread: blocks until every queued packet is written.
void AppDelegate::finalizeCapture() {
    packetQueue_->waitUntilAllOperationsAreFinished();
    captureDidEnd();
}

void AppDelegate::captureDidEnd() {
    running_ = false;
    started_ = false;
    stopCaptureTimer();
    if (const PowerAssertionId assertion = sleepAssertionId_.exchange(0); assertion != 0 && services_.power) {
        services_.power->release(assertion);
    }
    if (captureWillLaunchInExternalApplication()) {
        if (captureFile_) captureFile_->close();  // the analyser sees the end of its input
        const std::uint64_t frames = captureFile_ ? captureFile_->frames() : 0;
        const std::uint64_t bytes = captureFile_ ? captureFile_->size() : 0;
        QPointer<AppDelegate> self(this);
        dispatchMain([self, frames, bytes] {
            if (!self) return;
            self->stopWatchdog();
            if (self->lastLaunchedApplication_ != nullptr) {
                self->lastLaunchedApplication_->cleanup();
                self->lastLaunchedApplication_ = nullptr;
            }
            if (!self->userDidTerminateExternalApplication_ &&
                self->preferences_.boolForKey(PreferenceKey::ShowCaptureCompleteNotification)) {
                self->postCaptureNotification(QStringLiteral("ExternalApplication"), QString(),
                                              QStringLiteral("%1 frames (%2)").arg(frames).arg(formatByteCount(bytes)),
                                              {});
            }
        });
    } else if (userCanceled_) {
        if (captureFile_) captureFile_->close();
        if (isMultipleFileCapture() && !captureFileLocation_.isEmpty() && !captureFilePrefix_.isEmpty() &&
            captureFileLocation_ != QLatin1String("AskForEachCapture")) {
            QDir(QDir(captureFileLocation_).filePath(captureFilePrefix_)).removeRecursively();
        }
        if (captureFile_) captureFile_->remove();
    } else if (rotationFailed_) {
        // Already reported; the undelivered file stays in the temporary folder.
    } else if (captureFile_ && captureFile_->writeError()) {
        captureFile_->close();
    } else if (captureFile_ && captureFile_->frames() > 0) {
        finalizeCaptureFile();
    } else {
        if (captureFile_) {
            captureFile_->close();
            captureFile_->remove();
        }
        if (!isMultipleFileCapture()) {
            Alert alert;
            alert.style = Alert::Style::Warning;
            alert.messageText = QStringLiteral("No frames were captured.");
            alert.informativeText = QStringLiteral(
                "Please review the capture options and try again if you expect activity on the selected channel.");
            presenter_.post(alert);
        }
    }
    QPointer<AppDelegate> self(this);
    dispatchMain([self] {
        if (!self) return;
        self->stopUpdateTimer();
        self->display_.hideProgress();
        self->display_.updateStatusItem();
        emit self->captureEnded();
    });
}

void AppDelegate::userDidStop() { endCapture(); }

void AppDelegate::onStopCapture() {
    // A live capture whose analyser has quit is noticed by the watchdog soon after.
    QPointer<AppDelegate> self(this);
    dispatchMainAfter(2.0, [self] {
        if (self) self->checkExternalApplication();
    });
    endCapture();
}

void AppDelegate::userDidCancel() {
    // Read before cancelling, on the main thread: a source that has not started delivering has no loop that
    // would finalize the capture. One that has will finalize it itself, so it must not be done twice.
    const bool delivering = running_;
    cancelCapture();
    if (!delivering) {
        QThreadPool::globalInstance()->start([this] { finalizeCapture(); });
    }
}

}  // namespace pallex
