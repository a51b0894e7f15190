// The capture session: names, files, limits, rotation, the time limit, delivery bookkeeping and the end of
// one capture. Each function says which thread runs it when that is not the packet-queue worker.
#include "app/CaptureSession.h"

#include <chrono>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "app/FileDelivery.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Bytes a queued packet holds: its whole allocation, which for a short frame is much more than the frame.
std::uint64_t queuedCost(const PallexPacket& packet) {
    return packet.allocatedSize();
}

bool isSpecialLocation(const QString& location) {
    return location == QLatin1String("AskForEachCapture") || location == QLatin1String("CloudShark") ||
           location == QLatin1String("AristaPackets");
}

// value × factor, or the largest value when the product does not fit: a limit read from the preferences file
// may be anything.
std::int64_t saturatingProduct(std::int64_t value, std::int64_t factor) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(value, factor, &product)) return std::numeric_limits<std::int64_t>::max();
    return product;
}

// A time limit beyond this is no limit a person could mean; it also keeps the timer's arithmetic finite.
constexpr double kMaxCaptureTimeSeconds = 365.0 * 24 * 3600;

}  // namespace

CaptureSession::CaptureSession(AppDelegate& controller, std::uint64_t number)
    : controller_(controller),
      preferences_(controller.preferences()),
      number_(number),
      packetQueue_(std::make_unique<SerialQueue>("pallex-packets")) {
    // Blocks gathered while packets were waiting go out as soon as the queue has nothing more to do.
    packetQueue_->setIdleHandler([this] {
        releaseQueuedBytes();
        if (captureFile_) {
            // Not waiting for a file's write-behind thread: the next burst is assembled while it writes.
            captureFile_->startFlush();
            if (captureFile_->writeError()) writeFailed();
        }
        if (framesSinceWriteMark_ > 0) markWritten();
    });
}

CaptureSession::~CaptureSession() {
    ++captureTimerGeneration_;
    packetQueue_.reset();  // joins the worker before the state it uses goes
}

double CaptureSession::coarseSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Main thread.
void CaptureSession::setModifiers(bool launchInExternalApplication, bool ignoreCaptureLimits) {
    live_ = launchInExternalApplication;
    ignoreCaptureLimits_ = ignoreCaptureLimits;
}

bool CaptureSession::prepareFiles(bool mayAsk) {
    maxCaptureFiles_ =
        std::clamp<qint64>(preferences_.integerForKey(PreferenceKey::MaxCaptureFiles), 1, 10000);
    prefix_ = captureFilePrefixForTime(QDateTime::currentDateTime());
    legacyFormat_ = preferences_.boolForKey(PreferenceKey::LegacyCaptureFileFormat);

    const QString location = preferences_.stringForKey(PreferenceKey::CaptureFilesLocation);
    if (!isSpecialLocation(location) && !QFileInfo(location).isDir()) {
        preferences_.setString(PreferenceKey::CaptureFilesLocation, controller_.desktopFolder());
    }
    location_ = preferences_.stringForKey(PreferenceKey::CaptureFilesLocation);
    // The Desktop folder does not exist on every account (minimal installs, new homes): create it, as
    // xdg-user-dirs would, rather than fail the first capture. Any other folder that is missing is not made
    // again behind the user's back.
    if (location_ == controller_.desktopFolder() && !QFileInfo::exists(location_) &&
        !QDir().mkpath(location_)) {
        logFormat("Cannot create the capture folder %s", qPrintable(location_));
    }
    multiple_ = !live_ && location_ != QLatin1String("CloudShark") &&
                location_ != QLatin1String("AristaPackets") &&
                preferences_.boolForKey(PreferenceKey::LimitCaptureFile) && maxCaptureFiles_ > 1;

    if (mayAsk && location == QLatin1String("AskForEachCapture") && multiple_) {
        Presenter& presenter = controller_.presenter();
        presenter.activate();
        const std::optional<QString> folder = presenter.chooseFolder({QStringLiteral("Select"), true});
        if (!folder) return false;
        location_ = *folder;
    }
    return true;
}

void CaptureSession::markStarted() {
    started_ = true;
    running_ = false;
    userCanceled_ = false;
}

QString CaptureSession::extension() const {
    return legacyFormat_ ? QStringLiteral(".pcap") : QStringLiteral(".pcapng");
}

