// Login items as XDG autostart entries. Main thread.
#include "app/LoginItems.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <optional>

#include "app/BundleIdentifiers.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Keeps one .desktop file per identifier in the autostart directory, so that the desktop starts
// the helper at login. The file itself is the state: isRegistered looks for it, and
// reconcileLoginItem reads its Exec value back and compares it with what registerLoginItem would
// write now. Both go through helperExecutablePath and execValueForProgram, so they agree letter
// for letter as long as neither side is changed alone. observeLaunchAtLogin reconciles once at the
// start and then follows the preference through setLaunchAtLogin, which writes or removes the file
// without comparing first.
QString defaultAutostartDirectory() {
    // GenericConfigLocation honours XDG_CONFIG_HOME and falls back to ~/.config, as the autostart rules say.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart"));
}

// The raw value of the Exec key of an entry's [Desktop Entry] group; none when the file cannot be read or
// has none.
std::optional<QString> entryExecValue(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    bool inEntryGroup = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups can hold an Exec of their own, a desktop action's for example, so each
            // group header switches the flag on or off again.
            inEntryGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntryGroup || equals < 0) continue;
        // The key is what stands before the first equals sign, so a value that contains further
        // ones comes back whole. The first match wins, and its escapes are left in place.
        if (QStringView(line).left(equals).trimmed() == QLatin1String("Exec")) {
            return line.mid(equals + 1).trimmed();
        }
    }
    return std::nullopt;
}

}  // namespace

// An empty bundlePath is resolved through QCoreApplication, so the application object has to exist
// before a LoginItems is built that way.
LoginItems::LoginItems(QString autostartDirectory, QString bundlePath)
    : autostartDirectory_(autostartDirectory.isEmpty() ? defaultAutostartDirectory()
                                                       : std::move(autostartDirectory)),
      bundlePath_(bundlePath.isEmpty() ? QCoreApplication::applicationDirPath() : std::move(bundlePath)) {}

QString LoginItems::entryPath(const QString& identifier) const {
    return QDir(autostartDirectory_).filePath(identifier + QStringLiteral(".desktop"));
}

QString LoginItems::helperExecutablePath() const {
    const QDir programs(bundlePath_);
    const QString installed = QDir::cleanPath(programs.absoluteFilePath(
        QStringLiteral(PALLEX_BIN_TO_LIBEXEC "/") + QLatin1String(kPallexHelperExecutableName)));
    // The bundle path below is returned untested, whether or not a file is there, so a caller that
    // needs a working helper checks it, as registerLoginItem does.
    if (QFileInfo(installed).isExecutable()) return installed;
    return programs.filePath(QStringLiteral("%1/%2").arg(QLatin1String(kPallexHelperBundlePath),
                                                         QLatin1String(kPallexHelperExecutableName)));
}

// Two layers of escaping, traced for /opt/My App/5%$/helper: the percent sign is doubled, the
// space calls for quotes, the dollar sign gets a backslash, and the last pass doubles that
// backslash, giving "/opt/My App/5%%\\$/helper".
QString LoginItems::execValueForProgram(const QString& program) {
    // Exec rules: an argument holding a reserved character goes in double quotes, inside which the quote, the
    // backquote, the dollar sign and the backslash take a backslash; a literal % is written %%.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString argument = program;
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    bool quote = false;
    for (const QChar c : argument) quote = quote || reserved.contains(c);
    if (quote) {
        QString quoted;
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\')) {
                quoted += QLatin1Char('\\');
            }
            quoted += c;
        }
        argument = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // Then the key file's own escapes of a string value.
    QString value;
    // This pass has to come last, because it must also double the backslashes that the quoting put
    // in. A reader undoes the layers in the opposite order.
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            value += QStringLiteral("\\\\");
        } else if (c == QLatin1Char('\n')) {
            value += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\t')) {
            value += QStringLiteral("\\t");
        } else {
            value += c;
        }
    }
    return value;
}

