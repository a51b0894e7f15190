#include "app/CaptureCacheRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/UniqueFd.h"

namespace pallex {
namespace {

using Clock = CaptureCacheRecovery::Clock;

Error errorFor(const QString& action, const QString& path, int code) {
    return Error{code, QStringLiteral("Cannot %1 %2: %3")
                           .arg(action, path, QString::fromLocal8Bit(std::strerror(code)))
                           .toStdString()};
}

Clock::time_point modificationTime(const struct stat& info) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

struct Entry {
    QString path;
    bool folder = false;
    Clock::time_point newest;
};

// A sub-folder (the files of a multiple-file capture): owned when any file in it is, as new as its newest
// member. Nothing when it is owned, and nothing (with an error) when a member cannot be judged, so the folder
// is left alone.
std::optional<Entry> judgeFolder(const QString& path, Clock::time_point folderTime,
                                 std::vector<Error>& errors) {
    Entry entry{path, true, folderTime};
    QDirIterator members(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (members.hasNext()) {
        const QString member = members.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(member).constData(), &info) != 0) {
            errors.push_back(errorFor(QStringLiteral("look at"), member, errno));
            return std::nullopt;
        }
        entry.newest = std::max(entry.newest, modificationTime(info));
        if (!S_ISREG(info.st_mode)) continue;
        Result<bool> memberOwned = CaptureCacheRecovery::isOwned(member);
        if (!memberOwned) {
            errors.push_back(memberOwned.error());
            return std::nullopt;
        }
        if (*memberOwned) return std::nullopt;
    }
    return entry;
}

}  // namespace

Result<bool> CaptureCacheRecovery::isOwned(const QString& path) {
    // O_NONBLOCK: a FIFO someone put here must not hang the scan.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return errorFor(QStringLiteral("open"), path, errno);
    // A shared lock is refused only while a writer holds its exclusive one; ours goes with the descriptor.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    return errorFor(QStringLiteral("check the lock on"), path, errno);
}

Result<CaptureCacheRecovery::Outcome> CaptureCacheRecovery::scan(Clock::time_point now) const {
    Outcome outcome;
    const QByteArray native = QFile::encodeName(directory_);
    DIR* listing = ::opendir(native.constData());
    if (listing == nullptr) {
        if (errno == ENOENT) return outcome;
        return errorFor(QStringLiteral("read the folder"), directory_, errno);
    }
    std::vector<Entry> stale;
    while (const dirent* item = ::readdir(listing)) {
        const QString name = QFile::decodeName(item->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        const QString path = directory_ + QLatin1Char('/') + name;
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            if (errno != ENOENT) outcome.errors.push_back(errorFor(QStringLiteral("look at"), path, errno));
            continue;  // gone meanwhile: delivered by the run that wrote it
        }
        std::optional<Entry> entry;
        if (S_ISREG(info.st_mode)) {
            Result<bool> owned = isOwned(path);
            if (!owned) {
                if (owned.error().code != ENOENT) outcome.errors.push_back(owned.error());
                continue;
            }
            if (!*owned) entry = Entry{path, false, modificationTime(info)};
        } else if (S_ISDIR(info.st_mode)) {
            entry = judgeFolder(path, modificationTime(info), outcome.errors);
        }
        // Anything else (a link, a socket) was not written by a capture and is not ours to judge.
        if (entry && now - entry->newest >= kRecoverAfter) stale.push_back(*entry);
    }
    ::closedir(listing);

    std::sort(stale.begin(), stale.end(), [](const Entry& a, const Entry& b) {
        return a.newest != b.newest ? a.newest < b.newest : a.path < b.path;
    });
    for (const Entry& entry : stale) {
        if (now - entry.newest < kRemoveAfter) {
            outcome.recovered << entry.path;
            continue;
        }
        if (entry.folder) {
            if (QDir(entry.path).removeRecursively()) {
                outcome.removed << entry.path;
            } else {
                outcome.errors.push_back(
                    Error{EIO, QStringLiteral("Cannot remove all of %1").arg(entry.path).toStdString()});
            }
        } else if (::unlink(QFile::encodeName(entry.path).constData()) == 0) {
            outcome.removed << entry.path;
        } else {
            outcome.errors.push_back(errorFor(QStringLiteral("remove"), entry.path, errno));
        }
    }
    return outcome;
}

}  // namespace pallex
