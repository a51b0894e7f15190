// The controller's side of capture sessions: which session is running, the source-facing operations that go
// to it, the display timers, and the end of a capture. Each function says which thread runs it.
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

// Main thread, or the source's thread when it resets the flags itself.
CaptureSession& AppDelegate::newSession() {
    std::lock_guard lock(sessionsMutex_);
    // Ended sessions that nothing refers to any more (their delivery is done) go now.
    std::erase_if(sessions_, [this](const CaptureSession::Ptr& session) {
        return session->ended() && session.use_count() == 1 && session.get() != active_.load();
    });
    if (!sessions_.empty() && !sessions_.back()->started() && !sessions_.back()->ended())
        return *sessions_.back();
    sessions_.push_back(std::make_shared<CaptureSession>(*this, ++sessionNumber_));
    return *sessions_.back();
}

CaptureSession::Ptr AppDelegate::runningSession() const {
    std::lock_guard lock(sessionsMutex_);
    for (const CaptureSession::Ptr& session : sessions_) {
        if (session.get() == active_.load()) return session;
    }
    return nullptr;
}

CaptureSession::Ptr AppDelegate::currentSession() const {
    std::lock_guard lock(sessionsMutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
}

SerialQueue& AppDelegate::packetQueue() {
    if (CaptureSession* session = activeSession()) return session->packetQueue();
    if (!currentSession()) newSession();
    return currentSession()->packetQueue();
}

bool AppDelegate::isMultipleFileCapture() const {
    return fromCurrentSession(&CaptureSession::isMultipleFileCapture, false);
}

bool AppDelegate::captureWillLaunchInExternalApplication() const {
    if (CaptureSession* session = activeSession()) return session->captureWillLaunchInExternalApplication();
    return launchCaptureInExternalApplication_ &&
           !preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isEmpty();
}

std::uint64_t AppDelegate::totalFrames() const {
    return fromCurrentSession(&CaptureSession::totalFrames, 0);
}

std::uint64_t AppDelegate::totalBytes() const {
    return fromCurrentSession(&CaptureSession::totalBytes, 0);
}

std::uint64_t AppDelegate::droppedFrames() const {
    return fromCurrentSession(&CaptureSession::droppedFrames, 0);
}

QString AppDelegate::droppedSuffix() const {
    return fromCurrentSession(&CaptureSession::droppedSuffix, QString());
}

std::uint64_t AppDelegate::queuedBytes() const {
    CaptureSession* session = activeSession();
    return session != nullptr ? session->queuedBytes() : 0;
}

bool AppDelegate::userCanceled() const {
    return fromCurrentSession(&CaptureSession::userCanceled, false);
}

QString AppDelegate::captureFilePrefix() const {
    return fromCurrentSession(&CaptureSession::captureFilePrefix, QString());
}

QString AppDelegate::captureFileLocation() const {
    return fromCurrentSession(&CaptureSession::captureFileLocation, QString());
}

std::int64_t AppDelegate::totalCaptureFiles() const {
    return fromCurrentSession(&CaptureSession::totalCaptureFiles, 0);
}

std::int64_t AppDelegate::maxCaptureFiles() const {
    return fromCurrentSession(&CaptureSession::maxCaptureFiles, 1);
}

std::optional<Error> AppDelegate::captureError() const {
    return fromCurrentSession(&CaptureSession::captureError, std::nullopt);
}

QStringList AppDelegate::deliveredFiles() const {
    return fromCurrentSession(&CaptureSession::deliveredFiles, QStringList());
}

// Source thread.
void AppDelegate::createCaptureWithDataLinkType(std::int64_t dataLinkType) {
    if (CaptureSession* session = activeSession()) {
        session->createCaptureWithDataLinkType(dataLinkType);
    } else {
        logLine("createCaptureWithDataLinkType: no capture has been started; ignored");
    }
}

// Source thread, from the session.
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
    QPointer<AppDelegate> self(this);
    dispatchMain([self] {
        if (self) self->display_.updateStatusItem();
    });
}

// Any thread.
bool AppDelegate::enqueuePacket(PallexPacket::Ptr packet) {
    CaptureSession* session = activeSession();
    return session != nullptr && session->enqueuePacket(std::move(packet));
}

void AppDelegate::enqueuePackets(std::vector<PallexPacket::Ptr>& packets) {
    if (CaptureSession* session = activeSession()) {
        session->enqueuePackets(packets);
    } else {
        packets.clear();
    }
}

// A file source's reader thread. The session is held while its operations run here.
void AppDelegate::processPackets(std::vector<PallexPacket::Ptr>& packets) {
    if (const CaptureSession::Ptr session = runningSession()) {
        session->enqueuePackets(packets, true);
    } else {
        packets.clear();
    }
}

// A stream source's thread.
void AppDelegate::waitForRoomInSession() {
    if (const CaptureSession::Ptr session = runningSession()) session->waitForRoom();
}

// Source thread: blocks until the running session's queued packets are written and its end is done.
void AppDelegate::finalizeCapture() {
    const CaptureSession::Ptr session = runningSession();
    if (session) session->finalizeCapture();
}

// Main thread. The figures are taken on the session's packet-queue worker, behind the packets already
// waiting.
void AppDelegate::startDisplayTimers(CaptureSession& session, bool live) {
    if (activeSession() != &session) return;
    if (live) {
        startWatchdog();
    } else {
        startUpdateTimer();
    }
}

