// The capture controller's construction, commands and preparation. Main thread unless noted.
#include "app/AppDelegate.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>

#include "app/CaptureFileNaming.h"
#include "platform/Log.h"
#include "platform/NamedThread.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {
AppDelegate* shared = nullptr;
}

AppDelegate::AppDelegate(Preferences& preferences, Presenter& presenter, CaptureDisplay& display, QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      presenter_(presenter),
      display_(display),
      packetQueue_(std::make_unique<SerialQueue>("pallex-packets")) {
    shared = this;
    // Blocks gathered while packets were waiting go out as soon as the queue has nothing more to do.
    packetQueue_->setIdleHandler([this] {
        releaseQueuedBytes();
        if (captureFile_) captureFile_->flush();
    });
}

AppDelegate::~AppDelegate() {
    if (services_.notifications != nullptr) services_.notifications->setDelegate(nullptr);
    ++captureTimerGeneration_;
    // Capture threads and device ends still running use the packet queue: they finish first.
    waitForWiFiCaptureThread();
    waitForDeviceCaptureEnd();
    QThreadPool::globalInstance()->waitForDone();
    packetQueue_.reset();  // joins the worker before the state it uses goes
    if (shared == this) shared = nullptr;
}

AppDelegate* AppDelegate::sharedInstance() { return shared; }

void AppDelegate::setServices(const Services& services) {
    services_ = services;
    if (services_.notifications != nullptr) services_.notifications->setDelegate(this);
}

void AppDelegate::checkModifiers(bool optionKey, bool shiftKey) {
    launchCaptureInExternalApplication_ = preferences_.boolForKey(PreferenceKey::LaunchInApplication);
    if (optionKey) launchCaptureInExternalApplication_ = !launchCaptureInExternalApplication_;
    ignoreCaptureLimits_ = shiftKey;
}

bool AppDelegate::captureWillLaunchInExternalApplication() const {
    return launchCaptureInExternalApplication_ &&
           !preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isEmpty();
}

bool AppDelegate::isMultipleFileCapture() const {
    const QString location = preferences_.stringForKey(PreferenceKey::CaptureFilesLocation);
    return !captureWillLaunchInExternalApplication() && location != QLatin1String("CloudShark") &&
           location != QLatin1String("AristaPackets") && preferences_.boolForKey(PreferenceKey::LimitCaptureFile) &&
           maxCaptureFiles_ > 1;
}

bool AppDelegate::prepareCapture() {
    hoppingChannels_.clear();
    hoppingListSet_ = false;
    hopperStarted_ = false;
    if (captureWillLaunchInExternalApplication()) return true;
    return prepareFiles(true);
}

// Main thread, or the source thread when a live capture falls back to a file (mayAsk false: no chooser then).
bool AppDelegate::prepareFiles(bool mayAsk) {
    maxCaptureFiles_ = std::max<qint64>(1, preferences_.integerForKey(PreferenceKey::MaxCaptureFiles));
    captureFilePrefix_ = captureFilePrefixForTime(QDateTime::currentDateTime());

    const QString location = preferences_.stringForKey(PreferenceKey::CaptureFilesLocation);
    const bool special = location == QLatin1String("AskForEachCapture") || location == QLatin1String("CloudShark") ||
                         location == QLatin1String("AristaPackets");
    if (!special && !QFileInfo::exists(location)) {
        const QString desktop = services_.workspace != nullptr
                                    ? services_.workspace->desktopFolder()
                                    : QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        preferences_.setString(PreferenceKey::CaptureFilesLocation, desktop);
    }
    captureFileLocation_ = preferences_.stringForKey(PreferenceKey::CaptureFilesLocation);

    if (mayAsk && location == QLatin1String("AskForEachCapture") && isMultipleFileCapture()) {
        presenter_.activate();
        const std::optional<QString> folder = presenter_.chooseFolder({QStringLiteral("Select"), true});
        if (!folder) return false;
        captureFileLocation_ = *folder;
    }
    return true;
}

void AppDelegate::resetCaptureFlags() {
    started_ = true;
    running_ = false;
    userCanceled_ = false;
    // The last capture's file object is done with: nothing of this capture may close or remove it.
    captureFile_.reset();
}

void AppDelegate::setCaptureSource(CaptureSource* source) { source_ = source; }

std::optional<Error> AppDelegate::captureError() const {
    std::lock_guard lock(countsMutex_);
    return captureError_;
}

QStringList AppDelegate::deliveredFiles() const {
    std::lock_guard lock(countsMutex_);
    if (multipleFileFolder_.isEmpty()) return deliveredFiles_;
    QStringList files;
    const QDir folder(multipleFileFolder_);
    for (std::int64_t k = 1; k <= maxCaptureFiles_; ++k) {
        const QString path = folder.filePath(numberedCaptureFileName(captureFilePrefix_, k));
        if (QFileInfo::exists(path)) files.append(path);
    }
    return files;
}

}  // namespace pallex
