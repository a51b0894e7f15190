// Device error codes: what a driver reports, once, when its capture cannot start or breaks off, and the text
// the controller's "Cannot capture on %@" alert gives for each. Constants and pure functions, any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <span>

namespace pallex {

// Signed 64-bit like the argument of didTerminateWithError: a driver may report a code that is not listed.
enum PallexCaptureDeviceError : std::int64_t {
    PallexCaptureDeviceErrorUnknown = 0,
    PallexCaptureDeviceErrorOpenFailed = 1,
    PallexCaptureDeviceErrorReadFailed = 2,
    PallexCaptureDeviceErrorOutOfMemory = 3,
    PallexCaptureDeviceErrorUnsupported = 4,
    PallexCaptureDeviceErrorChannelUnsupported = 5,
    PallexCaptureDeviceErrorBusy = 6,
    PallexCaptureDeviceErrorToolsMissing = 7,
};

struct CaptureDeviceErrorEntry {
    std::int64_t code;
    const char* name;       // the constant's name, for the log
    const char* alertText;  // the alert's informative text
};

// The whole table, in code order.
std::span<const CaptureDeviceErrorEntry> captureDeviceErrors();

// The informative text for a code; any code not in the table reads "An unknown error has occurred.".
QString alertTextForDeviceError(std::int64_t code);

// The constant's name, or "device error N" for a code not in the table.
QString nameForDeviceError(std::int64_t code);

}  // namespace pallex
