// The diagnostic log: plain text lines on standard error, no levels and no files of our own (the session
// journal keeps them). Thread-safe: every line is one write, so lines of different threads never interleave.
// Secrets (passwords, tokens, API keys) are never passed here.
#pragma once

#include <functional>
#include <string_view>

namespace pallex {

// Writes one line (a newline is added).
void logLine(std::string_view line);

// printf-style convenience for the messages of the capture code ("setWLANChannel failed: %s").
void logFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture the log by installing a sink; an empty function restores standard error.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace pallex
