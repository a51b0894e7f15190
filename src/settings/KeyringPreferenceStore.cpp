// Secret preference keys in the keyring, with the session-only fallback. Any thread but the keyring's.
#include "settings/KeyringPreferenceStore.h"

#include "platform/Log.h"
#include "platform/Preferences.h"

namespace pallex {

KeyringPreferenceStore::KeyringPreferenceStore(SecretStore& keyring,
                                               std::unique_ptr<PreferenceStore> legacyStore)
    : keyring_(keyring), legacy_(std::move(legacyStore)) {}

void KeyringPreferenceStore::install(Preferences& preferences, SecretStore& keyring) {
    // The keyring is captured and kept by reference, so it must outlive the preferences' use of
    // the store made here.
    preferences.replaceSecretStore([&keyring](std::unique_ptr<PreferenceStore> replaced) {
        return std::make_unique<KeyringPreferenceStore>(keyring, std::move(replaced));
    });
}

bool KeyringPreferenceStore::noSecureStore() {
    if (keyring_.availability() != SecretStore::Availability::Unavailable) return false;
    // The exchange lets exactly one of several racing threads see false, so the line is logged
    // once per store object.
    if (!reportedNoSecureStore_.exchange(true)) {
        logLine(
            "Preferences: no secure store (keyring) is available; upload credentials are kept for this "
            "session "
            "only.");
    }
    return true;
}

Result<std::optional<QVariant>> KeyringPreferenceStore::read(const QString& key) {
    std::optional<QString> secret;
    if (!noSecureStore()) {
        Result<std::optional<QString>> stored = keyring_.read(key);
        if (!stored && !noSecureStore()) return stored.error();
        if (stored && *stored) return std::optional<QVariant>(**stored);
    }
    if (!legacy_) return std::optional<QVariant>();
    // A value an earlier version kept in the clear: move it into the keyring when there is one.
    Result<std::optional<QVariant>> old = legacy_->read(key);
    if (!old || !*old) return old;
    // The clear-text copy goes only after the keyring write succeeded. If that write fails, the
    // old value is still returned and the next read tries the move again.
    if (!noSecureStore() && !keyring_.write(key, (*old)->toString())) {
        if (auto error = legacy_->remove(key)) logLine("Preferences: " + error->message);
    }
    return old;
}

std::optional<Error> KeyringPreferenceStore::write(const QString& key, const QVariant& value) {
    if (noSecureStore()) return std::nullopt;
    std::optional<Error> error = keyring_.write(key, value.toString());
    if (error && noSecureStore()) return std::nullopt;
    return error;
}

std::optional<Error> KeyringPreferenceStore::remove(const QString& key) {
    // A clear-text copy goes whatever the keyring says.
    if (legacy_) {
        if (auto error = legacy_->remove(key)) logLine("Preferences: " + error->message);
    }
    if (noSecureStore()) return std::nullopt;
    std::optional<Error> error = keyring_.remove(key);
    if (error && noSecureStore()) return std::nullopt;
    return error;
}

}  // namespace pallex
