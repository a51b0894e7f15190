// What the uploader tests share: a delegate that records every notice, and a capture of the log.
// Test main thread, except the log sink, which any thread may call.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDebug>
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "sharing/PallexUploader.h"

// Readable Qt texts in GoogleTest's messages (found by argument-dependent lookup: Qt's types are global).
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << '"' << bytes.toStdString() << '"';
}

namespace pallex::test {

// One delegate call as a value, so whole lists can be compared. The kind decides whether userInfo
// or completed is used; the other keeps its default, an empty map or -1, and so does not disturb
// the comparison, which covers all three members.
struct Notice {
    enum class Kind { Uploaded, Failed, Progress };
    Kind kind;
    QVariantMap userInfo;  // Uploaded, Failed
    int completed = -1;    // Progress

    static Notice uploaded(QVariantMap userInfo) { return {Kind::Uploaded, std::move(userInfo)}; }
    static Notice failed(QVariantMap userInfo) { return {Kind::Failed, std::move(userInfo)}; }
    static Notice progress(int completed) { return {Kind::Progress, {}, completed}; }
    friend bool operator==(const Notice&, const Notice&) = default;
};

inline void PrintTo(const Notice& notice, std::ostream* out) {
    // Indexed by the value of Kind, so the order must match the enum: Uploaded 0, Failed 1,
    // Progress 2.
    static const char* const kNames[] = {"didUploadFile", "didFail", "didUpdateProgress"};
    QString text;
    if (notice.kind == Notice::Kind::Progress) {
        // The temporary QDebug is destroyed at the end of the statement, which completes the text
        // before it is read.
        QDebug(&text) << notice.completed;
    } else {
        QDebug(&text) << notice.userInfo;
    }
    *out << kNames[static_cast<int>(notice.kind)] << '(' << text.toStdString() << ')';
}

class RecordingDelegate final : public PallexUploaderDelegate {
public:
    void didUploadFile(PallexUploader& uploader, const QVariantMap& userInfo) override {
        record(uploader, Notice::uploaded(userInfo));
    }
    void didFail(PallexUploader& uploader, const QVariantMap& userInfo) override {
        record(uploader, Notice::failed(userInfo));
    }
    void didUpdateProgress(PallexUploader& uploader, int completed) override {
        record(uploader, Notice::progress(completed));
    }

    std::vector<Notice> notices;
    // Leaves out progress, so a test can compare results without regard to how many progress calls
    // came between them.
    std::vector<Notice> outcomes() const {
        std::vector<Notice> result;
        for (const Notice& notice : notices) {
            if (notice.kind != Notice::Kind::Progress) result.push_back(notice);
        }
        return result;
    }
    bool hasOutcome() const { return !outcomes().empty(); }
    bool allOnMainThread = true;
    // Same index as in notices. The pointers are only stored here, never followed.
    std::vector<const PallexUploader*> senders;

private:
    void record(PallexUploader& uploader, Notice notice) {
        // One call off the main thread turns this false for good.
        allOnMainThread = allOnMainThread && isMainThread();
        senders.push_back(&uploader);
        notices.push_back(std::move(notice));
    }
};

// Collects the log lines while it exists.
class LogCapture {
public:
    LogCapture() {
        setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            // Copied, because the view need not stay valid after the call.
            lines_.emplace_back(line);
        });
    }
    // The sink holds a pointer to this object, so it has to be removed before the lines and the
    // mutex go.
    ~LogCapture() { setLogSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        // Returns a copy made under the lock, so callers can go through it while other threads
        // keep logging.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool mentions(const QString& text) const {
        for (const std::string& line : lines()) {
            if (QString::fromStdString(line).contains(text)) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace pallex::test
