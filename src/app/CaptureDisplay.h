// What the capture controller shows while it works: the status item and the progress display. The controller
// computes the figures and throttles them; the tray draws them with its status item and progress panel, the
// command-line tool with its progress line. Every call arrives on the main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "app/ChannelFrameCount.h"

namespace pallex {

struct CaptureProgress {
    std::uint64_t frames = 0;     // frames written to the file being written now
    std::uint64_t bytes = 0;      // its record bytes
    std::int64_t fileNumber = 0;  // 1-based number of that file
    std::int64_t maxFiles = 1;    // files a multiple-file capture keeps (1 for a single file)
    std::uint64_t dropped = 0;    // frames dropped because the disk could not keep up
    QString title;                // e.g. "1,234 frames (2.1 MB)"
    std::uint64_t sessionFrames = 0;          // every frame written since the capture began, in all files
    std::vector<ChannelFrameCount> channels;  // a Wi-Fi capture's frames per channel; empty for other sources
};

class CaptureDisplay {
public:
    virtual ~CaptureDisplay() = default;
    virtual void updateStatusItem() {}
    virtual void showProgress() {}
    virtual void hideProgress() {}
    virtual void updateProgress(const CaptureProgress&) {}
};

}  // namespace pallex
