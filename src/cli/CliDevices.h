// Finding the capture device that `pallex-cli capture --device` names. Main thread.
#pragma once

#include <QString>
#include <memory>

#include "devices/PallexCaptureDevice.h"
#include "platform/Result.h"

namespace pallex {
class PallexCaptureDeviceManager;
}

namespace pallex::cli {

struct CaptureDeviceChoice {
    std::unique_ptr<PallexCaptureDeviceManager> manager;  // owns the listed devices; kept for the capture
    std::shared_ptr<PallexCaptureDevice> device;
};

// By name (any case) or key among the attached devices; a path to a serial port that is not among them is
// driven as a RapidConnect stick. The error says what is attached.
Result<CaptureDeviceChoice> chooseCaptureDevice(const QString& nameOrKey);

}  // namespace pallex::cli