void CaptureSession::setCaptureLimits() {
    maxCaptureTime_ = 0;
    maxCaptureFileSize_ = 0;
    maxCaptureFileFrames_ = 0;
    if (ignoreCaptureLimits_) return;
    if (preferences_.boolForKey(PreferenceKey::LimitCaptureFile)) {
        const qint64 value = preferences_.integerForKey(PreferenceKey::LimitCaptureFileValue);
        if (value <= 0) {
            logFormat("LimitCaptureFileValue %lld is not a limit; the capture has none",
                      static_cast<long long>(value));
            return;
        }
        switch (preferences_.integerForKey(PreferenceKey::LimitCaptureFileUnits)) {
            case 0:
                maxCaptureFileSize_ = saturatingProduct(value, 1000);
                break;
            case 1:
                maxCaptureFileSize_ = saturatingProduct(value, 1000 * 1000);
                break;
            case 2:
                maxCaptureTime_ = std::min(static_cast<double>(value), kMaxCaptureTimeSeconds);
                break;
            case 3:
                maxCaptureTime_ = std::min(static_cast<double>(value) * 60, kMaxCaptureTimeSeconds);
                break;
            case 4:
                maxCaptureFileFrames_ = value;
                break;
            default:
                break;
        }
    }
    if (maxCaptureTime_ > 0) startCaptureTimer();
}

void CaptureSession::startCaptureTimer() {
    // A newer generation cancels every timer started before it. The expiry runs on the packet queue, behind
    // the packets already waiting, so time rotation never races a write or the end of the capture.
    const std::uint64_t generation = ++captureTimerGeneration_;
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    dispatchMainAfter(maxCaptureTime_, [weak, generation] {
        const Ptr self = weak.lock();
        if (!self || self->captureTimerGeneration_ != generation) return;
        self->packetQueue_->addOperation([raw = self.get(), generation] {
            if (raw->captureTimerGeneration_ == generation) raw->timerExpired();
        });
    });
}

void CaptureSession::stopCaptureTimer() {
    ++captureTimerGeneration_;
}

void CaptureSession::timerExpired() {
    rotateCaptureFiles();
}

// Any thread: only this session's timers stop here; the controller stops the source if it is still the one
// running this session.
void CaptureSession::endCapture() {
    stopCaptureTimer();
    controller_.endCaptureOf(this);
}

