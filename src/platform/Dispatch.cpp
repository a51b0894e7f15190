// Posting to the main thread through the QCoreApplication's event queue. Called from any thread; the timers
// of dispatchMainAfter live on the main thread.
#include "platform/Dispatch.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/Log.h"

namespace pallex {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration delayFromSeconds(double seconds) {
    constexpr double kMaxSeconds =
        std::numeric_limits<int>::max() / 1000.0;          // a QTimer counts int milliseconds
    if (!(seconds > 0.0)) return Clock::duration::zero();  // also NaN
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kMaxSeconds)));
}

// Qt's timers count whole milliseconds: rounding up keeps "at least the delay".
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

void dispatchMain(std::function<void()> fn) {
    if (!fn) {
        logLine("dispatchMain: empty function; ignored");
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        logLine("dispatchMain: no QCoreApplication to run on; the function is dropped");
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void dispatchMainAfter(double seconds, std::function<void()> fn) {
    // The deadline is taken now: the delay counts from this call, not from when the main thread gets the
    // post.
    const Clock::time_point deadline = Clock::now() + delayFromSeconds(seconds);
    if (!fn) {
        logLine("dispatchMainAfter: empty function; ignored");
        return;
    }
    if (QCoreApplication::instance() == nullptr) {
        logLine("dispatchMainAfter: no QCoreApplication to run on; the function is dropped");
        return;
    }
    dispatchMain([deadline, work = std::move(fn)]() mutable {
        // A precise timer: the default coarse one may fire up to 5% early.
        QTimer::singleShot(millisecondsUntil(deadline), Qt::PreciseTimer, QCoreApplication::instance(),
                           std::move(work));
    });
}

bool isMainThread() {
    if (const QCoreApplication* app = QCoreApplication::instance()) {
        return QThread::currentThread() == app->thread();
    }
    return ::gettid() == ::getpid();
}

}  // namespace pallex
