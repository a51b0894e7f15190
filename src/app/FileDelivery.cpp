/*
 * Puts finished files under their final names and makes uniquely named folders. A move first tries
 * a plain rename, stepping through numbered names when existing files must stay. If the rename
 * reports that source and destination lie on different file systems, the data is copied to a
 * hidden file beside the destination, flushed, and sent through the same rename loop. The
 * low-level helpers pass errno values back as plain ints, because the loop and the fallback choose
 * their next step by the exact code. No state is kept between calls.
 */
#include "app/FileDelivery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"

namespace pallex {
namespace {

constexpr int kMaxNumberedVariants = 10000;

std::string text(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

Error errorFor(int code, const std::string& what) {
    return Error{code, what + ": " + std::strerror(code)};
}

// Renames without replacing anything: EEXIST when the name is taken. File systems without RENAME_NOREPLACE
// get link + unlink, which is just as exclusive.
int renameNoReplace(const std::string& from, const std::string& to) {
    // The kernel checks for the name and renames in one step, so a file created by another process
    // in between cannot be overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean the flag is unsupported. Others go back unchanged: EEXIST makes
    // the caller try the next number, EXDEV makes moveFile copy.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int install(const std::string& from, const std::string& to, FileDelivery::Existing existing) {
    if (existing == FileDelivery::Existing::Replace)
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    return renameNoReplace(from, to);
}

// Installs `from` at destination or its first free numbered variant; returns the path or the error.
Result<QString> installAtFreeName(const QString& from, const QString& destination,
                                  FileDelivery::Existing existing, const QString& what) {
    // With KeepBoth and "a.pcap" taken, k = 1 yields EEXIST and k = 2 tries "a-2.pcap". With
    // Replace the first pass returns, whether it succeeds or fails.
    for (int k = 1; k <= kMaxNumberedVariants; ++k) {
        const QString candidate = FileDelivery::numberedVariant(destination, k);
        const int error = install(text(from), text(candidate), existing);
        if (error == 0) return candidate;
        if (error != EEXIST || existing == FileDelivery::Existing::Replace) {
            return errorFor(error, "Cannot move " + text(what) + " to " + text(candidate));
        }
    }
    return Error{EEXIST,
                 "Cannot move " + text(what) + " to " + text(destination) + ": too many files of that name"};
}

// Syncing a file does not cover its directory entry, so the folder needs its own fsync for a
// rename to survive a crash.
void syncFolder(const QString& folder) {
    UniqueFd fd(::open(text(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

Result<QString> copyIntoPlace(const QString& source, const QString& destination,
                              FileDelivery::Existing existing) {
    const QString folder = QFileInfo(destination).absolutePath();
    UniqueFd in(::open(text(source).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return errorFor(errno, "Cannot read " + text(source));
    QString partial;
    UniqueFd out;
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
        partial =
            QDir(folder).filePath(QStringLiteral(".%1.partial-%2")
                                      .arg(QFileInfo(destination).fileName())
                                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        // O_EXCL ensures the name is newly made here, so the later unlinks of the partial remove
        // only this function's own file. Only a name collision is retried.
        out = UniqueFd(::open(text(partial).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.valid() && errno != EEXIST) break;
    }
    if (!out.valid()) return errorFor(errno, "Cannot create a file in " + text(folder));
    // The caller passes errno by value, so the unlink here cannot change the code that gets
    // reported.
    auto fail = [&](int code, const std::string& what) -> Result<QString> {
        ::unlink(text(partial).c_str());
        return errorFor(code, what);
    };
    for (;;) {
        // Null offsets make the call advance both descriptors' own positions, so the buffered loop
        // below can take over midway without repeating or skipping bytes.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
            return fail(errno, "Writing " + text(destination) + " failed");
        }
        // No in-kernel copy between these file systems: copy through a buffer.
        char buffer[1 << 16];
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail(errno, "Reading " + text(source) + " failed");
            if (got == 0) break;
            // A write may take less than asked: after 40000 of 65536 bytes, the next pass writes
            // the remaining 25536 from offset 40000.
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) return fail(errno, "Writing " + text(destination) + " failed");
                done += put;
            }
        }
        break;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(out.get()) != 0) return fail(errno, "Writing " + text(destination) + " failed");
    if (::close(out.release()) != 0) return fail(errno, "Writing " + text(destination) + " failed");
    // The partial is in the destination's folder, so this is a rename within one directory.
    // Passing source as the last argument makes errors name the user's file, not the hidden one.
    Result<QString> installed = installAtFreeName(partial, destination, existing, source);
    if (!installed) {
        ::unlink(text(partial).c_str());
        return installed;
    }
    // The new name is flushed before the source is unlinked, so that a crash between the two
    // leaves at least one complete file.
    syncFolder(folder);
    ::unlink(text(source).c_str());
    return installed;
}

}  // namespace

QString FileDelivery::numberedVariant(const QString& path, int number) {
    if (number <= 1) return path;
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The number goes before the last dot only: "a.tar.gz" becomes "a.tar-2.gz". A leading dot is
    // no extension, so ".trace" becomes ".trace-2".
    const QString numbered = dot > 0 ? name.left(dot) + QStringLiteral("-%1").arg(number) + name.mid(dot)
                                     : name + QStringLiteral("-%1").arg(number);
    return info.dir().filePath(numbered);
}

Result<QString> FileDelivery::moveFile(const QString& source, const QString& destination, Existing existing) {
    Result<QString> moved = installAtFreeName(source, destination, existing, source);
    if (moved || moved.error().code != EXDEV) return moved;
    return copyIntoPlace(source, destination, existing);
}

Result<QString> FileDelivery::createUniqueFolder(const QString& parent, const QString& name) {
    const QString base = QDir(parent).filePath(name);
    for (int k = 1; k <= kMaxNumberedVariants; ++k) {
        // A folder name has no extension to keep, so the number goes at the very end: "run.1"
        // becomes "run.1-2".
        const QString candidate = k == 1 ? base : base + QStringLiteral("-%1").arg(k);
        // mkdir fails if the name exists, so success proves that this call made the folder;
        // testing for existence first would leave a gap.
        if (::mkdir(text(candidate).c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) return errorFor(errno, "Cannot create the folder " + text(candidate));
    }
    return Error{EEXIST, "Cannot create the folder " + text(base) + ": too many folders of that name"};
}

}  // namespace pallex
