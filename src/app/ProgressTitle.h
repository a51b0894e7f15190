// The progress panel's texts: the window title for each kind of source, the message, and the bar's
// percentage. Pure: any thread (the tray computes them on the main thread when it draws).
#pragma once

#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/CaptureDeviceDescription.h"

namespace pallex {

class ProgressTitle final {
public:
    ProgressTitle() = delete;

    // "Wi-Fi: Capturing on Channel 36 (5 GHz, 80 MHz)".
    static QString builtInWiFi(std::int64_t channelNumber, double bandGHz, int widthMHz);
    // By family; empty for a family without a title.
    static QString device(const QString& name, const CaptureDeviceDescription& description);
    // Each source's (frequency MHz, width label): "Multi-Source: Capturing on Channel(s) …".
    static QString multiSource(const std::vector<std::pair<int, QString>>& sources);
    // "name: Capturing on Channel 36 (5 GHz, 80 MHz)" from the sensor arguments' frequency and width.
    static QString sensor(const QString& name, int frequency, const QString& userChannelWidth);

    // The panel's message: "Starting capture..." until frames flow.
    static QString message(bool running, bool multipleFiles, std::int64_t fileNumber, std::int64_t maxFiles,
                           std::uint64_t frames, const QString& sizeText);
};

// The capture-file limit as the preferences set it (LimitCaptureFile, …Value, …Units).
struct CaptureLimit {
    bool enabled = false;
    std::int64_t value = 0;
    std::int64_t units = 0;  // 0 KB, 1 MB, 2 seconds, 3 minutes, 4 frames
};

// Percent of the limit reached by the current file; −1 for an indeterminate bar (no limit, unknown units,
// a zero limit).
double progressPercent(const CaptureLimit& limit, double elapsedSeconds, std::uint64_t frames,
                       std::uint64_t bytes);

}  // namespace pallex