Result<void> LoginItems::registerLoginItem(const QString& identifier) {
    const QString helper = helperExecutablePath();
    const QFileInfo helperInfo(helper);
    // A directory can count as executable too, so isFile is asked as well.
    if (!helperInfo.isFile() || !helperInfo.isExecutable()) {
        return Error{ENOENT, "The login item " + identifier.toStdString() + " is not installed at " +
                                 helper.toStdString() + "."};
    }
    if (!QDir().mkpath(autostartDirectory_)) {
        return Error{EACCES, "Could not create the folder " + autostartDirectory_.toStdString() + "."};
    }
    const QString path = entryPath(identifier);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure on the way
    // leaves an earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return Error{EACCES,
                     "Could not write " + path.toStdString() + ": " + file.errorString().toStdString()};
    }
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Pallex-Helper\n"
                              "Comment=Starts Pallex when you log in\n"
                              "Exec=%1\n"
                              "NoDisplay=true\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValueForProgram(helperInfo.absoluteFilePath()));
    file.write(entry.toUtf8());
    // commit also fails when an earlier write did, which is why the result of write is not looked
    // at on its own.
    if (!file.commit()) {
        return Error{EIO, "Could not write " + path.toStdString() + ": " + file.errorString().toStdString()};
    }
    return {};
}

Result<void> LoginItems::unregisterLoginItem(const QString& identifier) {
    const QString path = entryPath(identifier);
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.remove()) {
        return Error{EACCES,
                     "Could not remove " + path.toStdString() + ": " + file.errorString().toStdString()};
    }
    return {};
}

bool LoginItems::isRegistered(const QString& identifier) const {
    return QFileInfo::exists(entryPath(identifier));
}

Result<LoginItems::Reconciled> LoginItems::reconcileLoginItem(const QString& identifier, bool enabled) {
    if (!enabled) {
        if (!isRegistered(identifier)) return Reconciled::Unchanged;
        if (Result<void> removed = unregisterLoginItem(identifier); !removed) return removed.error();
        return Reconciled::Removed;
    }
    // Remembered before the write, since afterwards the entry exists in both cases and Written
    // could not be told from Rewritten.
    const bool present = isRegistered(identifier);
    if (present) {
        const std::optional<QString> exec = entryExecValue(entryPath(identifier));
        // Both sides are compared in their escaped form, so nothing has to be decoded. Exec alone
        // decides: a change to another key of the entry does not cause a rewrite.
        if (exec && *exec == execValueForProgram(QFileInfo(helperExecutablePath()).absoluteFilePath())) {
            return Reconciled::Unchanged;
        }
    }
    if (Result<void> written = registerLoginItem(identifier); !written) return written.error();
    return present ? Reconciled::Rewritten : Reconciled::Written;
}

void LoginItems::setLaunchAtLogin(bool enabled) {
    const QString identifier = QString::fromLatin1(kPallexHelperBundleIdentifier);
    const Result<void> result = enabled ? registerLoginItem(identifier) : unregisterLoginItem(identifier);
    if (!result) {
        logFormat(enabled ? "Failed to enable launch at login: %s" : "Failed to disable launch at login: %s",
                  result.error().message.c_str());
    }
}

void LoginItems::reconcileLaunchAtLogin(bool enabled) {
    const Result<Reconciled> result =
        reconcileLoginItem(QString::fromLatin1(kPallexHelperBundleIdentifier), enabled);
    if (!result) {
        logFormat(enabled ? "Failed to enable launch at login: %s" : "Failed to disable launch at login: %s",
                  result.error().message.c_str());
    }
}

QMetaObject::Connection observeLaunchAtLogin(Preferences& preferences, LoginItems& loginItems,
                                             QObject* context) {
    loginItems.reconcileLaunchAtLogin(preferences.boolForKey(PreferenceKey::LaunchAtLogin));
    // The lambda keeps a reference to loginItems, so that object has to outlive context, whose
    // destruction ends the connection.
    return preferences.observe(
        QString::fromLatin1(PreferenceKey::LaunchAtLogin), context,
        [&loginItems](const QVariant& value) { loginItems.setLaunchAtLogin(value.toBool()); });
}

}  // namespace pallex