PallexCaptureFile::Ptr CaptureSession::createCaptureFileWithDataLinkType(std::int64_t dataLinkType) {
    setCaptureLimits();
    // A name no other capture can have: two captures may start within the same second, in this process or
    // another.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path =
            QDir(temporaryDirectory_)
                .filePath(QStringLiteral("%1-%2%3")
                              .arg(prefix_.isEmpty() ? QStringLiteral("pallex") : prefix_)
                              .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
                              .arg(extension()));
        Result<PallexCaptureFile::Ptr> file =
            PallexCaptureFile::createCaptureFile(path.toStdString(), dataLinkType);
        if (file) {
            temporaryPath_ = path;
            return std::move(*file);
        }
        if (file.error().code == EEXIST) continue;
        logLine(file.error().message);
        failCapture(QStringLiteral("The capture file could not be created."),
                    QStringLiteral("Cannot create %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(file.error().code))));
        return nullptr;
    }
    failCapture(QStringLiteral("The capture file could not be created."),
                QStringLiteral("No free file name in %1.").arg(temporaryDirectory_));
    return nullptr;
}

// Any thread: the capture cannot go on. Said once; every later frame is counted as dropped.
void CaptureSession::failCapture(const QString& message, const QString& informative) {
    stopped_ = true;
    {
        std::lock_guard lock(countsMutex_);
        if (!captureError_)
            captureError_ = Error{EIO, (message + QLatin1Char(' ') + informative).toStdString()};
    }
    if (writeErrorReported_.exchange(true)) return;
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = message;
    alert.informativeText = informative;
    controller_.presenter().post(alert);
    endCapture();
}

// Source thread.
void CaptureSession::createCaptureWithDataLinkType(std::int64_t dataLinkType) {
    if (ended_) return;  // cancelled and finalized before the source delivered anything
    totalCaptureFiles_ = 1;
    lastUpdate_ = 0;
    timeLastOperationCompleted_ = 0;
    if (Result<QString> directory = captureTemporaryDirectory()) {
        temporaryDirectory_ = *directory;
    } else {
        temporaryDirectory_.clear();
    }
    if (live_) {
        captureFile_ = controller_.launchExternalApplicationUsingDataLinkType(dataLinkType);
        if (captureFile_) {
            liveWriter_ = captureFile_.get();
            setCaptureLimits();
        } else {
            // No analyser: an ordinary file capture, named and placed now.
            live_ = false;
            prepareFiles(false);
        }
    }
    if (!captureFile_) {
        if (temporaryDirectory_.isEmpty()) {
            Result<QString> directory = captureTemporaryDirectory();
            failCapture(QStringLiteral("The capture could not be started."),
                        QString::fromStdString(directory ? std::string("The temporary folder is not usable.")
                                                         : directory.error().message));
        } else {
            captureFile_ = createCaptureFileWithDataLinkType(dataLinkType);
        }
    }
    running_ = true;
    controller_.captureDidStart();
    QPointer<AppDelegate> controller(&controller_);
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    const bool live = live_;
    dispatchMain([controller, weak, live] {
        const Ptr self = weak.lock();
        if (!controller || !self || self->ended_) return;
        controller->startDisplayTimers(*self, live);
    });
}

// Any thread.
bool CaptureSession::enqueuePacket(PallexPacket::Ptr packet) {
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

void CaptureSession::enqueuePackets(std::vector<PallexPacket::Ptr>& packets, bool runHere) {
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
    if (runHere) {
        packetQueue_->runOperations(accepted);
    } else {
        packetQueue_->addOperations(accepted);
    }
}

// Packet-queue worker.
void CaptureSession::releaseQueuedBytes() {
    if (processedBytesPending_ == 0) return;
    std::uint64_t current = queuedBytes_.load(std::memory_order_relaxed);
    while (!queuedBytes_.compare_exchange_weak(
        current, current > processedBytesPending_ ? current - processedBytesPending_ : 0)) {
    }
    processedBytesPending_ = 0;
    // Read after the bytes went: a waiter counts itself before it looks at them, so it is either told or sees
    // the room itself.
    if (roomWaiters_.load() > 0 && queuedBytes_.load() <= kStreamWindowBytes / 2) {
        const std::lock_guard lock(roomMutex_);
        room_.notify_all();
    }
}

// A stream source's thread.
void CaptureSession::waitForRoom() {
    if (queuedBytes_.load(std::memory_order_relaxed) <= kStreamWindowBytes) return;
    std::unique_lock lock(roomMutex_);
    ++roomWaiters_;
    // Until half the window is free, so the sources and the worker meet once per half window, not once per
    // burst. Cancelled packets leave the queue without being counted off, and an ended session writes nothing
    // more: both are looked at every 100 ms, so neither keeps a source here.
    while (queuedBytes_.load() > kStreamWindowBytes / 2 && !ended_.load() && packetQueue_->operationCount() > 0)
        room_.wait_for(lock, std::chrono::milliseconds(100));
    --roomWaiters_;
}

void CaptureSession::didProcessPacket(PallexPacket& packet) {
    processedBytesPending_ += queuedCost(packet);
    if (processedBytesPending_ >= kQueuedBytesReleaseStep) releaseQueuedBytes();
    if (!checkCapture()) return;
    if (!captureFile_ || !captureFile_->isOpen()) {
        // Nowhere to write it (the file could not be created): counted, never silently lost.
        ++droppedFrames_;
        return;
    }
    captureFile_->dumpPacket(packet);
    if (captureFile_->writeError()) {
        ++droppedFrames_;  // this frame did not make it
        writeFailed();
        return;
    }
    if (++framesSinceWriteMark_ >= kFramesPerWriteMark) markWritten();
}

// Packet-queue worker. A busy queue writes 32 frames in microseconds, so the time is as good as per frame
// for the stalled-analyser check (seconds) and the progress display (tenths); a quiet one marks each frame
// from the idle handler.
void CaptureSession::markWritten() {
    framesSinceWriteMark_ = 0;
    timeLastOperationCompleted_.store(coarseSeconds(), std::memory_order_relaxed);
    if (!live_) requestProgressUpdate(false);
}

bool CaptureSession::checkCapture() {
    if (stopped_ || (captureFile_ && captureFile_->writeError())) {
        ++droppedFrames_;
        return false;
    }
    if (!captureFile_) return true;
    if (maxCaptureFileSize_ > 0 && captureFile_->size() >= static_cast<std::uint64_t>(maxCaptureFileSize_)) {
        return rotateCaptureFiles();
    }
    if (maxCaptureFileFrames_ > 0 &&
        captureFile_->frames() >= static_cast<std::uint64_t>(maxCaptureFileFrames_)) {
        return rotateCaptureFiles();
    }
    return true;
}

bool CaptureSession::rotateCaptureFiles() {
    if (!captureFile_ || stopped_ || !isMultipleFileCapture() ||
        (!preferences_.boolForKey(PreferenceKey::RotateCaptureFiles) &&
         totalCaptureFiles_ >= maxCaptureFiles_)) {
        endCapture();
        return false;
    }
    const std::int64_t dataLinkType = captureFile_->dataLinkType();
    if (!finalizeCaptureFile()) {
        // The file stays at its temporary path; stop here rather than write a new file over it.
        stopped_ = true;
        ++droppedFrames_;
        endCapture();
        return false;
    }
    if (totalCaptureFiles_ < maxCaptureFiles_) ++totalCaptureFiles_;
    captureFile_ = createCaptureFileWithDataLinkType(dataLinkType);
    if (!captureFile_) {
        ++droppedFrames_;
        return false;
    }
    return true;
}

void CaptureSession::recordClosedFile(std::uint64_t frames, const QString& path) {
    std::lock_guard lock(countsMutex_);
    frameCountStack_.push_back(frames);
    const qint64 onDisk = QFileInfo(path).size();
    byteCountStack_.push_back(onDisk > 24 ? static_cast<std::uint64_t>(onDisk - 24) : 0);
}

bool CaptureSession::finalizeCaptureFile() {
    if (!captureFile_) return false;
    captureFile_->close();
    if (captureFile_->writeError()) {
        countFramesTakenBack();
        reportWriteError(*captureFile_->writeError());
        return false;
    }
    const QString path = temporaryPath_;
    const std::uint64_t frames = captureFile_->frames();
    const QString name = prefix_ + extension();

    if (location_ == QLatin1String("AskForEachCapture")) {
        recordClosedFile(frames, path);
        QPointer<AppDelegate> controller(&controller_);
        Ptr self = shared_from_this();
        dispatchMain([controller, self, path, name, frames] {
            if (!controller) return;
            Presenter& presenter = controller->presenter();
            presenter.activate();
            SaveRequest request;
            request.prompt = QStringLiteral("Save");
            request.suggestedName = name;
            request.allowedExtension = self->extension().mid(1);
            const std::optional<QString> destination = presenter.chooseSaveDestination(request);
            if (destination) {
                // The save panel has already asked before replacing a file.
                self->saveCaptureFile(path, *destination, true, frames);
            } else {
                controller->announceKeptFile(path);
            }
        });
        return true;
    }
    if (location_ == QLatin1String("CloudShark") || location_ == QLatin1String("AristaPackets")) {
        recordClosedFile(frames, path);
        if (!isMultipleFileCapture()) controller_.startUploadAfterCapture(location_, path, summary());
        return true;
    }
    if (!isMultipleFileCapture()) {
        return saveCaptureFile(path, QDir(location_).filePath(name), false, frames);
    }
    if (subFolder_.isEmpty()) {
        // A folder of this capture's own: never one that another capture (or the user) made.
        Result<QString> folder = FileDelivery::createUniqueFolder(location_, prefix_);
        if (!folder) {
            showSaveFailure(QString::fromStdString(folder.error().message), path);
            return false;
        }
        subFolder_ = *folder;
    } else if (!QFileInfo(subFolder_).isDir()) {
        // Removed under us: the files it held are gone, and re-creating it would hide that.
        {
            std::lock_guard lock(countsMutex_);
            frameCountStack_.clear();
            byteCountStack_.clear();
        }
        showSaveFailure(QStringLiteral("The folder %1 was removed during the capture.").arg(subFolder_),
                        path);
        return false;
    }
    shiftNumberedFiles();
    const QDir folder(subFolder_);
    return saveCaptureFile(path, folder.filePath(numberedCaptureFileName(prefix_, 1, extension())), true,
                           frames);
}

// Packet-queue worker: 001 is always the newest: shift the others up, the oldest falls off the end. The
// folder holds at most totalCaptureFiles_ - 1 earlier files, so the numbers above that need not be looked at.
void CaptureSession::shiftNumberedFiles() {
    const QDir folder(subFolder_);
    for (std::int64_t k = std::min<std::int64_t>(maxCaptureFiles_, totalCaptureFiles_ + 1); k >= 2; --k) {
        const QString older = folder.filePath(numberedCaptureFileName(prefix_, k, extension()));
        const QString newer = folder.filePath(numberedCaptureFileName(prefix_, k - 1, extension()));
        if (!QFileInfo::exists(newer)) continue;
        if (::rename(QFile::encodeName(newer).constData(), QFile::encodeName(older).constData()) != 0) {
            logFormat("Failed to rename %s: %s", qPrintable(newer), std::strerror(errno));
        }
    }
}

// Any thread.
bool CaptureSession::saveCaptureFile(const QString& source, const QString& destination, bool replaceExisting,
                                     std::uint64_t frames) {
    Result<QString> moved = FileDelivery::moveFile(
        source, destination,
        replaceExisting ? FileDelivery::Existing::Replace : FileDelivery::Existing::KeepBoth);
    if (!moved) {
        // Kept where it was written, whole: its frames were captured all the same, and the summary says so.
        if (location_ != QLatin1String("AskForEachCapture")) recordClosedFile(frames, source);
        showSaveFailure(QString::fromStdString(moved.error().message), source);
        return false;
    }
    const QString delivered = *moved;
    if (location_ != QLatin1String("AskForEachCapture")) recordClosedFile(frames, delivered);
    {
        std::lock_guard lock(countsMutex_);
        if (!multiple_) deliveredFiles_.append(delivered);
    }
    controller_.didSaveCaptureFile(*this, delivered);
    return true;
}

// Any thread: the file could not be delivered; say why and where the complete file is.
void CaptureSession::showSaveFailure(const QString& reason, const QString& keptAt) {
    {
        std::lock_guard lock(countsMutex_);
        if (!captureError_) captureError_ = Error{EIO, reason.toStdString()};
    }
    controller_.showSaveFailure(reason, keptAt);
}

std::uint64_t CaptureSession::sumOfKeptFiles(const std::vector<std::uint64_t>& counts) const {
    std::lock_guard lock(countsMutex_);
    // Only the files still on disk count: the last maxCaptureFiles of them (the last one for a single file).
    const std::size_t kept =
        maxCaptureFiles_ < 2 || !multiple_ ? 1 : static_cast<std::size_t>(maxCaptureFiles_);
    const std::size_t first = counts.size() > kept ? counts.size() - kept : 0;
    std::uint64_t total = 0;
    for (std::size_t i = first; i < counts.size(); ++i) total += counts[i];
    return total;
}

std::uint64_t CaptureSession::totalFrames() const {
    return sumOfKeptFiles(frameCountStack_);
}

std::uint64_t CaptureSession::totalBytes() const {
    return sumOfKeptFiles(byteCountStack_);
}

QString CaptureSession::droppedSuffix() const {
    const std::uint64_t dropped = droppedFrames_.load();
    return dropped > 0 ? QStringLiteral(", %1 dropped").arg(dropped) : QString();
}

QString CaptureSession::summary() const {
    return QStringLiteral("%1 frames (%2)").arg(totalFrames()).arg(formatByteCount(totalBytes())) +
           droppedSuffix();
}

std::optional<Error> CaptureSession::captureError() const {
    std::lock_guard lock(countsMutex_);
    return captureError_;
}

QStringList CaptureSession::deliveredFiles() const {
    std::lock_guard lock(countsMutex_);
    if (subFolder_.isEmpty() || !multiple_) return deliveredFiles_;
    QStringList files;
    const QDir folder(subFolder_);
    for (std::int64_t k = 1; k <= maxCaptureFiles_; ++k) {
        const QString path = folder.filePath(numberedCaptureFileName(prefix_, k, extension()));
        if (QFileInfo::exists(path)) files.append(path);
    }
    return files;
}

// Packet-queue worker: the file refused a write, this frame's or (found later, with write-behind or from the
// idle handler's flush) an earlier one's. Ends the capture the first time; every time, what the writer took
// back is counted as dropped.
void CaptureSession::writeFailed() {
    countFramesTakenBack();
    if (std::exchange(writeFailureSeen_, true)) return;
    if (live_) {
        // The analyser stopped reading: its exit ends the capture, without an alert.
        endCapture();
    } else {
        reportWriteError(*captureFile_->writeError());
    }
}

void CaptureSession::countFramesTakenBack() {
    if (captureFile_) droppedFrames_ += captureFile_->takeFramesTakenBack();
}

// Packet-queue worker: the frames written before a write error are kept, as a capture marked incomplete.
void CaptureSession::reportWriteError(const Error& error) {
    {
        std::lock_guard lock(countsMutex_);
        if (!captureError_) captureError_ = error;
    }
    stopped_ = true;
    if (writeErrorReported_.exchange(true)) return;
    endCapture();
}

// Packet-queue worker, at the end: the writer has cut the file back to its last complete block; deliver what
// it holds and say that it is incomplete.
void CaptureSession::deliverIncompleteFile(const Error& error) {
    const std::uint64_t frames = captureFile_ ? captureFile_->frames() : 0;
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("The capture could not be written.");
    QString informative = QString::fromStdString(error.message);
    if (frames > 0 && !location_.isEmpty() && !isSpecialLocation(location_) && !live_) {
        const QString destination =
            multiple_ && !subFolder_.isEmpty()
                ? QDir(subFolder_).filePath(numberedCaptureFileName(prefix_, 1, extension()))
                : QDir(location_).filePath(prefix_ + extension());
        if (multiple_ && !subFolder_.isEmpty()) shiftNumberedFiles();  // room for it as 001
        Result<QString> moved =
            FileDelivery::moveFile(temporaryPath_, destination,
                                   multiple_ && !subFolder_.isEmpty() ? FileDelivery::Existing::Replace
                                                                      : FileDelivery::Existing::KeepBoth);
        if (moved) {
            recordClosedFile(frames, *moved);
            {
                std::lock_guard lock(countsMutex_);
                if (!multiple_) deliveredFiles_.append(*moved);
            }
            informative += QStringLiteral(
                               "\nThe capture has been stopped. The %1 frames written before the failure "
                               "were saved as an incomplete capture: %2")
                               .arg(frames)
                               .arg(*moved);
        } else {
            informative += QStringLiteral(
                               "\nThe capture has been stopped. The %1 frames written before the failure "
                               "are kept in %2 (%3).")
                               .arg(frames)
                               .arg(temporaryPath_, QString::fromStdString(moved.error().message));
        }
    } else if (frames > 0) {
        informative += QStringLiteral(
                           "\nThe capture has been stopped. The %1 frames written before the failure are "
                           "kept in %2.")
                           .arg(frames)
                           .arg(temporaryPath_);
    } else {
        informative += QStringLiteral("\nThe capture has been stopped.");
        if (captureFile_) captureFile_->remove();
    }
    alert.informativeText = informative;
    controller_.presenter().post(alert);
}

// Packet-queue worker: throttled to ten refreshes a second; the figures are taken here, drawn on the main
// thread.
void CaptureSession::requestProgressUpdate(bool force) {
    const double now = coarseSeconds();
    if (!force && now - lastUpdate_.load(std::memory_order_relaxed) < 0.1) return;
    lastUpdate_.store(now, std::memory_order_relaxed);
    const CaptureProgress progress = currentProgress();
    QPointer<AppDelegate> controller(&controller_);
    const CaptureSession* self = this;
    dispatchMain([controller, self, progress] {
        if (controller) controller->showProgressOf(self, progress);
    });
}

CaptureProgress CaptureSession::currentProgress() const {
    CaptureProgress progress;
    if (captureFile_) {
        progress.frames = captureFile_->frames();
        progress.bytes = captureFile_->size();
    }
    progress.fileNumber = totalCaptureFiles_;
    progress.maxFiles = isMultipleFileCapture() ? maxCaptureFiles_ : 1;
    progress.dropped = droppedFrames_.load();
    progress.sessionFrames = progress.frames;
    {
        std::lock_guard lock(countsMutex_);
        for (const std::uint64_t frames : frameCountStack_) progress.sessionFrames += frames;
    }
    progress.title =
        QStringLiteral("%1 frames (%2)").arg(progress.frames).arg(formatByteCount(progress.bytes)) +
        droppedSuffix();
    return progress;
}

// Source thread (or a pool thread for a capture cancelled before it delivered): blocks until every queued
// packet is written.
void CaptureSession::finalizeCapture() {
    packetQueue_->waitUntilAllOperationsAreFinished();
    captureDidEnd();
}

void CaptureSession::captureDidEnd() {
    // Exactly once, whoever gets here first (the source, or a cancel before the source delivered).
    if (ended_.exchange(true)) return;
    running_ = false;
    started_ = false;
    stopCaptureTimer();
    // The controller is Idle from here: the next capture may start while this one delivers its last file.
    controller_.sessionWillDeliver(*this);
    // The file's fate is decided on the packet-queue worker, after a time rotation already queued there: the
    // two never touch the file at once.
    packetQueue_->addOperation([this] { endOnWorker(); });
    packetQueue_->waitUntilAllOperationsAreFinished();
    controller_.sessionDidEnd(*this);
}

void CaptureSession::endOnWorker() {
    releaseQueuedBytes();
    if (abandoned_) return;
    if (live_) {
        if (captureFile_) {
            captureFile_->close();  // the analyser sees the end of its input
            countFramesTakenBack();
            lastFileFrames_ = captureFile_->frames();
            lastFileBytes_ = captureFile_->size();
        }
        return;
    }
    if (userCanceled_) {
        if (captureFile_) captureFile_->close();
        if (!subFolder_.isEmpty()) QDir(subFolder_).removeRecursively();
        if (captureFile_) captureFile_->remove();
        return;
    }
    if (captureFile_) captureFile_->close();  // a failed final flush shows up as a write error here
    if (captureFile_ && captureFile_->writeError()) {
        countFramesTakenBack();
        deliverIncompleteFile(*captureFile_->writeError());
    } else if (stopped_) {
        // Already reported (a file that could not be created or delivered, a folder that went away); what is
        // left stays in the temporary folder, where the alert said it is.
    } else if (captureFile_ && captureFile_->frames() > 0) {
        finalizeCaptureFile();
    } else {
        if (captureFile_) captureFile_->remove();
        if (!isMultipleFileCapture()) {
            Alert alert;
            alert.style = Alert::Style::Warning;
            alert.messageText = QStringLiteral("No frames were captured.");
            alert.informativeText = QStringLiteral(
                "Please review the capture options and try again if you expect activity on the selected "
                "channel.");
            controller_.presenter().post(alert);
        }
    }
}

void CaptureSession::abandonLiveStream() {
    if (PallexCaptureFile* writer = liveWriter_.load(); writer != nullptr && !ended_) writer->abandon();
}

// Main thread.
QStringList CaptureSession::stopImmediately() {
    abandoned_ = true;
    stopCaptureTimer();
    packetQueue_->cancelAllOperations();
    // A writer blocked on a stalled reader gives up at once.
    if (PallexCaptureFile* file = captureFile_.get()) file->abandon();
    struct Closing {
        std::mutex mutex;
        std::condition_variable closed;
        bool done = false;
        QStringList kept;
    };
    auto closing = std::make_shared<Closing>();
    packetQueue_->addOperation([this, closing] {
        QStringList kept;
        if (captureFile_) {
            captureFile_->close();
            if (captureFile_->frames() > 0 && !live_) kept.append(temporaryPath_);
        }
        std::lock_guard lock(closing->mutex);
        closing->kept = kept;
        closing->done = true;
        closing->closed.notify_all();
    });
    std::unique_lock lock(closing->mutex);
    if (!closing->closed.wait_for(lock, std::chrono::seconds(2), [&] { return closing->done; })) {
        // The worker is stuck in a write: say where the file is, as it stands.
        return temporaryPath_.isEmpty() || live_ ? QStringList() : QStringList{temporaryPath_};
    }
    return closing->kept;
}

}  // namespace pallex
