// rename(2), else copy + fsync + rename + unlink. Runs on its caller's thread.
#include "app/DurableFileMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/UniqueFd.h"

namespace pallex {
namespace {

std::string text(const QString& s) {
    return s.toStdString();
}

// Writes all of data, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies source into the open descriptor out and flushes it to disk; errno says why when it fails.
bool copyAndSync(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(out, buffer, static_cast<std::size_t>(n))) return false;
    }
    return ::fsync(out) == 0;
}

}  // namespace

Result<void> moveFileDurably(const QString& source, const QString& destination) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    if (::rename(from.constData(), to.constData()) == 0) return {};
    if (errno != EXDEV) {
        const int code = errno;
        return Error{code, text(source) + " could not be moved to " + text(destination) + ": " +
                               std::strerror(code) + ". The complete file is still at " + text(source) + "."};
    }

    const auto failure = [&](int code, const std::string& action) {
        return Error{code, text(source) + " could not be copied to " + text(destination) + " (" + action +
                               "): " + std::strerror(code) + ". The complete file is still at " +
                               text(source) + "."};
    };
    UniqueFd in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return failure(errno, "reading");
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return failure(errno, "reading");

    // A hidden name in the destination's folder: the final rename then stays within one file system.
    const QFileInfo target(destination);
    QByteArray partial = QFile::encodeName(
        target.absoluteDir().filePath(QStringLiteral(".%1.partial-XXXXXX").arg(target.fileName())));
    UniqueFd out(::mkostemp(partial.data(), O_CLOEXEC));
    if (!out.valid()) return failure(errno, "creating the copy");
    ::fchmod(out.get(), info.st_mode & 07777);
    if (!copyAndSync(in.get(), out.get()) || ::rename(partial.constData(), to.constData()) != 0) {
        const int code = errno;
        ::unlink(partial.constData());
        return failure(code, "writing the copy");
    }
    out.reset();
    // The copy is complete and in place; only now may the original go.
    if (::unlink(from.constData()) != 0) {
        const int code = errno;
        return Error{code, text(destination) + " is complete, but " + text(source) +
                               " could not be removed: " + std::strerror(code) + "."};
    }
    return {};
}

}  // namespace pallex
