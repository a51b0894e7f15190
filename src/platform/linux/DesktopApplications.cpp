// Desktop Entry and MIME Applications Associations files, read the way the freedesktop.org specifications
// describe them. No state outside the index object: any thread.
#include "platform/linux/DesktopApplications.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <utility>

namespace pallex {
namespace {

using KeyFileGroup = QHash<QString, QString>;  // key (with its [locale], if any) → raw value

// The message opens with the path in quotation marks, so `what` has to be the rest of the
// sentence: "is not a desktop entry…", "cannot be read."
Error fileError(int code, const QString& path, const QString& what) {
    return Error{code, (QStringLiteral("“") + path + QStringLiteral("” ") + what).toStdString()};
}

// The groups of a key file (desktop entry or mimeapps.list). Values keep their escapes; unknown syntax is
// skipped, as every reader of these files does.
Result<QHash<QString, KeyFileGroup>> readKeyFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Opening gives no errno here, so the code is derived: a path that exists but will not
        // open counts as EACCES, anything else as ENOENT.
        return fileError(file.exists() ? EACCES : ENOENT, path, QStringLiteral("cannot be read."));
    }
    QHash<QString, KeyFileGroup> groups;
    // Points into `groups`, where an insertion may move the values. That is harmless because the
    // statement that inserts a group also sets this pointer anew. It stays null until the first
    // header, so keys before any header are dropped.
    KeyFileGroup* group = nullptr;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // A header seen before finds its existing group again, so the keys of a repeated group
            // are merged under the rule that the first occurrence counts.
            group = &groups[line.mid(1, line.size() - 2)];
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // -1 means there is no "=" and 0 means the key is empty; both kinds of line are skipped.
        if (group == nullptr || equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // The first occurrence of a key counts; later duplicates are invalid.
        if (!group->contains(key)) group->insert(key, line.mid(equals + 1).trimmed());
    }
    return groups;
}

// Undoes the escapes of a string value: \s \n \t \r \\.
QString unescapeValue(QStringView raw) {
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has nothing to escape and stays as it is.
        if (raw[i] != QLatin1Char('\\') || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const QChar next = raw[++i];
        switch (next.unicode()) {
            case 's':
                out += QLatin1Char(' ');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 't':
                out += QLatin1Char('\t');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            case '\\':
                out += QLatin1Char('\\');
                break;
            default:
                // Unknown escapes keep their backslash, so "\q" stays "\q" and nothing of the
                // value is lost.
                out += QLatin1Char('\\');
                out += next;
                break;
        }
    }
    return out;
}

// A list value: items separated by ';' (an escaped "\;" belongs to its item), empty items dropped.
QStringList listValue(const QString& raw) {
    QStringList items;
    QString item;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
            if (raw[i + 1] == QLatin1Char(';')) {
                item += QLatin1Char(';');
            } else {
                item += raw[i];
                item += raw[i + 1];
            }
            ++i;
        } else if (raw[i] == QLatin1Char(';')) {
            if (!item.isEmpty()) items << unescapeValue(item);
            item.clear();
        } else {
            item += raw[i];
        }
    }
    // The last item needs no closing ";": both "a;b" and "a;b;" give two items.
    if (!item.isEmpty()) items << unescapeValue(item);
    return items;
}

// Key[lang_COUNTRY], then Key[lang], then Key, for the user's language.
QString localeValue(const KeyFileGroup& group, const QString& key) {
    const QString locale = QLocale::system().name();  // "de_DE"
    const qsizetype underscore = locale.indexOf(QLatin1Char('_'));
    QStringList candidates{key + QLatin1Char('[') + locale + QLatin1Char(']')};
    // A locale name without a country, such as "C", has no underscore and so no second candidate.
    if (underscore > 0) candidates << key + QLatin1Char('[') + locale.left(underscore) + QLatin1Char(']');
    candidates << key;
    for (const QString& candidate : candidates) {
        const auto it = group.constFind(candidate);
        // Being present is what counts: a translation that is there but empty still wins over the
        // plain key.
        if (it != group.cend()) return unescapeValue(*it);
    }
    return {};
}

