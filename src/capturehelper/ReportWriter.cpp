// JSON lines on the report descriptor. Main thread and hopper thread.
#include "capturehelper/ReportWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pallex::capturehelper {

// Builds JSON text piece by piece in a string and sends finished objects to a descriptor as lines.
// Each add goes through addKey, which places the comma, and returns the object so calls can be
// chained; text() supplies the closing brace. ReportWriter holds its mutex while a line goes out,
// so lines from the two threads do not mix.
std::string JsonObject::quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // A plain char may be signed, and the bytes of UTF-8 sequences would then be negative and
        // pass for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;  // UTF-8 passes through as it is
        }
    }
    return out + "\"";
}

void JsonObject::addKey(std::string_view key) {
    // The text starts as a lone brace, so a length above 1 means a member is already there.
    if (text_.size() > 1) text_ += ',';
    text_ += quoted(key);
    text_ += ':';
}

JsonObject& JsonObject::add(std::string_view key, std::string_view value) {
    addKey(key);
    text_ += quoted(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::int64_t value) {
    addKey(key);
    text_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::uint64_t value) {
    addKey(key);
    text_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view key, bool value) {
    addKey(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::addRaw(std::string_view key, std::string_view json) {
    addKey(key);
    text_ += json;
    return *this;
}

JsonObject& JsonObject::addChannel(const WiFiChannel& channel) {
    return add("number", channel.channelNumber)
        .add("band", static_cast<int>(channel.channelBand))
        .add("width", static_cast<int>(channel.channelWidth));
}

void ReportWriter::writeLine(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        // A signal before any byte was written is no failure. A short write moves done forward,
        // and the loop sends the rest.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // the parent stopped listening: nothing to tell anyone
        done += static_cast<std::size_t>(written);
    }
}

void ReportWriter::write(const JsonObject& object) {
    const std::lock_guard lock(mutex_);
    writeLine(fd_, object.text() + "\n");
}

void ReportWriter::failure(const CaptureFailure& failure) {
    JsonObject event;
    event.add("event", "error").add("kind", failure.kind);
    if (failure.pcapStatus) event.add("pcap-status", *failure.pcapStatus);
    event.add("reason", failure.reason);
    write(event);
    // write() has released the mutex by now; it is not recursive, so taking it around that call
    // would deadlock. When reports already go to standard error the plain line is left out.
    if (fd_ != STDERR_FILENO) {
        const std::lock_guard lock(mutex_);
        writeLine(STDERR_FILENO, "pallex-capture: " + failure.reason + "\n");
    }
}

}  // namespace pallex::capturehelper
