// The preference store of the secret keys (the upload API token and API key): the desktop keyring. Without
// a usable keyring, secrets are kept only in the preferences' memory for this session, never on disk in the
// clear. Thread-safe, like the SecretStore under it; never called on the keyring's own thread.
#pragma once

#include <QString>
#include <atomic>
#include <memory>

#include "platform/PreferenceStore.h"
#include "settings/SecretStore.h"

namespace pallex {

class Preferences;

class KeyringPreferenceStore final : public PreferenceStore {
public:
    // legacyStore, when given, is where earlier versions kept these keys in the clear: a value found there
    // moves into the keyring (and is removed from it) on first read.
    explicit KeyringPreferenceStore(SecretStore& keyring, std::unique_ptr<PreferenceStore> legacyStore = {});

    // Makes keyring the store of preferences' secret keys, with the store it replaces as the legacy store.
    // Called once at start-up, before anything reads a secret.
    static void install(Preferences& preferences, SecretStore& keyring);

    Result<std::optional<QVariant>> read(const QString& key) override;
    // Without a secure store a write succeeds without persisting: the preferences keep the value in memory.
    std::optional<Error> write(const QString& key, const QVariant& value) override;
    std::optional<Error> remove(const QString& key) override;
    std::optional<Error> sync() override { return std::nullopt; }  // every keyring write is already durable

    SecretStore& keyring() const { return keyring_; }

private:
    // True when the keyring has said it cannot store anything; logs that once per process.
    bool noSecureStore();

    SecretStore& keyring_;
    std::unique_ptr<PreferenceStore> legacy_;
    std::atomic<bool> reportedNoSecureStore_{false};
};

}  // namespace pallex
