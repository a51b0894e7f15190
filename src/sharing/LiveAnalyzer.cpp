// Desktop entry lookup and Exec parsing for the live analyser. Any thread (no shared state).
#include "sharing/LiveAnalyzer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTextStream>

#include "platform/Log.h"

namespace pallex {
namespace {

void logWhy(const QString& path, const QString& reason) {
    logLine(QStringLiteral("Live analyser %1: %2").arg(path, reason).toStdString());
}

// The escapes of a desktop entry's string values. An unknown escape is kept as written.
QString unescapeString(const QString& raw) {
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != u'\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        switch (raw[++i].unicode()) {
            case 's':
                out += u' ';
                break;
            case 'n':
                out += u'\n';
                break;
            case 't':
                out += u'\t';
                break;
            case 'r':
                out += u'\r';
                break;
            case '\\':
                out += u'\\';
                break;
            default:
                out += u'\\';
                out += raw[i];
                break;
        }
    }
    return out;
}

// The raw values of the [Desktop Entry] group; nothing when the file cannot be read.
std::optional<QHash<QString, QString>> readDesktopEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QTextStream stream(&file);
    stream.setEncoding(QStringConverter::Utf8);
    QHash<QString, QString> values;
    bool inEntryGroup = false;
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            inEntryGroup = line.trimmed() == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inEntryGroup || equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // Keys may not repeat within a group; the first one counts.
        if (!values.contains(key)) values.insert(key, line.mid(equals + 1).trimmed());
    }
    return values;
}

// An absolute path given as is, or a bare name looked up in PATH; empty when there is no such executable.
QString resolveExecutable(const QString& name) {
    if (!name.contains(u'/')) return QStandardPaths::findExecutable(name);
    const QFileInfo info(name);
    return info.isAbsolute() && info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}

std::optional<LiveAnalyzerCommand> analyzerFromEntry(const QString& path) {
    const std::optional<QHash<QString, QString>> entry = readDesktopEntry(path);
    if (!entry) {
        logWhy(path, QStringLiteral("cannot be read"));
        return std::nullopt;
    }
    if (unescapeString(entry->value(QStringLiteral("Type"))) != QLatin1String("Application")) {
        logWhy(path, QStringLiteral("is not an application"));
        return std::nullopt;
    }
    if (unescapeString(entry->value(QStringLiteral("Hidden"))) == QLatin1String("true")) return std::nullopt;
    if (const auto tryExec = entry->constFind(QStringLiteral("TryExec")); tryExec != entry->cend()) {
        if (resolveExecutable(unescapeString(*tryExec)).isEmpty()) {
            logWhy(path, QStringLiteral("TryExec is not installed"));
            return std::nullopt;
        }
    }
    const std::optional<QStringList> command = parseDesktopExec(entry->value(QStringLiteral("Exec")));
    if (!command) {
        logWhy(path, QStringLiteral("Exec is missing or malformed"));
        return std::nullopt;
    }
    const QString program = resolveExecutable(command->first());
    if (program.isEmpty()) {
        logWhy(path, QStringLiteral("%1 is not an installed program").arg(command->first()));
        return std::nullopt;
    }
    return LiveAnalyzerCommand{
        program, {QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("-i"), QStringLiteral("-")}};
}

}  // namespace

QStringList desktopApplicationDirectories() {
    // Relative paths in these variables are invalid and ignored.
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!QDir::isAbsolutePath(home)) home = QDir::homePath() + QStringLiteral("/.local/share");
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");

    QStringList folders{home + QStringLiteral("/applications")};
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir)) folders << dir + QStringLiteral("/applications");
    }
    return folders;
}

std::optional<LiveAnalyzerCommand> findLiveAnalyzer(const QString& desktopId) {
    if (desktopId != QLatin1String(kLiveAnalyzerDesktopId)) return std::nullopt;
    for (const QString& folder : desktopApplicationDirectories()) {
        const QString path = folder + u'/' + desktopId + QStringLiteral(".desktop");
        // The first entry found stands for the ID, even when it is hidden (the user deleted it).
        if (QFileInfo::exists(path)) return analyzerFromEntry(path);
    }
    return std::nullopt;
}

std::optional<QStringList> parseDesktopExec(const QString& value) {
    const QString line = unescapeString(value);
    QStringList arguments;
    QString current;
    bool quoted = false;  // an argument that was quoted exists even when it is empty
    const auto finishArgument = [&] {
        if (quoted || !current.isEmpty()) arguments << current;
        current.clear();
        quoted = false;
    };

    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == u' ' || c == u'\t' || c == u'\n') {
            finishArgument();
        } else if (c == u'"') {
            quoted = true;
            for (++i;; ++i) {
                if (i == line.size()) return std::nullopt;  // unterminated
                if (line[i] == u'"') break;
                if (line[i] == u'\\' && i + 1 < line.size() && QStringView(u"\"`$\\").contains(line[i + 1])) {
                    ++i;
                }
                current += line[i];
            }
        } else if (c == u'%') {
            if (i + 1 == line.size()) return std::nullopt;
            const QChar code = line[++i];
            if (code == u'%') {
                current += u'%';
            } else if (!QStringView(u"fFuUdDnNickvm").contains(code)) {
                return std::nullopt;
            }
        } else {
            current += c;
        }
    }
    finishArgument();
    if (arguments.isEmpty() || arguments.first().contains(u'=')) return std::nullopt;
    return arguments;
}

}  // namespace pallex
