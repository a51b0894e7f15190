// Follows the preferences file for writes by other processes (pallex-cli prefs set) and has Preferences read
// it again, so observers see the change without a restart. Main thread (inotify through QFileSystemWatcher).
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

namespace pallex {

class Preferences;

class PreferencesFileWatcher final : public QObject {
    Q_OBJECT

public:
    PreferencesFileWatcher(Preferences& preferences, QString filePath, QObject* parent = nullptr);

private:
    void watch();
    void reloadIfChanged();

    Preferences& preferences_;
    QString filePath_;
    QFileSystemWatcher watcher_;
    // A write comes as several events (the new file, the rename, the lock file): one reload after they
    // settle.
    QTimer settle_;
    // Inode, modification time in ns and size: QSettings renames a new file into place, so each save has a
    // new inode even within one tick of the clock.
    struct Signature {
        unsigned long long inode = 0;
        long long modifiedNs = -1;
        long long size = -1;
        bool operator==(const Signature&) const = default;
    };
    Signature signature() const;
    Signature seen_;
};

}  // namespace pallex
