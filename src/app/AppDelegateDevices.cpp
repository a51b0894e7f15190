// The capture controller's device path: the device list the manager reports and its notifications, the device
// command, the device's events (delivered on the main thread by its event relay) and the alerts of its failures. Main thread, except the ends of captures, which
// run on the "pallex-dev-end" queue.
//
// Why the end runs off the main thread: finalizeCapture blocks until the packet queue has written every frame
// and, for an upload, waits for the network before it starts; the main thread must not wait for either. The
// queue is serial, so one capture's end is over before anything queued after it (a restart) runs.
#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include "app/AppDelegate.h"
#include "devices/CaptureDeviceError.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/PallexCaptureDeviceWiFiCoconut.h"
#include "devices/PallexCaptureDeviceiOS.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/UserNotifications.h"

namespace pallex {
namespace {

// The maker's page on installing the remote virtual interface tool.
constexpr char kRemoteVirtualInterfaceHelpUrl[] = "https://quorvane.com/pallex/help/remote-virtual-interface";

}  // namespace

// What endCapture stops: the device of the running device capture.
class AppDelegate::DeviceCaptureSource final : public CaptureSource {
public:
    explicit DeviceCaptureSource(AppDelegate& controller) : controller_(controller) {}
    void stopCapture() override {
        if (std::shared_ptr<PallexCaptureDevice> device = std::exchange(controller_.otherDevice_, nullptr)) {
            device->stopCapture();
        }
    }

private:
    AppDelegate& controller_;
};

void AppDelegate::didAddDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& device) {
    otherDevices_.push_back(device);
    emit otherDevicesChanged();
}

void AppDelegate::didRemoveDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& device) {
    // A capture running on it ends through the device's own failure (its transport has gone).
    std::erase(otherDevices_, device);
    emit otherDevicesChanged();
}

void AppDelegate::didInitializeDevice(PallexCaptureDeviceManager&,
                                      const std::shared_ptr<PallexCaptureDevice>& device) {
    emit otherDevicesChanged();
    if (!preferences_.boolForKey(PreferenceKey::ShowDeviceReadyNotification)) return;
    const QDateTime launched = preferences_.dateForKey(PreferenceKey::LastTimeLaunched);
    if (launched.isValid() &&
        static_cast<double>(launched.msecsTo(QDateTime::currentDateTime())) <= kDeviceReadyQuietSeconds * 1000) {
        return;
    }
    postDeviceNotification(QStringLiteral("%1 is ready").arg(device->name()),
                           QStringLiteral("This device can now be used for capturing."));
}

void AppDelegate::didFailToInitializeDevice(PallexCaptureDeviceManager&,
                                            const std::shared_ptr<PallexCaptureDevice>& device,
                                            const QString& reason) {
    postDeviceNotification(QStringLiteral("%1 is not ready").arg(device->name()), reason);
}

void AppDelegate::postDeviceNotification(const QString& title, const QString& body) {
    if (services_.notifications == nullptr) return;
    NotificationRequest request;
    request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.title = title;
    request.body = body;
    services_.notifications->post(request);
}

void AppDelegate::onOtherDeviceCapture(const std::shared_ptr<PallexCaptureDevice>& device,
                                       std::optional<std::uint64_t> channel, bool optionKey, bool shiftKey) {
    if (!device || !device->isReady() || started_) return;
    if (dynamic_cast<PallexCaptureDeviceiOS*>(device.get()) != nullptr &&
        !PallexCaptureDeviceiOS::canCapture(preferences_)) {
        showRemoteVirtualInterfaceMissing(*device);
        return;
    }
    checkModifiers(optionKey, shiftKey);
    if (!prepareCapture() || !checkFirstTimeCapture()) return;
    if (channel) {
        if (auto* ieee80215 = dynamic_cast<PallexCaptureDeviceIEEE80215*>(device.get())) {
            ieee80215->setChannel(*channel);
        } else if (auto* coconut = dynamic_cast<PallexCaptureDeviceWiFiCoconut*>(device.get())) {
            coconut->setChannel(*channel);
        }
    }
    startOtherDeviceCaptureWithDevice(device);
}

