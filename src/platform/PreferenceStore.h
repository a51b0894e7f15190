// Where preference values persist: one key at a time, behind an interface so that secrets can move to a
// keyring without touching callers. Implementations are thread-safe (Preferences reads and writes from any
// thread).
#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "platform/Result.h"

namespace pallex {

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // The value stored for key, or nullopt when there is none. Scalars may come back as their text form
    // (Preferences restores the declared type of each known key).
    virtual Result<std::optional<QVariant>> read(const QString& key) = 0;
    virtual std::optional<Error> write(const QString& key, const QVariant& value) = 0;
    virtual std::optional<Error> remove(const QString& key) = 0;
    // Makes every earlier write durable.
    virtual std::optional<Error> sync() = 0;
};

// The store of the ordinary preferences, kept in the file at filePath.
std::unique_ptr<PreferenceStore> makePreferenceStore(const QString& filePath);
// The store of the secret keys. For now the same file as the ordinary ones.
std::unique_ptr<PreferenceStore> makeSecretPreferenceStore(const QString& filePath);
// The per-user preferences file of this platform.
QString defaultPreferencesFilePath();

}  // namespace pallex
