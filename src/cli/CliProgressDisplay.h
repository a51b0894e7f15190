// The command-line tool's progress line: frames, bytes, file k of n and drops, redrawn in place on a
// terminal. Main thread.
#pragma once

#include "app/CaptureDisplay.h"

namespace pallex::cli {

class CliProgressDisplay final : public CaptureDisplay {
public:
    explicit CliProgressDisplay(bool enabled) : enabled_(enabled) {}
    void updateProgress(const CaptureProgress& progress) override;
    void hideProgress() override;

private:
    const bool enabled_;
    bool shown_ = false;
};

}  // namespace pallex::cli
