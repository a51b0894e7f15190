// How one run of a sensor's capture script has ended, as far as its source knows: stopped on purpose, ended
// with an exit status, or failed and told. A stream that never opened as a capture is judged by it: the
// script's exit status, which usually follows its output's end at once, says why (no interface, busy...), so
// the source waits for it briefly before it reports the unreadable stream itself. Any thread; the reader's
// thread waits, the client's reports the end, the owner's stops and starts runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pallex {

class SensorScriptEnd {
public:
    // A new run: nothing has ended, stopped or been told.
    void startRun();
    // The run's stream has started: an end reported before it belonged to an earlier run.
    void streamStarted();
    // The owner stopped the run: its stream's end is no failure.
    void stop();
    bool isStopped() const;

    // The client's thread: the script ended with exitStatus.
    void scriptEnded(int exitStatus);
    // Marks the run's failure told; false when it was told already.
    bool tell();
    // The client's thread, after the script's end or failure has been handed to the delegate.
    void endReported();
    // The reader's thread, when a capture stream has ended: waits up to wait for the script's end to be
    // reported (or for a stop), so that a failure that cut the stream is told before the stream's end.
    void waitUntilEndReported(std::chrono::milliseconds wait);

    // The reader's thread, when the stream never opened as a capture: waits up to wait for the script's end,
    // a told failure or a stop. True when the unreadable stream is the failure to tell (not yet told: the
    // caller tells it); false when the run was stopped, or its exit status tells (or told) the failure.
    bool streamIsTheFailure(std::chrono::milliseconds wait);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool ended_ = false;
    int exitStatus_ = 0;
    bool told_ = false;
    bool reported_ = false;
};

}  // namespace pallex