// An absolute path is tested directly, and it must be a file because folders can carry the
// executable bit too. Other names are looked up in PATH.
bool isProgramAvailable(const QString& program) {
    if (QDir::isAbsolutePath(program)) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// A file URL needs an absolute path, so a relative one is resolved against the current directory
// first. Full encoding turns a space into %20, which keeps the URL valid for the program that
// receives it.
QString fileUrl(const QString& filePath) {
    return QUrl::fromLocalFile(QFileInfo(filePath).absoluteFilePath()).toString(QUrl::FullyEncoded);
}

// An unset variable reads as an empty string, which is not absolute, so unset, empty and relative
// values all end in the fallback.
QString absoluteEnvironmentPath(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : fallback;
}

// Relative items are dropped one by one, and the fallback applies when none is left:
// "rel:/opt/share/" gives just "/opt/share", while "rel" alone gives the fallback. The order is
// kept, since it is the order of importance.
QStringList absoluteEnvironmentPaths(const char* name, const QStringList& fallback) {
    QStringList paths;
    for (const QString& path : qEnvironmentVariable(name).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(path)) paths << QDir::cleanPath(path);
    }
    return paths.isEmpty() ? fallback : paths;
}

}  // namespace

// Hidden means that the entry is to be treated as deleted, and a TryExec that cannot be found
// means that the program is not installed. TryExec is looked up again on each call, so the answer
// can change while the index lives.
bool DesktopEntry::isLaunchable() const {
    return type == QLatin1String("Application") && !hidden && !exec.isEmpty() &&
           (tryExec.isEmpty() || isProgramAvailable(tryExec));
}

// Escapes of the string values are undone here, before anything looks at quoting. For Exec that
// makes two layers: "a\\$b" in the file becomes "a\$b" here, and splitExec then turns it into the
// word a$b.
Result<DesktopEntry> readDesktopEntry(const QString& path, const QString& id) {
    auto groups = readKeyFile(path);
    if (!groups) return groups.error();
    const auto group = groups->constFind(QStringLiteral("Desktop Entry"));
    if (group == groups->cend()) {
        return fileError(EINVAL, path,
                         QStringLiteral("is not a desktop entry: it has no [Desktop Entry] group."));
    }
    const auto value = [&](const char* key) { return unescapeValue(group->value(QLatin1String(key))); };
    DesktopEntry entry;
    entry.id = id;
    entry.path = QFileInfo(path).absoluteFilePath();
    entry.type = value("Type");
    entry.name = localeValue(*group, QStringLiteral("Name"));
    entry.icon = localeValue(*group, QStringLiteral("Icon"));
    entry.exec = value("Exec");
    entry.tryExec = value("TryExec");
    entry.workingDirectory = value("Path");
    // Passed on raw, because listValue must still see "\;" to tell it from a separator; it
    // unescapes the items itself.
    entry.mimeTypes = listValue(group->value(QStringLiteral("MimeType")));
    entry.hidden = value("Hidden") == QLatin1String("true");
    return entry;
}

// Splits the way a shell would for double quotes, but nothing else is special: single quotes and
// backslashes outside quotes are ordinary characters. Quoted and unquoted pieces that touch form
// one word, so a"b c"d gives "ab cd". The quotes are gone from the result, so commandLine cannot
// tell a quoted "%f" from a bare one.
Result<QStringList> splitExec(const QString& exec) {
    QStringList words;
    QString word;
    bool inWord = false;  // distinguishes an empty quoted word ("") from no word
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
                       QStringView(u"\"`$\\").contains(exec[i + 1])) {
                // Inside quotes a backslash escapes just these four characters; before any other
                // it is kept as an ordinary character.
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = inWord = true;
        } else if (c.isSpace()) {
            if (inWord) words << std::exchange(word, QString());
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) {
        return Error{EINVAL, (QStringLiteral("The Exec line “") + exec +
                              QStringLiteral("” has a quotation mark that is never closed."))
                                 .toStdString()};
    }
    if (inWord) words << word;
    return words;
}

