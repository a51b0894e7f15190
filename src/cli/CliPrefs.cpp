// `pallex-cli prefs`: reads and writes the preferences the application uses. Secrets are never printed.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cstdio>

#include "cli/CliCommands.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "settings/SecretStore.h"

namespace pallex::cli {
namespace {

// Text for one line of output. The forms can be given back to parse: booleans as YES or NO, dates
// in ISO format with milliseconds, and lists and maps as compact JSON, so a list of 1 and 2 prints
// as [1,2].
QString describe(const QVariant& value) {
    if (!value.isValid()) return QStringLiteral("(not set)");
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QVariantMap) {
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    }
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("YES") : QStringLiteral("NO");
    if (value.typeId() == QMetaType::QDateTime) return value.toDateTime().toString(Qt::ISODateWithMs);
    return value.toString();
}

// Turns typed text into a value of the type the key is declared with, or nullopt if it does not
// fit. For an Integer key "12" gives 12, while "12.5" is refused rather than rounded. Without info
// the text is taken as a string.
std::optional<QVariant> parse(const PreferenceKeyInfo* info, const QString& text) {
    const PreferenceType type = info != nullptr ? info->type : PreferenceType::String;
    bool ok = true;
    switch (type) {
        case PreferenceType::Bool: {
            // Lower-casing first lets "YES", as describe prints it, match; other words such as
            // "on" are refused.
            const QString t = text.toLower();
            if (t == "yes" || t == "true" || t == "1") return QVariant(true);
            if (t == "no" || t == "false" || t == "0") return QVariant(false);
            return std::nullopt;
        }
        case PreferenceType::Integer: {
            const qint64 v = text.toLongLong(&ok);
            return ok ? std::optional<QVariant>(QVariant(v)) : std::nullopt;
        }
        case PreferenceType::Double: {
            const double v = text.toDouble(&ok);
            return ok ? std::optional<QVariant>(QVariant(v)) : std::nullopt;
        }
        case PreferenceType::Date: {
            const QDateTime v = QDateTime::fromString(text, Qt::ISODateWithMs);
            return v.isValid() ? std::optional<QVariant>(QVariant(v)) : std::nullopt;
        }
        case PreferenceType::Array:
        case PreferenceType::Dictionary: {
            // Malformed JSON gives a document that is neither array nor object, so it ends in
            // nullopt, as does valid JSON of the wrong shape, such as [1,2] for a Dictionary key.
            const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
            if (type == PreferenceType::Array && doc.isArray()) return QVariant(doc.array().toVariantList());
            if (type == PreferenceType::Dictionary && doc.isObject())
                return QVariant(doc.object().toVariantMap());
            return std::nullopt;
        }
        case PreferenceType::String:
            return QVariant(text);
    }
    return std::nullopt;
}

}  // namespace

// Each verb needs its exact number of arguments; anything else, such as "get" without a key,
// reaches the usage text and status 2. Defaults are registered before any verb touches a
// preference.
int runPrefs(const QStringList& arguments) {
    Preferences& preferences = Preferences::standard();
    preferences.registerDefaults(MachineDefaults{});
    const QString verb = arguments.value(0);
    if (verb == QLatin1String("list") && arguments.size() == 1) {
        for (const PreferenceKeyInfo& info : kPreferenceKeys) {
            // The name is passed with its length, so it need not end in a zero byte.
            const QString key =
                QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size()));
            const QVariant value = preferences.objectForKey(key);
            // An unset secret goes through describe, which prints "(not set)", so the list still
            // shows whether one is stored.
            const QString shown = info.secret && value.isValid() ? QStringLiteral("(set)") : describe(value);
            std::printf("%s = %s\n", qPrintable(key), qPrintable(shown));
        }
        return 0;
    }
    if (verb == QLatin1String("get") && arguments.size() == 2) {
        const QString key = arguments[1];
        // An unknown key is not an error here: info is null and whatever objectForKey returns is
        // described. Only "set" insists on a known key.
        const PreferenceKeyInfo* info = findPreferenceKey(key.toStdString());
        const QVariant value = preferences.objectForKey(key);
        if (info != nullptr && info->secret) {
            std::printf("%s\n", value.isValid() ? "(set)" : "(not set)");
        } else {
            std::printf("%s\n", qPrintable(describe(value)));
        }
        return 0;
    }
    if (verb == QLatin1String("set") && arguments.size() == 3) {
        const QString key = arguments[1];
        const PreferenceKeyInfo* info = findPreferenceKey(key.toStdString());
        // Must come before the keyring check below, which reads info->secret without testing for
        // null.
        if (info == nullptr) {
            std::fprintf(stderr, "Unknown preference %s\n", qPrintable(key));
            return 2;
        }
        // "-" reads the value from standard input, so a secret need not appear in the process list.
        QString text = arguments[2];
        if (text == QLatin1String("-")) {
            // Takes one line, at most 4095 bytes, and trims it to drop the newline along with any
            // outer spaces. End of input gives an empty text, which a String key accepts and a
            // Bool or Integer key refuses.
            char line[4096] = {};
            text = std::fgets(line, sizeof line, stdin) != nullptr ? QString::fromUtf8(line).trimmed()
                                                                   : QString();
        }
        const std::optional<QVariant> value = parse(info, text);
        if (!value) {
            // Names the key but not the text, which may be a secret.
            std::fprintf(stderr, "Not a valid value for %s\n", qPrintable(key));
            return 2;
        }
        // Without a keyring the value would last only as long as this command: say so rather than pretend.
        if (info->secret && !SecretStore::shared().isAvailable()) {
            std::fprintf(stderr,
                         "%s was not saved: no secure store (keyring) is available. Unlock or start the "
                         "desktop keyring, or enter it in Pallex's Upload settings for one session.\n",
                         qPrintable(key));
            // Status 1 means the arguments were good but the value could not be kept; 2 is for bad
            // arguments.
            return 1;
        }
        // Reached only after the key, the type and, for a secret, the keyring have been checked,
        // so a refused "set" leaves the stored value as it was.
        preferences.setObject(key, *value);
        preferences.synchronize();
        return 0;
    }
    std::fputs("usage: pallex-cli prefs list | get KEY | set KEY VALUE\n", stderr);
    return 2;
}

}  // namespace pallex::cli
