// The user-defaults store: registered fallbacks, stored values and a volatile override layer, with a change
// signal per key. Thread-safe: any thread reads and writes (capture workers read settings); signals are
// emitted on the thread that made the change, and observe() delivers on its context's thread.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/PreferenceStore.h"

namespace pallex {

// Registered values that depend on the machine, found by the caller at launch.
struct MachineDefaults {
    QString desktopFolder;                         // CaptureFilesLocation
    std::optional<QString> defaultPcapViewerPath;  // the default application for pcap files, if any
    bool wiresharkInstalled = false;               // an application "org.wireshark.Wireshark" is installed
};

class Preferences final : public QObject {
    Q_OBJECT

public:
    // The process-wide preferences in the per-user file, created on first use.
    static Preferences& standard();

    // Preferences in the INI file at iniFilePath (tests, tools).
    explicit Preferences(const QString& iniFilePath, QObject* parent = nullptr);
    // Preferences on the given stores; the secret keys go to secretStore.
    Preferences(std::unique_ptr<PreferenceStore> store, std::unique_ptr<PreferenceStore> secretStore,
                QObject* parent = nullptr);
    ~Preferences() override;

    // Registered values are a fallback kept in memory only; an invalid QVariant unregisters its key.
    void registerDefaults(const QVariantMap& defaults);
    // The table of static registered values plus those of this machine.
    void registerDefaults(const MachineDefaults& machine);

    // The effective value: override, else stored, else registered, else an invalid QVariant. The typed reads
    // give false, 0, 0.0, an empty string, list or map, or an invalid date for a key without a value.
    QVariant objectForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;
    QVariantList arrayForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;
    QDateTime dateForKey(const QString& key) const;

    // Stores a value (an invalid QVariant removes it). Values of known keys are kept in their declared type.
    void setObject(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value);
    void setInteger(const QString& key, qint64 value);
    void setDouble(const QString& key, double value);
    void setString(const QString& key, const QString& value);
    void removeObjectForKey(const QString& key);
    bool hasStoredValue(const QString& key) const;
    // Flushes the stores to disk; failures are logged.
    void synchronize();
    // Forgets what was read from the ordinary store and reads it again, telling observers of every effective
    // value that changed: another process (pallex-cli prefs set) wrote the file.
    void reloadStoredValues();

    // Puts the store that make returns in place of the secret keys' store; make is given the store it
    // replaces (the application installs the keyring at start-up, over the store where earlier versions kept
    // the values in the clear). Cached secret values are dropped; observers hear of values that changed.
    void replaceSecretStore(
        const std::function<std::unique_ptr<PreferenceStore>(std::unique_ptr<PreferenceStore> replaced)>&
            make);

    // A value for this process only: it wins over stored and registered values and is never written.
    void setOverride(const QString& key, const QVariant& value);
    void clearOverrides();

    // An atomic mirror of boolForKey(key) for packet workers, kept current on every change to key. The
    // reference stays valid as long as this object.
    const std::atomic<bool>& liveBool(const QString& key);

    // Calls handler with the new value each time key's effective value changes, on context's thread, until
    // context is destroyed or the returned connection is disconnected.
    QMetaObject::Connection observe(const QString& key, QObject* context,
                                    std::function<void(const QVariant&)> handler);

signals:
    // Emitted when the effective value of key changes (set, remove, override or registration).
    void valueChanged(const QString& key, const QVariant& newValue);

private:
    PreferenceStore& storeFor(const QString& key) const;
    std::optional<QVariant> storedLocked(const QString& key) const;
    QVariant effectiveLocked(const QString& key) const;
    // After a change to one layer: the new effective value when it differs from before, with liveBool in
    // step.
    std::optional<QVariant> changedLocked(const QString& key, const QVariant& before);
    void emitChanges(const QList<std::pair<QString, QVariant>>& changes);

    std::unique_ptr<PreferenceStore> store_;
    std::unique_ptr<PreferenceStore> secretStore_;

    // Store writes happen under writeMutex_ alone, so readers never wait for the disk; it is taken before
    // mutex_ so that the store sees the writes in the order of the cache.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;  // guards the layers and live_
    QHash<QString, QVariant> registered_;
    QHash<QString, QVariant> overrides_;
    mutable QHash<QString, std::optional<QVariant>> stored_;  // filled on first read; nullopt = none stored
    std::map<QString, std::atomic<bool>> live_;               // node-based: references stay valid
};

}  // namespace pallex
