// Watches the folder as well as the file: QSettings saves by renaming a new file over the old one, which ends
// a watch on the file itself. Main thread.
#include "platform/PreferencesFileWatcher.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <utility>

#include "platform/Preferences.h"

namespace pallex {

PreferencesFileWatcher::PreferencesFileWatcher(Preferences& preferences, QString filePath, QObject* parent)
    : QObject(parent), preferences_(preferences), filePath_(std::move(filePath)) {
    settle_.setSingleShot(true);
    settle_.setInterval(100);
    connect(&settle_, &QTimer::timeout, this, &PreferencesFileWatcher::reloadIfChanged);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, &settle_, qOverload<>(&QTimer::start));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, &settle_, qOverload<>(&QTimer::start));
    seen_ = signature();
    watch();
}

void PreferencesFileWatcher::watch() {
    // Before the first save the folder may not exist yet: watch the nearest folder that does, and move down
    // as the folders appear.
    QString folder = QFileInfo(filePath_).absolutePath();
    while (!QFileInfo(folder).isDir() && folder != QDir::rootPath())
        folder = QFileInfo(folder).absolutePath();
    const QStringList stale = watcher_.directories();
    for (const QString& watched : stale) {
        if (watched != folder) watcher_.removePath(watched);
    }
    if (!watcher_.directories().contains(folder)) watcher_.addPath(folder);
    if (QFileInfo::exists(filePath_) && !watcher_.files().contains(filePath_)) watcher_.addPath(filePath_);
}

PreferencesFileWatcher::Signature PreferencesFileWatcher::signature() const {
    struct stat info {};
    if (::stat(QFile::encodeName(filePath_).constData(), &info) != 0) return {};
    return {static_cast<unsigned long long>(info.st_ino),
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec,
            static_cast<long long>(info.st_size)};
}

void PreferencesFileWatcher::reloadIfChanged() {
    watch();
    const Signature now = signature();
    if (now == seen_) return;  // the lock file, or another file in the folder
    seen_ = now;
    preferences_.reloadStoredValues();
}

}  // namespace pallex
