// Live capture into the analyser: launching it on a pipe, noticing when it goes, and the watchdog that ends a
// capture whose analyser stopped reading. The analyser runners live on the main thread.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include "app/AppDelegate.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/ProcessPipe.h"
#include "sharing/LiveAnalyzer.h"

namespace pallex {
PallexCaptureFile::Ptr AppDelegate::launchExternalApplicationUsingDataLinkType(std::int64_t dataLinkType) {
    userDidTerminateExternalApplication_ = false;
    PallexCaptureFile::Ptr writer;
    auto launch = [this, dataLinkType, &writer] {
        const QString identifier = preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier);
        std::unique_ptr<Workspace> ownWorkspace;
        Workspace* workspace = services_.workspace;
        if (workspace == nullptr) {
            ownWorkspace = makeWorkspace();
            workspace = ownWorkspace.get();
        }
        const std::optional<LiveAnalyzerCommand> command = findLiveAnalyzer(*workspace, identifier);
        if (!command) return;
        Result<ProcessPipe> pipe = ProcessPipe::create();
        if (!pipe) {
            logLine(pipe.error().message);
            return;
        }
        PallexCaptureFile::Ptr candidate =
            PallexCaptureFile::createCaptureFileWithFileHandle(pipe->releaseWriteEnd(), dataLinkType);
        if (!candidate) return;
        auto application =
            std::make_unique<PallexExternalApplication>(command->program, command->arguments, std::move(*pipe));
        application->setDelegate(this);
        if (Result<pid_t> started = application->run(); !started) {
            logFormat("Failed to launch %s: %s", qPrintable(command->program), started.error().message.c_str());
            return;
        }
        lastLaunchedApplication_ = application.get();
        launchedApplications_.push_back(std::move(application));
        writer = std::move(candidate);
    };
    // The runners belong to the main thread; a source thread waits for the launch there.
    if (QThread::currentThread() == thread()) {
        launch();
    } else {
        QMetaObject::invokeMethod(this, launch, Qt::BlockingQueuedConnection);
    }
    return writer;
}

void AppDelegate::externalApplicationDidTerminate(PallexExternalApplication& application) {
    if (&application == lastLaunchedApplication_) {
        userDidTerminateExternalApplication_ = true;
        application.cleanup();
        lastLaunchedApplication_ = nullptr;
        endCapture();
    }
    // An analyser that stopped reading is still the user's window: our end of its pipe is closed and it lives
    // on; its runner goes when the program itself ends.
    if (application.isRunning()) return;
    for (auto it = launchedApplications_.begin(); it != launchedApplications_.end(); ++it) {
        if (it->get() != &application) continue;
        launchedApplications_.erase(it);
        break;
    }
}

void AppDelegate::checkExternalApplication() {
    CaptureSession* session = activeSession();
    if (lastLaunchedApplication_ == nullptr || session == nullptr) return;
    const double lastWrite = session->timeLastOperationCompleted();
    if (lastWrite == 0 || session->packetQueue().operationCount() == 0) return;
    // Packets wait while nothing has been written for a second: the analyser no longer reads.
    if (CaptureSession::coarseSeconds() - lastWrite > 1.0) externalApplicationDidTerminate(*lastLaunchedApplication_);
}

void AppDelegate::startWatchdog() {
    stopWatchdog();
    watchdogTimer_ = std::make_unique<QTimer>();
    watchdogTimer_->setInterval(watchdogIntervalMs_);
    connect(watchdogTimer_.get(), &QTimer::timeout, this, &AppDelegate::checkExternalApplication);
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(watchdogFirstMs_, watchdogTimer_.get(), [self] {
        if (!self || !self->watchdogTimer_) return;
        self->checkExternalApplication();
        if (self->watchdogTimer_) self->watchdogTimer_->start();
    });
}

void AppDelegate::stopWatchdog() { watchdogTimer_.reset(); }

}  // namespace pallex