// Neither rvictl nor usbmuxd (the way to the phone's own packet-capture service) is there. Linux has no
// rvictl of its own: the text says where Pallex looks for one, and names the other way.
void AppDelegate::showRemoteVirtualInterfaceMissing(const PallexCaptureDevice& device) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Cannot capture on %1").arg(device.name());
    alert.informativeText =
        QStringLiteral("The Remote Virtual Interface (RVI) tool is not installed. %1 requires RVI to capture packet "
                       "traces from your iOS device. Install rvictl in /usr/local/bin or /usr/bin, or set its path "
                       "with the RvictlPath preference. Without rvictl, Pallex traces the device "
                       "through usbmuxd, which is not running: install the usbmuxd package and plug the device in "
                       "again.")
            .arg(QStringLiteral("Pallex 2"));
    alert.buttons = {QStringLiteral("OK"), QStringLiteral("Learn More")};
    presenter_.activate();
    presenter_.post(alert, [self = QPointer<AppDelegate>(this)](const AlertAnswer& answer) {
        if (!self || answer.button != 1 || self->services_.workspace == nullptr) return;
        (void)self->services_.workspace->openUrl(QUrl(QString::fromLatin1(kRemoteVirtualInterfaceHelpUrl)));
    });
}

void AppDelegate::startOtherDeviceCaptureWithDevice(const std::shared_ptr<PallexCaptureDevice>& device) {
    if (!device) return;
    // (The Onsite device asks for its channels here first.)
    resetCaptureFlags();
    otherDevice_ = device;
    deviceInCapture_ = device;
    deviceDelivering_ = false;
    const std::uint64_t generation = ++deviceCaptureGeneration_;
    if (!deviceCaptureSource_) deviceCaptureSource_ = std::make_unique<DeviceCaptureSource>(*this);
    setCaptureSource(deviceCaptureSource_.get());
    device->setDelegate(this);
    dispatchMainAfter(0.5, [self = QPointer<AppDelegate>(this), generation] {
        if (self && self->started_ && self->deviceCaptureGeneration_ == generation)
            self->display_.showProgress();
    });
    device->startCapture();
}

void AppDelegate::deviceDidStart(PallexCaptureDevice& device) {
    if (&device != deviceInCapture_.get() || deviceDelivering_) return;
    // Cancelled while the device was starting: the cancel ends this capture (userDidCancel), no file opens.
    if (userCanceled()) return;
    deviceDelivering_ = true;
    createCaptureWithDataLinkType(device.dataLinkType());
}

void AppDelegate::didCapturePacket(PallexCaptureDevice& device, PallexPacket::Ptr packet) {
    if (&device != deviceInCapture_.get() || !deviceDelivering_) return;
    enqueuePacket(std::move(packet));
}

void AppDelegate::deviceDidStop(PallexCaptureDevice& device) {
    if (&device != deviceInCapture_.get()) return;
    const bool delivered = std::exchange(deviceDelivering_, false);
    deviceInCapture_.reset();
    if (otherDevice_.get() == &device) otherDevice_.reset();  // it stopped by itself
    if (source_ == deviceCaptureSource_.get()) source_ = nullptr;
    // A cancel before the device delivered is ended by the cancel itself (userDidCancel).
    if (!delivered && userCanceled()) return;
    if (CaptureSession* session = activeSession()) session->addDroppedFrames(device.droppedFrames());
    // Stopped before any frame flowed and not cancelled: the capture ends as an empty one.
    endDeviceCapture(DeviceCaptureEnd::Finalize);
}

