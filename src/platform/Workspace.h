// The desktop around us: which applications open capture files, launching them, opening files, folders and
// URLs, revealing a file in the file manager, and whether an application is running. Main thread (the
// D-Bus calls answer there); the look-ups of applications also run on any other thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Result.h"

namespace pallex {

// The MIME types of the capture files we write: classic pcap first (the "placeholder" capture's type),
// then pcapng.
inline const QStringList& pcapMimeTypes() {
    static const QStringList types{QStringLiteral("application/vnd.tcpdump.pcap"),
                                   QStringLiteral("application/x-pcapng")};
    return types;
}

// An installed application, described by its desktop entry.
struct DesktopApplication {
    QString identifier;        // its desktop file ID without ".desktop": "org.wireshark.Wireshark"
    QString desktopFilePath;   // where its desktop entry is: the value `OpenInApplicationPath` stores
    QString name;              // the entry's Name, in the user's language where it has one
    QString iconName;          // the entry's Icon (a theme name or a path; may be empty)
    QString program;           // the command of its Exec line
    QStringList arguments;     // the rest of the Exec line, as when it is started without files
    QString workingDirectory;  // the entry's Path (may be empty)
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Applications that open files of any of these types, most preferred first, each once.
    virtual std::vector<DesktopApplication> applicationsForMimeTypes(const QStringList& mimeTypes) = 0;
    // The user's default application for the first of these types that has one; otherwise the first of
    // applicationsForMimeTypes, if any.
    virtual std::optional<DesktopApplication> defaultApplicationForMimeTypes(
        const QStringList& mimeTypes) = 0;
    // The installed application with this identifier ("org.wireshark.Wireshark"; ".desktop" may be added).
    virtual std::optional<DesktopApplication> applicationWithIdentifier(const QString& identifier) = 0;
    // The application whose desktop entry is at this path.
    virtual Result<DesktopApplication> applicationAtPath(const QString& desktopFilePath) = 0;

    // Starts the application of the desktop entry at `applicationPath` on the file; `applicationPath` may
    // also name an executable, which then gets the file as its only argument. The started process runs on
    // by itself; its process id is returned.
    virtual Result<qint64> openFileWithApplication(const QString& filePath,
                                                   const QString& applicationPath) = 0;
    // Opens the URL (a web page) in the user's preferred application.
    virtual Result<qint64> openUrl(const QUrl& url) = 0;
    // Opens the folder in the file manager.
    virtual Result<qint64> openFolder(const QString& folderPath) = 0;
    // Shows the file selected in a file manager window; when no file manager answers, opens its folder.
    // Asynchronous: returns at once.
    virtual void revealInFileManager(const QString& path) = 0;

    // Whether an application with this identifier runs in the user's session.
    virtual bool isApplicationRunning(const QString& identifier) = 0;
    // The user's desktop folder.
    virtual QString desktopFolder() = 0;
};

// The workspace of this platform's desktop.
std::unique_ptr<Workspace> makeWorkspace();

}  // namespace pallex
