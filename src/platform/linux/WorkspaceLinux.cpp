// Launch services and workspace operations on a Linux desktop. The look-ups read the XDG files afresh on
// every call (any thread); the D-Bus calls belong to the main thread, where their answers arrive.
#include "platform/linux/WorkspaceLinux.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <utility>

#include "platform/Log.h"
#include "platform/linux/DesktopApplications.h"

namespace pallex {
namespace {

constexpr int kBusCallTimeoutMs = 2000;
// A file manager may have to be started on demand to answer ShowItems.
constexpr int kShowItemsTimeoutMs = 10000;
const QString kDesktopSuffix = QStringLiteral(".desktop");

Error pathError(int code, const QString& path, const QString& what) {
    return Error{code, (QStringLiteral("“") + path + QStringLiteral("” ") + what).toStdString()};
}

// The desktop file ID of an entry at `path`: its path under an applications folder with '/' as '-', or its
// file name when it lies elsewhere.
QString desktopFileIdForPath(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (const QString& dir : XdgDirectories::fromEnvironment().applicationDirs()) {
        if (absolute.startsWith(dir + QLatin1Char('/'))) {
            return absolute.mid(dir.size() + 1).replace(QLatin1Char('/'), QLatin1Char('-'));
        }
    }
    return QFileInfo(absolute).fileName();
}

Result<DesktopApplication> toApplication(const DesktopEntry& entry) {
    auto command = commandLine(entry, QString());
    if (!command) return command.error();
    DesktopApplication application;
    application.identifier =
        entry.id.endsWith(kDesktopSuffix) ? entry.id.chopped(kDesktopSuffix.size()) : entry.id;
    application.desktopFilePath = entry.path;
    application.name = entry.name;
    application.iconName = entry.icon;
    application.program = command->takeFirst();
    application.arguments = *command;
    application.workingDirectory = entry.workingDirectory;
    return application;
}

bool isDesktopFile(const QString& path) {
    return path.endsWith(kDesktopSuffix);
}

Result<DesktopEntry> launchableEntryAt(const QString& desktopFilePath) {
    auto entry = readDesktopEntry(desktopFilePath, desktopFileIdForPath(desktopFilePath));
    if (!entry) return entry.error();
    if (!entry->isLaunchable()) {
        return pathError(ENOEXEC, desktopFilePath,
                         QStringLiteral("does not describe an application that can be started."));
    }
    return entry;
}

Result<qint64> startDetached(const QStringList& command, const QString& workingDirectory) {
    QProcess process;
    process.setProgram(command.front());
    process.setArguments(command.mid(1));
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    // A launched application must not read the terminal the command-line program runs on.
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        return pathError(ENOEXEC, command.front(),
                         QStringLiteral("could not be started: ") + process.errorString() + QLatin1Char('.'));
    }
    return pid;
}

}  // namespace

WorkspaceLinux::WorkspaceLinux(Options options) : options_(std::move(options)) {}

WorkspaceLinux::~WorkspaceLinux() = default;

QDBusConnection& WorkspaceLinux::sessionBus() {
    if (!sessionBus_) sessionBus_.emplace(QDBusConnection::sessionBus());
    return *sessionBus_;
}

std::vector<DesktopApplication> WorkspaceLinux::applicationsForMimeTypes(const QStringList& mimeTypes) {
    const DesktopApplicationIndex index(XdgDirectories::fromEnvironment());
    std::vector<DesktopApplication> applications;
    QStringList listed;
    for (const QString& mimeType : mimeTypes) {
        for (const DesktopEntry* entry : index.applicationsFor(mimeType)) {
            if (listed.contains(entry->id)) continue;
            listed << entry->id;
            // An entry whose Exec line cannot be read could not be started: it is not offered.
            if (auto application = toApplication(*entry)) applications.push_back(std::move(*application));
        }
    }
    return applications;
}

std::optional<DesktopApplication> WorkspaceLinux::defaultApplicationForMimeTypes(
    const QStringList& mimeTypes) {
    const DesktopApplicationIndex index(XdgDirectories::fromEnvironment());
    for (const QString& mimeType : mimeTypes) {
        if (const DesktopEntry* entry = index.explicitDefaultFor(mimeType)) {
            if (auto application = toApplication(*entry)) return std::move(*application);
        }
    }
    std::vector<DesktopApplication> applications = applicationsForMimeTypes(mimeTypes);
    if (applications.empty()) return std::nullopt;
    return std::move(applications.front());
}

