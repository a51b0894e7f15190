// The INI preferences file (QSettings) and the directory that holds it. Any thread.
#include "platform/linux/PreferenceStoreIni.h"

#include <sys/stat.h>

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSettings>
#include <cerrno>
#include <system_error>
#include <utility>

namespace pallex {
namespace {

// Pinned so that a newer Qt still reads the files an older one wrote.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

// The INI file keeps no type for these: a stored 5 or true reads back as the string "5" or "true",
// so callers of read() convert it themselves.
bool isPlainText(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

// A QDateTime is turned to UTC first, so 12:00 at +02:00 is stored as 10:00:00.000Z. It reads back
// as that text, since decode() passes strings through, and the original zone is lost.
QVariant encode(const QVariant& value) {
    if (isPlainText(value)) return value;
    if (value.typeId() == QMetaType::QDateTime) {
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Must be set before the value is streamed, and match the version in decode(), because the
    // stored bytes do not record it.
    out.setVersion(kStreamVersion);
    out << value;
    return bytes;
}

// Only encode() writes byte arrays, so every byte array in the file is a serialized value.
std::optional<QVariant> decode(const QVariant& stored) {
    if (stored.typeId() != QMetaType::QByteArray) return stored;
    QDataStream in(stored.toByteArray());
    in.setVersion(kStreamVersion);
    QVariant value;
    in >> value;
    // A truncated or empty array fails the status check; bytes left over mean the data is not
    // exactly one serialized value.
    if (in.status() != QDataStream::Ok || !in.atEnd()) return std::nullopt;
    return value;
}

std::string describe(const QString& path, QSettings::Status status) {
    const char* what =
        status == QSettings::FormatError ? " is not a valid settings file" : " cannot be read or written";
    return "The preferences file " + path.toStdString() + what + ".";
}

// The code here is the QSettings status number (1 for access, 2 for format), whereas
// makePrivateDirectory() returns an errno value; the two ranges overlap.
std::optional<Error> statusError(const QSettings& settings, const QString& path) {
    if (settings.status() == QSettings::NoError) return std::nullopt;
    return Error{static_cast<int>(settings.status()), describe(path, settings.status())};
}

// Creates each missing directory of path with mode 0700: the folder holds upload credentials for now.
std::optional<Error> makePrivateDirectory(const QString& path) {
    // Ends the recursion at the nearest existing folder, whose mode is left alone. With only /a
    // present, /a/b/c makes /a/b, then /a/b/c.
    if (QFileInfo(path).isDir()) return std::nullopt;
    const QString parent = QFileInfo(path).absolutePath();
    // The root is its own parent, so this stops the recursion there.
    if (parent != path) {
        if (auto error = makePrivateDirectory(parent)) return error;
    }
    // EEXIST counts as success, as another thread or process may create the folder after the check
    // above.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        // Copied before building the message, which could overwrite errno.
        const int code = errno;
        return Error{code, "Cannot create the folder " + path.toStdString() + ": " +
                               std::generic_category().message(code) + "."};
    }
    return std::nullopt;
}

}  // namespace

PreferenceStoreIni::PreferenceStoreIni(QString filePath) : filePath_(QDir::cleanPath(std::move(filePath))) {}

// Only builds the path; write() creates the folder.
QString PreferenceStoreIni::defaultFilePath() {
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || QDir::isRelativePath(configHome)) configHome = QDir::homePath() + "/.config";
    return QDir::cleanPath(configHome + "/quorvane/pallex.conf");
}

// A missing key, or a file that does not exist yet, gives an empty optional rather than an error.
Result<std::optional<QVariant>> PreferenceStoreIni::read(const QString& key) {
    QSettings settings(filePath_, QSettings::IniFormat);
    if (auto error = statusError(settings, filePath_)) return *std::move(error);
    const QVariant stored = settings.value(key);
    if (!stored.isValid()) return std::optional<QVariant>();
    std::optional<QVariant> value = decode(stored);
    if (!value) {
        return Error{QSettings::FormatError, "The value of " + key.toStdString() +
                                                 " in the preferences file " + filePath_.toStdString() +
                                                 " cannot be read."};
    }
    return value;
}

std::optional<Error> PreferenceStoreIni::write(const QString& key, const QVariant& value) {
    if (auto error = makePrivateDirectory(QFileInfo(filePath_).absolutePath())) return error;
    QSettings settings(filePath_, QSettings::IniFormat);
    settings.setValue(key, encode(value));
    // setValue() changes memory only; the status reflects a failed save only after this.
    settings.sync();
    return statusError(settings, filePath_);
}

std::optional<Error> PreferenceStoreIni::remove(const QString& key) {
    QSettings settings(filePath_, QSettings::IniFormat);
    // An unreadable file also seems to lack the key, so the status tells that failure from a key
    // that is simply absent.
    if (!settings.contains(key)) return statusError(settings, filePath_);
    // QSettings also removes keys nested below this one, such as "a/b" for "a".
    settings.remove(key);
    settings.sync();
    return statusError(settings, filePath_);
}

std::optional<Error> PreferenceStoreIni::sync() {
    QSettings settings(filePath_, QSettings::IniFormat);
    settings.sync();
    return statusError(settings, filePath_);
}

std::unique_ptr<PreferenceStore> makePreferenceStore(const QString& filePath) {
    return std::make_unique<PreferenceStoreIni>(filePath);
}

// A keyring store replaces this one once the keyring is wired in; until then the secrets share the file.
std::unique_ptr<PreferenceStore> makeSecretPreferenceStore(const QString& filePath) {
    // Given the same path, this store and the ordinary one see each other's keys, so the key names
    // must differ.
    return std::make_unique<PreferenceStoreIni>(filePath);
}

QString defaultPreferencesFilePath() {
    return PreferenceStoreIni::defaultFilePath();
}

}  // namespace pallex
