// Finds capture files that earlier runs left in the capture cache (a crash, a kill, a second Ctrl-C): those
// no running writer owns and older than a day are handed back to be shown to the user, those older than a
// week are removed. Pure logic and the file system; any thread, one scan at a time per folder.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

#include "platform/Result.h"

namespace pallex {

class CaptureCacheRecovery {
public:
    using Clock = std::chrono::system_clock;
    // Younger entries may belong to a run that has only just ended and is delivering them.
    static constexpr std::chrono::hours kRecoverAfter{24};
    static constexpr std::chrono::hours kRemoveAfter{24 * 7};

    struct Outcome {
        QStringList recovered;      // left where they are, oldest first
        QStringList removed;        // deleted, oldest first
        std::vector<Error> errors;  // entries that could not be judged or removed; each names its path
    };

    // directory: the capture cache (captureTemporaryDirectory() in CaptureFileNaming.h).
    explicit CaptureCacheRecovery(QString directory) : directory_(std::move(directory)) {}

    // Looks at every file and sub-folder directly in the directory. One is owned while a writer holds a lock
    // on it (for a sub-folder: on any file inside it); owned entries are never touched. The age of an entry
    // is that of its newest modification (for a sub-folder, of anything inside it). A directory that does
    // not exist holds nothing; one that cannot be read is an error.
    Result<Outcome> scan(Clock::time_point now = Clock::now()) const;

    // Whether a writer holds its lock on the file at path (the writers hold an exclusive flock for the
    // file's whole life). A file that cannot be opened is an error.
    static Result<bool> isOwned(const QString& path);

private:
    QString directory_;
};

}  // namespace pallex