void AppDelegate::startUpdateTimer() {
    auto refresh = [this] {
        if (CaptureSession* session = activeSession()) {
            session->packetQueue().addOperation([session] { session->requestProgressUpdate(true); });
        }
    };
    refresh();
    updateTimer_ = std::make_unique<QTimer>();
    QObject::connect(updateTimer_.get(), &QTimer::timeout, this, refresh);
    updateTimer_->start(1000);
}

void AppDelegate::stopUpdateTimer() {
    updateTimer_.reset();
}

// Main thread: only the running session's figures are shown.
void AppDelegate::showProgressOf(const CaptureSession* session, const CaptureProgress& progress) {
    if (!started_ || activeSession() != session) return;
    if (!wifiCaptureSource_ || source_ != wifiCaptureSource_.get()) {
        display_.updateProgress(progress);
        return;
    }
    // The helper counts the frames per channel (once a second); the session counts what it wrote.
    CaptureProgress withChannels = progress;
    withChannels.channels = wifiCaptureSource_->statistics().channels;
    display_.updateProgress(withChannels);
}

// Any thread: the work runs on the main thread.
void AppDelegate::endCapture() {
    QPointer<AppDelegate> self(this);
    if (CaptureSession* session = activeSession()) {
        session->stopCaptureTimer();
        // What an analyser has not read two seconds after the stop is given up: a stalled one never holds
        // the end of the capture (or quitting).
        if (session->captureWillLaunchInExternalApplication()) {
            dispatchMainAfter(2.0, [self, number = session->number()] {
                if (!self) return;
                CaptureSession* active = self->activeSession();
                if (active != nullptr && active->number() == number) active->abandonLiveStream();
            });
        }
    }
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

// Any thread: a session that has ended never stops the source of the capture after it.
void AppDelegate::endCaptureOf(CaptureSession* session) {
    CaptureSession* active = activeSession();
    if (active != nullptr && active == session && !session->ended()) endCapture();
}

void AppDelegate::cancelCapture() {
    if (CaptureSession* session = activeSession()) session->cancel();
    endCapture();
}

void AppDelegate::abortCapture() {
    cancelCapture();
    finalizeCapture();
}

void AppDelegate::userDidStop() {
    endCapture();
}

void AppDelegate::onStopCapture() {
    // A live capture whose analyser has quit is noticed by the watchdog soon after.
    QPointer<AppDelegate> self(this);
    dispatchMainAfter(2.0, [self] {
        if (self) self->checkExternalApplication();
    });
    endCapture();
}

void AppDelegate::userDidCancel() {
    const CaptureSession::Ptr session = runningSession();
    if (!session) return;
    // A source that has not started delivering has no loop that would finalize the capture. One that has
    // finalizes it itself; whichever comes second finds the capture ended already.
    const bool delivering = session->running();
    cancelCapture();
    if (!delivering) {
        QThreadPool::globalInstance()->start([session] { session->finalizeCapture(); });
    }
}

// Main thread.
QStringList AppDelegate::stopImmediately() {
    const CaptureSession::Ptr session = runningSession();
    if (!session) return {};
    const QStringList kept = session->stopImmediately();
    endCapture();
    return kept;
}

// Thread that ends the session (its source's, usually): first when it stops running, before its last file is
// delivered, which makes the controller Idle; then when that file has been delivered or discarded.
void AppDelegate::sessionWillDeliver(CaptureSession& session) {
    CaptureSession* expected = &session;
    if (!active_.compare_exchange_strong(expected, nullptr)) return;
    running_ = false;
    started_ = false;
    // The capture is over whichever way it ended: the Wi-Fi network it left may be joined again, before the
    // delivery's upload waits for it.
    if (reconnectWiFi()) awaitingReconnect_ = true;
    if (const PowerAssertionId assertion = sleepAssertionId_.exchange(0); assertion != 0 && services_.power) {
        services_.power->release(assertion);
    }
}

void AppDelegate::sessionDidEnd(CaptureSession& session) {
    // Its upload, if any, has waited for the network by now; a later capture's upload must not.
    awaitingReconnect_ = false;
    QPointer<AppDelegate> self(this);
    if (session.captureWillLaunchInExternalApplication()) {
        const QString body = QStringLiteral("%1 frames (%2)")
                                 .arg(session.lastFileFrames())
                                 .arg(formatByteCount(session.lastFileBytes()));
        dispatchMain([self, body] {
            if (!self) return;
            self->stopWatchdog();
            if (self->lastLaunchedApplication_ != nullptr) {
                self->lastLaunchedApplication_->cleanup();
                self->lastLaunchedApplication_ = nullptr;
            }
            if (!self->userDidTerminateExternalApplication_ &&
                self->preferences_.boolForKey(PreferenceKey::ShowCaptureCompleteNotification)) {
                self->postCaptureNotification(QStringLiteral("ExternalApplication"), QString(), body, {});
            }
        });
    }
    dispatchMain([self] {
        if (!self) return;
        if (!self->started_) {
            self->stopUpdateTimer();
            self->display_.hideProgress();
        }
        self->display_.updateStatusItem();
        emit self->captureEnded();
    });
}

}  // namespace pallex
