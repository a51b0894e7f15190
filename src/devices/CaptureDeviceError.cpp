// The device error table. Pure functions, any thread.
#include "devices/CaptureDeviceError.h"

#include <array>

namespace pallex {
namespace {

// Resolves device error codes through one constant table that supplies both the alert text and the
// log name. The two string functions share a linear search and each brings its own fallback for a
// miss, so an unlisted code still gives readable text.
constexpr const char* kUnknownText = "An unknown error has occurred.";

// The size must follow the entries: one entry more would not compile, one fewer would leave a last
// entry with code 0 and null strings.
constexpr std::array<CaptureDeviceErrorEntry, 8> kErrors{{
    {PallexCaptureDeviceErrorUnknown, "PallexCaptureDeviceErrorUnknown", kUnknownText},
    {PallexCaptureDeviceErrorOpenFailed, "PallexCaptureDeviceErrorOpenFailed",
     "Unable to create or open capture interface."},
    {PallexCaptureDeviceErrorReadFailed, "PallexCaptureDeviceErrorReadFailed",
     "There was an error reading data from the device."},
    {PallexCaptureDeviceErrorOutOfMemory, "PallexCaptureDeviceErrorOutOfMemory", kUnknownText},
    {PallexCaptureDeviceErrorUnsupported, "PallexCaptureDeviceErrorUnsupported",
     "This device is not supported."},
    {PallexCaptureDeviceErrorChannelUnsupported, "PallexCaptureDeviceErrorChannelUnsupported",
     "The selected channel or channel width options are not supported."},
    {PallexCaptureDeviceErrorBusy, "PallexCaptureDeviceErrorBusy",
     "This device is in use and temporarily unavailable."},
    {PallexCaptureDeviceErrorToolsMissing, "PallexCaptureDeviceErrorToolsMissing",
     "This device requires software tools that cannot be found or are not installed."},
}};

// Compares codes instead of indexing with them, so a negative or very large code just misses and
// gives null.
const CaptureDeviceErrorEntry* find(std::int64_t code) {
    for (const CaptureDeviceErrorEntry& entry : kErrors) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

}  // namespace

std::span<const CaptureDeviceErrorEntry> captureDeviceErrors() {
    return kErrors;
}

QString alertTextForDeviceError(std::int64_t code) {
    const CaptureDeviceErrorEntry* entry = find(code);
    // Codes 0 and 3 read the same here as an unlisted code; only the name tells them apart.
    return QString::fromLatin1(entry != nullptr ? entry->alertText : kUnknownText);
}

QString nameForDeviceError(std::int64_t code) {
    const CaptureDeviceErrorEntry* entry = find(code);
    // The fallback keeps the number: 42 gives "device error 42".
    return entry != nullptr ? QString::fromLatin1(entry->name) : QStringLiteral("device error %1").arg(code);
}

}  // namespace pallex
