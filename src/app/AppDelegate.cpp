// The capture controller's construction, commands and preparation. Main thread unless noted.
#include "app/AppDelegate.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>

#include "app/CaptureFileNaming.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {
// A capture command passes through here in order: checkModifiers keeps the key state,
// prepareCapture copies it into a session and has that session choose its files, and
// resetCaptureFlags marks the session started and publishes it through active_. The steps meet on
// one session because newSession() hands back the current one until it has been started. The
// destructor takes this apart in reverse, waiting for capture threads before it releases the
// sessions they use.
AppDelegate* shared = nullptr;
}

AppDelegate::AppDelegate(Preferences& preferences, Presenter& presenter, CaptureDisplay& display,
                         QObject* parent)
    : QObject(parent), preferences_(preferences), presenter_(presenter), display_(display) {
    shared = this;
}

AppDelegate::~AppDelegate() {
    if (services_.notifications != nullptr) services_.notifications->setDelegate(nullptr);
    // Capture threads and device ends still running use the sessions: they finish first.
    waitForWiFiCaptureThread();
    waitForDeviceCaptureEnd();
    // A sensor capture still running is stopped without telling us: its threads end before we do.
    std::shared_ptr<SingleSensorCaptureSource> sensor;
    std::shared_ptr<PallexMultiSourceCaptureEngine> engine;
    {
        // Only the pointers move under the lock. The objects are released further down without it,
        // so a sensor thread that needs sensorMutex_ while it winds down is not blocked.
        const std::lock_guard lock(sensorMutex_);
        sensor = std::move(sensorSource_);
        engine = std::move(multiSourceCaptureEngine_);
    }
    if (sensor) sensor->setDelegate(nullptr);
    if (engine) engine->setDelegate(nullptr);
    sensor.reset();
    engine.reset();
    waitForSensorCaptureEnd();
    QThreadPool::globalInstance()->waitForDone();
    // Analysers the user is looking at outlive us.
    for (std::unique_ptr<PallexExternalApplication>& application : launchedApplications_) {
        if (application->isRunning()) PallexExternalApplication::letRun(std::move(application));
    }
    launchedApplications_.clear();
    active_ = nullptr;
    std::vector<CaptureSession::Ptr> sessions;
    {
        std::lock_guard lock(sessionsMutex_);
        // Swapped out so that joining the workers happens with sessionsMutex_ free.
        sessions.swap(sessions_);
    }
    sessions.clear();  // each joins its packet-queue worker
    // A controller created later has already replaced the pointer, which must then stay.
    if (shared == this) shared = nullptr;
}

AppDelegate* AppDelegate::sharedInstance() {
    return shared;
}

void AppDelegate::setServices(const Services& services) {
    services_ = services;
    if (services_.notifications != nullptr) services_.notifications->setDelegate(this);
}

void AppDelegate::checkModifiers(bool optionKey, bool shiftKey) {
    launchCaptureInExternalApplication_ = preferences_.boolForKey(PreferenceKey::LaunchInApplication);
    // Option inverts the preference for this command: with the preference on, holding it gives a
    // capture to file.
    if (optionKey) launchCaptureInExternalApplication_ = !launchCaptureInExternalApplication_;
    ignoreCaptureLimits_ = shiftKey;
}

QString AppDelegate::desktopFolder() const {
    return services_.workspace != nullptr ? services_.workspace->desktopFolder()
                                          : QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

bool AppDelegate::prepareCapture() {
    // Drops the previous command's list, so the checks must set theirs after this call.
    hoppingChannels_.clear();
    CaptureSession& session = newSession();
    session.setModifiers(
        launchCaptureInExternalApplication_ &&
            !preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isEmpty(),
        ignoreCaptureLimits_);
    // Packets go straight to the analyser, so there is no folder to ask for and nothing to cancel.
    if (session.captureWillLaunchInExternalApplication()) return true;
    return session.prepareFiles(true);
}

// Main thread, or the source's thread when it resets the flags itself (the command did not).
void AppDelegate::resetCaptureFlags() {
    CaptureSession& session = newSession();
    // True only for a session that prepareCapture left untouched.
    if (!session.started() && session.captureFilePrefix().isEmpty() &&
        !session.captureWillLaunchInExternalApplication()) {
        session.setModifiers(
            launchCaptureInExternalApplication_ &&
                !preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isEmpty(),
            ignoreCaptureLimits_);
    }
    if (queueByteLimitForTesting_ != 0) session.setQueueByteLimitForTesting(queueByteLimitForTesting_);
    session.markStarted();
    started_ = true;
    running_ = false;
    // Stored last: the release pairs with the acquire in activeSession(), so a thread that sees
    // the session also sees its setup.
    active_.store(&session, std::memory_order_release);
}

void AppDelegate::setCaptureSource(CaptureSource* source) {
    source_ = source;
}

}  // namespace pallex