void AppDelegate::didTerminateWithError(PallexCaptureDevice& device, std::int64_t code) {
    if (&device != deviceInCapture_.get()) return;
    const std::shared_ptr<PallexCaptureDevice> failed = std::exchange(deviceInCapture_, nullptr);
    const bool delivered = std::exchange(deviceDelivering_, false);
    if (otherDevice_ == failed) otherDevice_.reset();
    if (source_ == deviceCaptureSource_.get()) source_ = nullptr;
    display_.hideProgress();
    logFormat("Cannot capture on %s: %s", qPrintable(device.name()), qPrintable(nameForDeviceError(code)));
    if (delivered) {
        // Frames already captured are kept: the capture ends as if stopped (or, cancelled, is discarded),
        // then the failure is shown. The device sends no deviceDidStop after a failure: nothing else would
        // end it.
        if (CaptureSession* session = activeSession()) session->addDroppedFrames(device.droppedFrames());
        endDeviceCapture(DeviceCaptureEnd::Finalize);
    }
    // A cancelled capture shows nothing; one that never delivered is ended by the cancel itself.
    if (userCanceled()) return;
    showDeviceAlert(failed, code, delivered);
}

void AppDelegate::showDeviceAlert(const std::shared_ptr<PallexCaptureDevice>& device, std::int64_t code,
                                  bool delivered) {
    const bool offersOptions = code == PallexCaptureDeviceErrorChannelUnsupported;
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Cannot capture on %1").arg(device->name());
    alert.informativeText = alertTextForDeviceError(code);
    // A phone says which step failed and what to do about it (unlock it, trust this computer, start usbmuxd).
    if (const auto* phone = dynamic_cast<const PallexCaptureDeviceiOS*>(device.get())) {
        const QString reason = phone->failureReason();
        if (!reason.isEmpty()) alert.informativeText.append(QLatin1Char(' ')).append(reason);
    }
    alert.buttons = offersOptions
                        ? QStringList{QStringLiteral("Change Capture Options"), QStringLiteral("Cancel")}
                        : QStringList{QStringLiteral("OK")};
    const std::uint64_t generation = deviceCaptureGeneration_;
    presenter_.activate();
    presenter_.post(alert, [self = QPointer<AppDelegate>(this), device, generation, delivered,
                            offersOptions](const AlertAnswer& answer) {
        if (!self) return;
        const bool changeOptions = offersOptions && answer.button == 0;
        if (delivered) {
            // That capture has been ended already; new options make a new capture once its end is over.
            if (!changeOptions) return;
            self->afterDeviceCaptureEnd([self, device] {
                if (self && !self->started_ && self->prepareCapture())
                    self->startOtherDeviceCaptureWithDevice(device);
            });
            return;
        }
        // The capture never delivered and is still Starting, unless the user has ended it since (or started
        // another one).
        if (!self->started_ || self->deviceCaptureGeneration_ != generation) return;
        if (changeOptions) {
            dispatchMain([self, device] {
                if (self) self->startOtherDeviceCaptureWithDevice(device);
            });
        } else {
            self->endDeviceCapture(DeviceCaptureEnd::Abort);
        }
    });
}

void AppDelegate::endDeviceCapture(DeviceCaptureEnd end) {
    if (!deviceCaptureEndQueue_) deviceCaptureEndQueue_ = std::make_unique<SerialQueue>("pallex-dev-end");
    deviceCaptureEndQueue_->addOperation([this, end] {
        if (end == DeviceCaptureEnd::Abort) {
            abortCapture();
        } else {
            finalizeCapture();
        }
    });
}

// Main thread: work runs there again once every device capture end queued so far is over.
void AppDelegate::afterDeviceCaptureEnd(std::function<void()> work) {
    if (!deviceCaptureEndQueue_) deviceCaptureEndQueue_ = std::make_unique<SerialQueue>("pallex-dev-end");
    deviceCaptureEndQueue_->addOperation(
        [work = std::move(work)]() mutable { dispatchMain(std::move(work)); });
}

void AppDelegate::waitForDeviceCaptureEnd() {
    if (deviceCaptureEndQueue_) deviceCaptureEndQueue_->waitUntilAllOperationsAreFinished();
}

}  // namespace pallex
