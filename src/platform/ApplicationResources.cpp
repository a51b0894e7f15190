// Finding the resource files of this build or installation. Thread-safe.
#include "platform/ApplicationResources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>

namespace pallex {

Result<QString> applicationResourcePath(const QString& name, const QString& type) {
    const QString fileName = name + QLatin1Char('.') + type;
    // Qt knows the program's directory only once an application object exists; without one, only
    // the fixed data directory below is tried.
    const QString programs = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    // Compared below with a slash added to both sides, so that /src/build2 is not taken for a part
    // of /src/build.
    const QString buildTree = QDir::cleanPath(QStringLiteral(PALLEX_BUILD_TREE));
    // The order is the precedence: build tree, then the data folder relative to the program, then
    // the configured data directory.
    QStringList candidates;
    // A program of this build tree uses the build's copies, not an older installed set.
    if (!programs.isEmpty() && (QDir::cleanPath(programs) + QLatin1Char('/')).startsWith(buildTree + QLatin1Char('/')))
        candidates << buildTree + QStringLiteral("/share/pallex/") + fileName;
    if (!programs.isEmpty())
        candidates << QDir::cleanPath(programs + QStringLiteral("/" PALLEX_BIN_TO_DATA "/") + fileName);
    candidates << QStringLiteral(PALLEX_DATA_DIR "/") + fileName;
    for (const QString& candidate : candidates) {
        // The first regular file wins; a directory of that name is passed over.
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return Error{ENOENT, QStringLiteral("The resource %1 was not found in %2.")
                             .arg(fileName, candidates.join(QStringLiteral(", ")))
                             .toStdString()};
}

Result<QString> applicationResourceText(const QString& name, const QString& type) {
    Result<QString> path = applicationResourcePath(name, type);
    // A failed lookup keeps its ENOENT and list of places, while a file that is found but cannot
    // be opened gives EIO.
    if (!path) return path.error();
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Error{EIO, QStringLiteral("Cannot read %1: %2").arg(*path, file.errorString()).toStdString()};
    }
    // Bytes that are not valid UTF-8 become replacement characters and are not reported as an
    // error.
    return QString::fromUtf8(file.readAll());
}

}  // namespace pallex