// The Exec line is split first and the field codes are expanded afterwards, so a file path or name
// with spaces stays within one argument. An empty filePath means starting without a file. With
// "/tmp/a.pcap", "app --file=%f" gives "app" and "--file=/tmp/a.pcap", while plain "app" gives
// "app" and "/tmp/a.pcap".
Result<QStringList> commandLine(const DesktopEntry& entry, const QString& filePath) {
    auto words = splitExec(entry.exec);
    if (!words) return words.error();
    if (words->isEmpty()) {
        return fileError(EINVAL, entry.path, QStringLiteral("has no command in its Exec line."));
    }
    bool takesFiles = false;
    const auto fileArgument = [&](QChar code) {
        // Set even when there is no file or the code yields a URL: it records that the line has a
        // place for files, so the path is not appended a second time at the end.
        takesFiles = true;
        if (filePath.isEmpty()) return QString();
        return code.toLower() == QLatin1Char('u') ? fileUrl(filePath)
                                                  : QFileInfo(filePath).absoluteFilePath();
    };

    QStringList command;
    for (const QString& word : *words) {
        // A field code standing alone may become no argument, or two (%i).
        if (word.size() == 2 && word[0] == QLatin1Char('%')) {
            const QChar code = word[1];
            if (QStringView(u"fFuU").contains(code)) {
                // Without a file the argument is left out altogether; an empty string would reach
                // the program as a file name.
                if (const QString file = fileArgument(code); !file.isEmpty()) command << file;
                continue;
            }
            if (code == QLatin1Char('i')) {
                if (!entry.icon.isEmpty()) command << QStringLiteral("--icon") << entry.icon;
                continue;
            }
            if (QStringView(u"dDnNvm").contains(code)) continue;  // deprecated: removed
        }
        QString expanded;
        for (qsizetype i = 0; i < word.size(); ++i) {
            // A "%" that ends the word has no code after it and is kept, so "100%" stays "100%".
            if (word[i] != QLatin1Char('%') || i + 1 == word.size()) {
                expanded += word[i];
                continue;
            }
            const QChar code = word[++i];
            if (QStringView(u"fFuU").contains(code)) {
                expanded += fileArgument(code);
            } else if (code == QLatin1Char('c')) {
                expanded += entry.name;
            } else if (code == QLatin1Char('k')) {
                expanded += entry.path;
            } else if (code == QLatin1Char('i')) {
                // Within a longer word the icon is inserted as text; the separate "--icon"
                // argument belongs to a %i standing alone.
                expanded += entry.icon;
            } else if (code == QLatin1Char('%')) {
                expanded += QLatin1Char('%');
            }  // deprecated and unknown codes expand to nothing
        }
        command << expanded;
    }
    // A line without a file code would start the application without the file the user asked it to open.
    if (!takesFiles && !filePath.isEmpty()) command << QFileInfo(filePath).absoluteFilePath();
    return command;
}

