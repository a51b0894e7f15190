// The workspace on a Linux desktop: XDG desktop entries and mimeapps.list for the applications, detached
// processes for launching, xdg-open for URLs and folders, org.freedesktop.FileManager1 for revealing files,
// session bus names for running applications. Main thread; the application look-ups also on any thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>

#include "platform/Workspace.h"

namespace pallex {

class WorkspaceLinux final : public Workspace {
public:
    struct Options {
        // Opens URLs and folders in the user's preferred application; tests put a stand-in here.
        QString openProgram = QStringLiteral("xdg-open");
    };

    explicit WorkspaceLinux(Options options);
    ~WorkspaceLinux() override;

    std::vector<DesktopApplication> applicationsForMimeTypes(const QStringList& mimeTypes) override;
    std::optional<DesktopApplication> defaultApplicationForMimeTypes(const QStringList& mimeTypes) override;
    std::optional<DesktopApplication> applicationWithIdentifier(const QString& identifier) override;
    Result<DesktopApplication> applicationAtPath(const QString& desktopFilePath) override;

    Result<qint64> openFileWithApplication(const QString& filePath, const QString& applicationPath) override;
    Result<qint64> openUrl(const QUrl& url) override;
    Result<qint64> openFolder(const QString& folderPath) override;
    void revealInFileManager(const QString& path) override;

    bool isApplicationRunning(const QString& identifier) override;
    QString desktopFolder() override;

private:
    // Connected on first use, so that looking up applications never touches D-Bus.
    QDBusConnection& sessionBus();

    Options options_;
    std::optional<QDBusConnection> sessionBus_;
    QObject replies_;  // parent of the watchers of calls under way; they go with this object
};

}  // namespace pallex
