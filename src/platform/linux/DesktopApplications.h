// XDG desktop entries and mimeapps.list files: reading them, turning an Exec line into a command line, and
// which installed applications open which MIME types. Functions of the files and their arguments only: any
// thread.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

#include "platform/Result.h"

namespace pallex {

// The [Desktop Entry] group of one desktop file, string escapes undone.
struct DesktopEntry {
    QString id;  // desktop file ID: "org.wireshark.Wireshark.desktop", "kde-foo.desktop" for kde/foo.desktop
    QString path;  // absolute path of the file
    QString type;
    QString name;  // Name in the user's language where there is one
    QString icon;
    QString exec;  // still in Exec quoting (splitExec)
    QString tryExec;
    QString workingDirectory;  // Path
    QStringList mimeTypes;
    bool hidden = false;

    // Type Application, not Hidden, has an Exec line, and TryExec (when given) names a program we can run.
    bool isLaunchable() const;
};

// Reads the desktop file at `path`; `id` is its desktop file ID (the file name for one outside the
// applications directories).
Result<DesktopEntry> readDesktopEntry(const QString& path, const QString& id);

// The words of an Exec value under its quoting rules (double quotes; \" \` \$ \\ inside them). Field codes
// are left in place.
Result<QStringList> splitExec(const QString& exec);

// The command line that starts `entry` on one local file (none when empty): the program first, then its
// arguments, with the field codes expanded (%f %F to the path, %u %U to its file URL, %i %c %k to the icon,
// name and location; the deprecated ones dropped; %% to %). The file is appended when the line takes none.
Result<QStringList> commandLine(const DesktopEntry& entry, const QString& filePath);

// The XDG base directories that decide which applications are installed and how MIME types map to them.
struct XdgDirectories {
    QString dataHome;
    QStringList dataDirs;
    QString configHome;
    QStringList configDirs;
    QStringList currentDesktops;  // XDG_CURRENT_DESKTOP, lower-cased, for "<desktop>-mimeapps.list"

    // From XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME, XDG_CONFIG_DIRS and XDG_CURRENT_DESKTOP, with the
    // XDG base-directory defaults for the unset ones (relative paths are ignored).
    static XdgDirectories fromEnvironment();

    // $XDG_DATA_HOME/applications, then each data dir's applications folder: most important first.
    QStringList applicationDirs() const;
    // Every mimeapps.list that may exist, most important first.
    QStringList mimeAppsLists() const;
};

// The installed applications of a set of XDG directories and their MIME associations, read once. The first
// desktop file of an ID in directory order is the only one of that ID (a Hidden copy hides the others).
class DesktopApplicationIndex {
public:
    explicit DesktopApplicationIndex(const XdgDirectories& directories);

    // The launchable application of this desktop file ID (".desktop" included), or nullptr.
    const DesktopEntry* find(const QString& desktopFileId) const;
    // Applications associated with the MIME type, most preferred first: the Added Associations of the lists
    // in order, then the desktop files' own MimeType in directory order; less the Removed Associations.
    std::vector<const DesktopEntry*> applicationsFor(const QString& mimeType) const;
    // The first launchable application of the Default Applications entries for the type, or nullptr.
    const DesktopEntry* explicitDefaultFor(const QString& mimeType) const;

private:
    struct MimeAppsList {
        QHash<QString, QStringList> defaults, added, removed;
    };

    std::vector<DesktopEntry> entries_;  // every ID once, in directory order, launchable or not
    QHash<QString, std::size_t> byId_;
    std::vector<MimeAppsList> lists_;  // most important first
};

}  // namespace pallex
