// The report channel of pallex-capture: one JSON object per line on a descriptor (standard error by default),
// written at once. Main thread and hopper thread: each line is one write() under a lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "capturehelper/CaptureFailure.h"
#include "wifi/WiFiChannel.h"

namespace pallex::capturehelper {

// Builds one flat JSON object, keys in the order added.
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonObject& add(std::string_view key, std::int64_t value);
    JsonObject& add(std::string_view key, int value) { return add(key, static_cast<std::int64_t>(value)); }
    JsonObject& add(std::string_view key, std::uint64_t value);
    JsonObject& add(std::string_view key, bool value);
    // A value already in JSON (an array or object).
    JsonObject& addRaw(std::string_view key, std::string_view json);
    // number, band and width of a channel.
    JsonObject& addChannel(const WiFiChannel& channel);
    std::string text() const { return text_ + "}"; }

    static std::string quoted(std::string_view text);

private:
    void addKey(std::string_view key);
    std::string text_ = "{";
};

class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}

    void write(const JsonObject& object);
    // The "error" event, and the reason as a plain line on standard error when reports go elsewhere.
    void failure(const CaptureFailure& failure);

private:
    void writeLine(int fd, const std::string& line);
    const int fd_;
    std::mutex mutex_;
};

}  // namespace pallex::capturehelper
