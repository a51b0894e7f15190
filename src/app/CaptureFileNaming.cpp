/*
 * Turns a capture's time, number and size into text, and prepares the folder where its files are
 * first written. Nothing is remembered between calls, so the folder is checked afresh each time,
 * and a failure comes back as an Error.
 */
#include "app/CaptureFileNaming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

namespace pallex {

QString captureFilePrefixForTime(const QDateTime& time, const QLocale& locale) {
    // "AP" is the locale's AM/PM text; its presence makes "hh" a 12-hour clock.
    return QStringLiteral("pallex_") + locale.toString(time, QStringLiteral("yyyy-MM-dd_hh.mm.ss.AP"));
}

Result<QString> captureTemporaryDirectory() {
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored like an unset one, so captures never depend on the
    // working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.cache");
    const QString path = base + QStringLiteral("/pallex/captures");
    if (!QDir().mkpath(path)) {
        return Error{errno != 0 ? errno : EIO, "Cannot create the folder " + path.toStdString()};
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat does not follow a final symbolic link, so a link fails the S_ISDIR test below.
    if (::lstat(native.constData(), &info) != 0) return Error{errno, "Cannot read " + path.toStdString()};
    // Capture files may hold anyone's traffic: the folder must be a real directory of ours that nobody else
    // can enter.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return Error{EPERM, "The folder " + path.toStdString() + " does not belong to this user"};
    }
    // An existing folder with mode 0755 leaves 0055 here and is tightened to 0700; one already
    // 0700 skips the chmod.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        return Error{errno, "Cannot make " + path.toStdString() + " private: " + std::strerror(errno)};
    }
    return path;
}

QString numberedCaptureFileName(const QString& prefix, std::int64_t number, const QString& extension) {
    // Three digits is a minimum width: 7 gives "007", 1000 stays "1000".
    return QStringLiteral("%1.%2%3").arg(prefix).arg(number, 3, 10, QLatin1Char('0')).arg(extension);
}

QString formatByteCount(std::uint64_t bytes) {
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1000) return QStringLiteral("%1 bytes").arg(bytes);
    const double value = static_cast<double>(bytes);
    // The unit is chosen before rounding, so 999,999 bytes reads "1000 KB".
    if (bytes < 1000 * 1000) return QStringLiteral("%1 KB").arg(value / 1e3, 0, 'f', 0);
    if (bytes < 1000ull * 1000 * 1000) return QStringLiteral("%1 MB").arg(value / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(value / 1e9, 0, 'f', 2);
}

}  // namespace pallex