XdgDirectories XdgDirectories::fromEnvironment() {
    const QString home = QDir::homePath();
    XdgDirectories directories;
    directories.dataHome = absoluteEnvironmentPath("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    directories.dataDirs = absoluteEnvironmentPaths(
        "XDG_DATA_DIRS", {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")});
    directories.configHome = absoluteEnvironmentPath("XDG_CONFIG_HOME", home + QStringLiteral("/.config"));
    directories.configDirs = absoluteEnvironmentPaths("XDG_CONFIG_DIRS", {QStringLiteral("/etc/xdg")});
    for (const QString& desktop :
         qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // The desktop's name becomes part of a file name in mimeAppsLists, where lower case is
        // expected: "ubuntu:GNOME" leads to "ubuntu-mimeapps.list" and then "gnome-mimeapps.list".
        directories.currentDesktops << desktop.toLower();
    }
    return directories;
}

// The user's own folder comes first. The index keeps the first entry it meets for an ID, so this
// order is what lets a user's entry replace a system one.
QStringList XdgDirectories::applicationDirs() const {
    QStringList dirs{dataHome + QStringLiteral("/applications")};
    for (const QString& dir : dataDirs) dirs << dir + QStringLiteral("/applications");
    return dirs;
}

// Most important first; explicitDefaultFor and applicationsFor depend on that order. Within one
// folder the lists of the current desktops precede the general one. The files need not exist: the
// index skips those it cannot read.
QStringList XdgDirectories::mimeAppsLists() const {
    QStringList lists;
    const auto addFolder = [&](const QString& folder) {
        for (const QString& desktop : currentDesktops)
            lists << folder + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list");
        lists << folder + QStringLiteral("/mimeapps.list");
    };
    addFolder(configHome);
    for (const QString& dir : configDirs) addFolder(dir);
    // Lists beside the desktop files are deprecated but still read, after the configuration ones.
    for (const QString& dir : applicationDirs()) addFolder(dir);
    return lists;
}

DesktopApplicationIndex::DesktopApplicationIndex(const XdgDirectories& directories) {
    for (const QString& dir : directories.applicationDirs()) {
        std::vector<std::pair<QString, QString>> found;  // ID, path
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // A desktop file ID is the path below the applications folder with "-" for "/", so
            // "kde/foo.desktop" becomes "kde-foo.desktop". The suffix stays part of the ID, and
            // find expects it.
            found.emplace_back(QDir(dir).relativeFilePath(path).replace(QLatin1Char('/'), QLatin1Char('-')),
                               path);
        }
        // The XDG rules leave the order inside one folder open; sorting keeps it the same on every run.
        std::sort(found.begin(), found.end());
        for (const auto& [id, path] : found) {
            // An ID taken by a more important folder is closed, even if that entry is hidden or
            // cannot be launched; this is how a user's Hidden=true masks a system entry. Two files
            // of one folder can share an ID too: "kde-foo.desktop" sorts before "kde/foo.desktop"
            // and wins.
            if (byId_.contains(id)) continue;
            auto entry = readDesktopEntry(path, id);
            if (!entry) continue;  // unreadable: as if absent
            // Stores the position the entry is about to get, so this must come before the
            // push_back. A pointer would not do, as the vector moves its entries when it grows.
            byId_.insert(id, entries_.size());
            entries_.push_back(std::move(*entry));
        }
    }
    for (const QString& path : directories.mimeAppsLists()) {
        auto groups = readKeyFile(path);
        if (!groups) continue;
        MimeAppsList list;
        const auto read = [&](const char* groupName, QHash<QString, QStringList>& into) {
            const KeyFileGroup group = groups->value(QLatin1String(groupName));
            for (auto entry = group.cbegin(); entry != group.cend(); ++entry) {
                into.insert(entry.key(), listValue(entry.value()));
            }
        };
        read("Default Applications", list.defaults);
        read("Added Associations", list.added);
        read("Removed Associations", list.removed);
        // Appended in order of importance, which the look-ups rely on.
        lists_.push_back(std::move(list));
    }
}

// An entry that is not launchable is reported like an unknown ID, so the look-ups by type need no
// check of their own. The pointer leads into entries_ and must not outlive the index.
const DesktopEntry* DesktopApplicationIndex::find(const QString& desktopFileId) const {
    const auto it = byId_.constFind(desktopFileId);
    if (it == byId_.cend()) return nullptr;
    const DesktopEntry& entry = entries_[*it];
    return entry.isLaunchable() ? &entry : nullptr;
}

// Associations added in the lists come first, in list order, then the applications that declare
// the type themselves, in folder order. If the first list adds A and removes B, and the second
// adds B and C, the result starts with A, C; B stays out even if its own entry declares the type.
std::vector<const DesktopEntry*> DesktopApplicationIndex::applicationsFor(const QString& mimeType) const {
    std::vector<const DesktopEntry*> applications;
    QSet<QString> listed;
    const auto add = [&](const DesktopEntry* entry) {
        if (entry == nullptr || listed.contains(entry->id)) return;
        listed.insert(entry->id);
        applications.push_back(entry);
    };
    // A removal hides the additions of less important lists, never those of its own list or more important
    // ones.
    QSet<QString> removed;
    for (const MimeAppsList& list : lists_) {
        for (const QString& id : list.added.value(mimeType)) {
            if (!removed.contains(id)) add(find(id));
        }
        // Must follow the loop over the additions: done earlier, a list's removals would hide its
        // own additions.
        for (const QString& id : list.removed.value(mimeType)) removed.insert(id);
    }
    for (const DesktopEntry& entry : entries_) {
        // By now `removed` holds the removals of every list, so a removal in any of them cancels
        // what the entry itself declares. An application already added from a list keeps its
        // earlier place.
        if (entry.mimeTypes.contains(mimeType) && !removed.contains(entry.id)) add(find(entry.id));
    }
    return applications;
}

// A list may name several defaults for a type; those not installed or not launchable are passed
// over, first within the list and then on to the next one. Removed associations are not consulted.
// The result is null when no list names a launchable application.
const DesktopEntry* DesktopApplicationIndex::explicitDefaultFor(const QString& mimeType) const {
    for (const MimeAppsList& list : lists_) {
        for (const QString& id : list.defaults.value(mimeType)) {
            if (const DesktopEntry* entry = find(id)) return entry;
        }
    }
    return nullptr;
}

}  // namespace pallex
