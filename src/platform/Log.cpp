/*
 * Sends each log line to an installed sink or, without one, to standard error. logFormat builds
 * its text and hands it to logLine, which picks the destination under the mutex that also guards
 * replacing the sink.
 */
#include "platform/Log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace pallex {
namespace {
std::mutex sinkMutex;
// A function-local static is built on first use, so logging works even during the start-up of
// other files' globals.
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> installed;
    return installed;
}
}  // namespace

void logLine(std::string_view line) {
    {
        std::lock_guard lock(sinkMutex);
        if (sink()) {
            // Runs with the mutex held, so a sink must not log or replace the sink itself: the
            // mutex is not recursive.
            sink()(line);
            return;
        }
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // May take only part of the text; the loop goes on with the rest.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void logFormat(const char* format, ...) {
    char stackBuffer[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(copy, args);
    int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    // The terminating null needs a place too: 511 characters fit, 512 take the heap path.
    if (static_cast<std::size_t>(needed) < sizeof stackBuffer) {
        va_end(copy);
        logLine(std::string_view(stackBuffer, static_cast<std::size_t>(needed)));
        return;
    }
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<std::size_t>(needed));
    logLine(text);
}

void setLogSinkForTesting(std::function<void(std::string_view)> newSink) {
    std::lock_guard lock(sinkMutex);
    sink() = std::move(newSink);
}

}  // namespace pallex
