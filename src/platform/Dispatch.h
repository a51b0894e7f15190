// Work for the main thread: the Qt event loop of the QCoreApplication (the application's main queue).
// Threads: every function here may be called from any thread; the functions posted run on the main thread.
#pragma once

#include <functional>

namespace pallex {

// Runs fn on the main thread soon, after what was posted before it; never inline, even from the main thread.
// Without a QCoreApplication, fn is dropped with a log line.
void dispatchMain(std::function<void()> fn);

// Runs fn on the main thread once at least `seconds` have passed since this call (zero or less: as soon as
// possible). Without a QCoreApplication, fn is dropped with a log line.
void dispatchMainAfter(double seconds, std::function<void()> fn);

// True on the thread that runs the QCoreApplication's event loop (before one exists: the process's first
// thread).
bool isMainThread();

}  // namespace pallex