std::optional<DesktopApplication> WorkspaceLinux::applicationWithIdentifier(const QString& identifier) {
    const QString id = identifier.endsWith(kDesktopSuffix) ? identifier : identifier + kDesktopSuffix;
    const DesktopApplicationIndex index(XdgDirectories::fromEnvironment());
    const DesktopEntry* entry = index.find(id);
    if (entry == nullptr) return std::nullopt;
    auto application = toApplication(*entry);
    if (!application) return std::nullopt;
    return std::move(*application);
}

Result<DesktopApplication> WorkspaceLinux::applicationAtPath(const QString& desktopFilePath) {
    auto entry = launchableEntryAt(desktopFilePath);
    if (!entry) return entry.error();
    return toApplication(*entry);
}

Result<qint64> WorkspaceLinux::openFileWithApplication(const QString& filePath,
                                                       const QString& applicationPath) {
    if (!QFileInfo(filePath).isFile()) return pathError(ENOENT, filePath, QStringLiteral("does not exist."));
    if (!isDesktopFile(applicationPath)) {
        // An executable chosen by hand ("Other..."): it gets the file as its only argument.
        const QFileInfo program(applicationPath);
        if (!program.isFile() || !program.isExecutable()) {
            return pathError(ENOEXEC, applicationPath,
                             QStringLiteral("is neither a desktop entry nor a program."));
        }
        return startDetached({program.absoluteFilePath(), QFileInfo(filePath).absoluteFilePath()}, QString());
    }
    auto entry = launchableEntryAt(applicationPath);
    if (!entry) return entry.error();
    auto command = commandLine(*entry, filePath);
    if (!command) return command.error();
    return startDetached(*command, entry->workingDirectory);
}

Result<qint64> WorkspaceLinux::openUrl(const QUrl& url) {
    // A URL with a scheme never starts with '-', so the opener cannot take it for an option.
    if (!url.isValid() || url.scheme().isEmpty()) {
        return pathError(EINVAL, url.toString(), QStringLiteral("is not a URL that can be opened."));
    }
    return startDetached({options_.openProgram, url.toString(QUrl::FullyEncoded)}, QString());
}

Result<qint64> WorkspaceLinux::openFolder(const QString& folderPath) {
    const QFileInfo folder(folderPath);
    if (!folder.isDir()) return pathError(ENOENT, folderPath, QStringLiteral("is not a folder."));
    return startDetached({options_.openProgram, folder.absoluteFilePath()}, QString());
}

void WorkspaceLinux::revealInFileManager(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const auto openFolderInstead = [this, absolute](const QString& why) {
        logLine((QStringLiteral("No file manager shows “") + absolute + QStringLiteral("” (") + why +
                 QStringLiteral("); opening its folder instead."))
                    .toStdString());
        const auto opened = openFolder(QFileInfo(absolute).absolutePath());
        if (!opened) logLine(opened.error().message);
    };
    // Calls on a connection that never came up are never answered.
    if (!sessionBus().isConnected()) {
        openFolderInstead(sessionBus().lastError().message());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(sessionBus().asyncCall(call, kShowItemsTimeoutMs), &replies_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &replies_,
                     [openFolderInstead](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError()) openFolderInstead(finished->error().message());
                     });
}

bool WorkspaceLinux::isApplicationRunning(const QString& identifier) {
    const QString name =
        identifier.endsWith(kDesktopSuffix) ? identifier.chopped(kDesktopSuffix.size()) : identifier;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << name;
    // The bus itself answers, at once; an invalid name comes back as an error, which is "not running".
    const QDBusMessage reply = sessionBus().call(call, QDBus::Block, kBusCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

QString WorkspaceLinux::desktopFolder() {
    // Qt reads XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs as xdg-user-dir does, falling back to
    // ~/Desktop, without starting a process.
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

std::unique_ptr<Workspace> makeWorkspace() {
    return std::make_unique<WorkspaceLinux>(WorkspaceLinux::Options{});
}

}  // namespace pallex
