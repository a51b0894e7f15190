// The end of a sensor script's run; every call under the one lock, on whichever thread makes it.
#include "sensors/SensorScriptEnd.h"

namespace pallex {

void SensorScriptEnd::startRun() {
    const std::lock_guard lock(mutex_);
    stopped_ = false;
    ended_ = false;
    exitStatus_ = 0;
    told_ = false;
    reported_ = false;
}

// Leaves stopped_ and told_ alone, so a stop or a failure told before the stream began still
// counts for this run.
void SensorScriptEnd::streamStarted() {
    const std::lock_guard lock(mutex_);
    ended_ = false;
    exitStatus_ = 0;
    reported_ = false;
}

void SensorScriptEnd::stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool SensorScriptEnd::isStopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

void SensorScriptEnd::scriptEnded(int exitStatus) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    exitStatus_ = exitStatus;
    changed_.notify_all();
}

bool SensorScriptEnd::tell() {
    const std::lock_guard lock(mutex_);
    // Test and set share one lock, so of two threads reporting the same failure only one gets
    // true.
    if (told_) return false;
    told_ = true;
    changed_.notify_all();
    return true;
}

void SensorScriptEnd::endReported() {
    const std::lock_guard lock(mutex_);
    reported_ = true;
    changed_.notify_all();
}

void SensorScriptEnd::waitUntilEndReported(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so an end reported earlier returns at once.
    changed_.wait_for(lock, wait, [this] { return reported_ || stopped_; });
}

bool SensorScriptEnd::streamIsTheFailure(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return ended_ || told_ || stopped_; });
    // Exit status 0 gives true, as does a timeout with nothing reported; exit status 1 gives
    // false, because the status explains the failure.
    return !told_ && !stopped_ && !(ended_ && exitStatus_ != 0);
}

}  // namespace pallex
