// The device base class: fields, the weak delegate and the event relay every driver reports through.
// Main thread, except isReady and initialize (device manager's worker).
#include "devices/PallexCaptureDevice.h"

#include "devices/DeviceEventRelay.h"

namespace pallex {

PallexCaptureDevice::PallexCaptureDevice(QString name, QString path)
    : name_(std::move(name)), path_(std::move(path)), events_(std::make_unique<DeviceEventRelay>(*this)) {}

PallexCaptureDevice::~PallexCaptureDevice() = default;

Result<void> PallexCaptureDevice::initialize() {
    return {};
}

PallexCaptureDeviceDelegate* PallexCaptureDevice::delegate() const {
    return delegateLifetime_.expired() ? nullptr : delegate_;
}

void PallexCaptureDevice::setDelegate(PallexCaptureDeviceDelegate* delegate) {
    delegate_ = delegate;
    delegateLifetime_ =
        delegate != nullptr ? std::weak_ptr<const bool>(delegate->lifetime_) : std::weak_ptr<const bool>();
}

std::uint64_t PallexCaptureDevice::droppedFrames() const {
    return events_->droppedFrames();
}

}  // namespace pallex
