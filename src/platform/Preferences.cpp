// The user-defaults store: layers in memory under one mutex, stores written in order under another.
// Any thread; signals are emitted outside both locks so that a handler may read or write preferences.
#include "platform/Preferences.h"

#include <string>
#include <utility>

#include "platform/Log.h"
#include "platform/PreferenceKeys.h"

namespace pallex {
namespace {

// Resolves each key through three layers: an in-memory override wins over a stored value, which
// wins over a registered default. Readers go through effectiveLocked, which loads a key from its
// store on first use and caches the result. A mutator takes the effective value before it touches
// a layer, then lets changedLocked compare it with the new one, refresh the key's live flag and
// report a change to signal. Where both locks are needed, writeMutex_ is taken before mutex_; the
// opposite order could deadlock.
const PreferenceKeyInfo* keyInfo(const QString& key) {
    // Built once, on first use, and thread-safe as a function-local static. The pointers stay
    // valid because kPreferenceKeys has static storage.
    static const QHash<QString, const PreferenceKeyInfo*> byName = [] {
        QHash<QString, const PreferenceKeyInfo*> table;
        for (const PreferenceKeyInfo& info : kPreferenceKeys) {
            table.insert(QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size())),
                         &info);
        }
        return table;
    }();
    return byName.value(key, nullptr);
}

bool isScalar(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::QDateTime:
            return true;
        default:
            return false;
    }
}

// A known key's value in its declared type, so that a value read back from the file's text equals the one
// that was set. Lists and maps are kept as they are; so is a scalar that does not convert.
QVariant canonical(const QString& key, const QVariant& value) {
    // For DwellTime, an Integer key, the text "250" becomes the qint64 250, while "abc" does not
    // convert and stays a string. Keys outside the table have no declared type and pass through
    // unchanged.
    const PreferenceKeyInfo* info = keyInfo(key);
    if (info == nullptr || !isScalar(value)) return value;
    QMetaType target;
    switch (info->type) {
        case PreferenceType::Bool:
            target = QMetaType::fromType<bool>();
            break;
        case PreferenceType::Integer:
            target = QMetaType::fromType<qint64>();
            break;
        case PreferenceType::Double:
            target = QMetaType::fromType<double>();
            break;
        case PreferenceType::String:
            target = QMetaType::fromType<QString>();
            break;
        case PreferenceType::Date: {
            const QDateTime date = value.typeId() == QMetaType::QString
                                       ? QDateTime::fromString(value.toString(), Qt::ISODateWithMs)
                                       : value.toDateTime();
            // UTC gives a date set in local time and the same date read back from text one form.
            return date.isValid() ? QVariant(date.toUTC()) : value;
        }
        case PreferenceType::Array:
        case PreferenceType::Dictionary:
            return value;
    }
    // convert() works in place and loses the content when it fails, so it runs on a copy and the
    // original is still there to return.
    QVariant converted = value;
    return converted.convert(target) ? converted : value;
}

// The type check comes first because QVariant's own comparison converts between numeric types: an
// integer 1 and a double 1.0 would count as equal. Two invalid variants are the same, so a key
// that had no value and still has none reports no change.
bool sameValue(const QVariant& a, const QVariant& b) {
    return a.metaType() == b.metaType() && a == b;
}

// NotRegistered becomes an invalid variant, which callers treat as no default, while EmptyArray
// becomes a valid empty list and does register. Integers go through qint64 explicitly, so they
// carry the same type that canonical gives to Integer keys.
QVariant registeredVariant(const RegisteredValue& value) {
    struct ToVariant {
        QVariant operator()(NotRegistered) const { return {}; }
        QVariant operator()(bool v) const { return v; }
        QVariant operator()(std::int64_t v) const { return QVariant::fromValue<qint64>(v); }
        QVariant operator()(double v) const { return v; }
        QVariant operator()(std::string_view v) const {
            return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
        }
        QVariant operator()(EmptyArray) const { return QVariantList(); }
    };
    return std::visit(ToVariant{}, value);
}

// Names the key and the failure, never the value: some keys hold credentials.
void logStoreError(const QString& key, const std::optional<Error>& error) {
    if (error) logLine("Preferences: " + key.toStdString() + ": " + error->message);
}

}  // namespace

Preferences& Preferences::standard() {
    // Lives until exit; it takes no events, so the thread that first asks for it does not matter.
    static Preferences instance(defaultPreferencesFilePath());
    return instance;
}

Preferences::Preferences(const QString& iniFilePath, QObject* parent)
    : Preferences(makePreferenceStore(iniFilePath), makeSecretPreferenceStore(iniFilePath), parent) {}

// Takes ownership of both stores, which must not be null. No key is read here; storedLocked
// fetches each one when it is first asked for.
Preferences::Preferences(std::unique_ptr<PreferenceStore> store, std::unique_ptr<PreferenceStore> secretStore,
                         QObject* parent)
    : QObject(parent), store_(std::move(store)), secretStore_(std::move(secretStore)) {}

Preferences::~Preferences() = default;

// Merges into the earlier registrations: keys missing from the map keep theirs, and an invalid
// value removes one. A default hidden by a stored value or an override causes no signal: with 512
// stored, registering 2048 leaves the effective value at 512.
void Preferences::registerDefaults(const QVariantMap& defaults) {
    QList<std::pair<QString, QVariant>> changes;
    {
        std::lock_guard lock(mutex_);
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
            const QVariant before = effectiveLocked(it.key());
            if (it.value().isValid()) {
                registered_.insert(it.key(), canonical(it.key(), it.value()));
            } else {
                registered_.remove(it.key());
            }
            if (auto after = changedLocked(it.key(), before)) changes.append({it.key(), *std::move(after)});
        }
    }
    emitChanges(changes);
}

void Preferences::registerDefaults(const MachineDefaults& machine) {
    QVariantMap defaults;
    for (const PreferenceKeyInfo& info : kPreferenceKeys) {
        // Entries without a static value are skipped, not inserted as invalid, so this loop
        // unregisters nothing.
        if (QVariant value = registeredVariant(info.registered); value.isValid()) {
            defaults.insert(QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size())),
                            std::move(value));
        }
    }
    // Exactly one of DoNothing and OpenInApplication is registered as true: with a viewer they are
    // false and true, without one true and false.
    const bool hasViewer = machine.defaultPcapViewerPath.has_value();
    defaults.insert(PreferenceKey::CaptureFilesLocation, machine.desktopFolder);
    defaults.insert(PreferenceKey::DoNothing, !hasViewer);
    defaults.insert(PreferenceKey::OpenInApplication, hasViewer);
    // Invalid values unregister what an earlier call registered for a machine that has changed since.
    defaults.insert(PreferenceKey::OpenInApplicationPath,
                    hasViewer ? QVariant(*machine.defaultPcapViewerPath) : QVariant());
    defaults.insert(PreferenceKey::LaunchInApplicationBundleIdentifier,
                    machine.wiresharkInstalled ? QVariant(QString(kWiresharkBundleIdentifier)) : QVariant());
    registerDefaults(defaults);
}

QVariant Preferences::objectForKey(const QString& key) const {
    std::lock_guard lock(mutex_);
    return effectiveLocked(key);
}

// A key with no value in any layer yields an invalid variant, which reads as false here and as
// zero, empty or an invalid date in the typed getters below.
bool Preferences::boolForKey(const QString& key) const {
    return objectForKey(key).toBool();
}

qint64 Preferences::integerForKey(const QString& key) const {
    return objectForKey(key).toLongLong();
}

double Preferences::doubleForKey(const QString& key) const {
    return objectForKey(key).toDouble();
}

QString Preferences::stringForKey(const QString& key) const {
    return objectForKey(key).toString();
}

QVariantList Preferences::arrayForKey(const QString& key) const {
    return objectForKey(key).toList();
}

QVariantMap Preferences::dictionaryForKey(const QString& key) const {
    return objectForKey(key).toMap();
}

QDateTime Preferences::dateForKey(const QString& key) const {
    return objectForKey(key).toDateTime();
}

void Preferences::setObject(const QString& key, const QVariant& value) {
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    const QVariant stored = canonical(key, value);
    std::optional<QVariant> changed;
    {
        // Held across both the memory update and the store write, so that two setters reach the
        // store in the order in which they changed memory. mutex_ is released before the write, so
        // readers of cached values do not wait for it.
        std::lock_guard writeLock(writeMutex_);
        {
            std::lock_guard lock(mutex_);
            const std::optional<QVariant> storedBefore = storedLocked(key);
            // Compares with the stored layer only, not the effective value: setting a key to its
            // registered default still stores it, and it then survives a later change of that
            // default.
            if (storedBefore && sameValue(*storedBefore, stored)) return;
            const QVariant before = effectiveLocked(key);
            stored_.insert(key, stored);
            changed = changedLocked(key, before);
        }
        // A failed write is only logged; memory keeps the new value and the signal still goes out.
        logStoreError(key, storeFor(key).write(key, stored));
    }
    if (changed) emit valueChanged(key, *changed);
}

void Preferences::setBool(const QString& key, bool value) {
    setObject(key, value);
}

void Preferences::setInteger(const QString& key, qint64 value) {
    setObject(key, QVariant::fromValue(value));
}

void Preferences::setDouble(const QString& key, double value) {
    setObject(key, value);
}

void Preferences::setString(const QString& key, const QString& value) {
    setObject(key, value);
}

void Preferences::removeObjectForKey(const QString& key) {
    std::optional<QVariant> changed;
    {
        std::lock_guard writeLock(writeMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!storedLocked(key)) return;
            const QVariant before = effectiveLocked(key);
            // The empty entry records that nothing is stored. Erasing the entry instead would let
            // a reader that arrives before the store's remove() load the old value again.
            stored_.insert(key, std::nullopt);
            changed = changedLocked(key, before);
        }
        logStoreError(key, storeFor(key).remove(key));
    }
    if (changed) emit valueChanged(key, *changed);
}

bool Preferences::hasStoredValue(const QString& key) const {
    std::lock_guard lock(mutex_);
    return storedLocked(key).has_value();
}

void Preferences::synchronize() {
    // Keeps writes out while the stores sync. The second store is synced even if the first one
    // fails.
    std::lock_guard writeLock(writeMutex_);
    if (auto error = store_->sync()) logLine("Preferences: " + error->message);
    if (auto error = secretStore_->sync()) logLine("Preferences: " + error->message);
}

void Preferences::reloadStoredValues() {
    QList<std::pair<QString, QVariant>> changes;
    {
        // Without this lock the reload could fall between a setter's memory update and its store
        // write, and would cache the old value again.
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        // Only keys read before can have observers that saw a value; the others are read afresh on first use.
        const QList<QString> cached = stored_.keys();
        for (const QString& key : cached) {
            if (&storeFor(key) != store_.get()) continue;  // the keyring tells no one of its changes
            const QVariant before = effectiveLocked(key);
            // Dropping the entry makes changedLocked read the store afresh: if 250 was cached and
            // the file now holds 500, observers get 500.
            stored_.remove(key);
            if (auto after = changedLocked(key, before)) changes.append({key, *std::move(after)});
        }
    }
    emitChanges(changes);
}

void Preferences::replaceSecretStore(
    const std::function<std::unique_ptr<PreferenceStore>(std::unique_ptr<PreferenceStore> replaced)>& make) {
    QList<std::pair<QString, QVariant>> changes;
    {
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        // make receives ownership of the old store and must return a non-null one. It runs under
        // both locks, so it must not call back into these preferences.
        secretStore_ = make(std::move(secretStore_));
        for (const PreferenceKeyInfo& info : kPreferenceKeys) {
            if (!info.secret) continue;
            const QString key =
                QString::fromLatin1(info.name.data(), static_cast<qsizetype>(info.name.size()));
            if (!stored_.contains(key)) continue;  // never read: nothing to tell anyone
            // Still the old store's value although the store is already replaced, because the key
            // is known to be cached.
            const QVariant before = effectiveLocked(key);
            stored_.remove(key);
            if (auto after = changedLocked(key, before)) changes.append({key, *std::move(after)});
        }
    }
    emitChanges(changes);
}

// Overrides live in memory only, so neither a store nor writeMutex_ is involved. An invalid value
// lifts the override and uncovers the layer below.
void Preferences::setOverride(const QString& key, const QVariant& value) {
    std::optional<QVariant> changed;
    {
        std::lock_guard lock(mutex_);
        const QVariant before = effectiveLocked(key);
        if (value.isValid()) {
            overrides_.insert(key, canonical(key, value));
        } else {
            overrides_.remove(key);
        }
        changed = changedLocked(key, before);
    }
    if (changed) emit valueChanged(key, *changed);
}

void Preferences::clearOverrides() {
    QList<std::pair<QString, QVariant>> changes;
    {
        std::lock_guard lock(mutex_);
        // The layer is emptied first, so changedLocked sees what lies beneath. Each removed
        // override was its key's effective value and therefore serves as the value before.
        const QHash<QString, QVariant> cleared = std::exchange(overrides_, {});
        for (auto it = cleared.cbegin(); it != cleared.cend(); ++it) {
            if (auto after = changedLocked(it.key(), it.value()))
                changes.append({it.key(), *std::move(after)});
        }
    }
    emitChanges(changes);
}

// Callers keep the reference and read it without a lock; changedLocked updates it from then on.
// The flag belongs to this object, so the reference must not outlive it.
const std::atomic<bool>& Preferences::liveBool(const QString& key) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = live_.try_emplace(key, false);
    if (inserted) it->second.store(effectiveLocked(key).toBool(), std::memory_order_release);
    return it->second;
}

QMetaObject::Connection Preferences::observe(const QString& key, QObject* context,
                                             std::function<void(const QVariant&)> handler) {
    // The signal carries changes of every key, so the lambda filters by name. The handler is not
    // called with the current value, and the connection ends when context is destroyed.
    return connect(this, &Preferences::valueChanged, context,
                   [key, handler = std::move(handler)](const QString& changedKey, const QVariant& newValue) {
                       if (changedKey == key) handler(newValue);
                   });
}

// Call with either lock held: replaceSecretStore swaps the pointer under both, so one is enough to
// keep the store alive. Keys outside the table go to the ordinary store.
PreferenceStore& Preferences::storeFor(const QString& key) const {
    const PreferenceKeyInfo* info = keyInfo(key);
    return info != nullptr && info->secret ? *secretStore_ : *store_;
}

// Reads the store once per key; a failed read counts as no value (and is logged) so the fallbacks apply.
std::optional<QVariant> Preferences::storedLocked(const QString& key) const {
    if (auto it = stored_.constFind(key); it != stored_.cend()) return *it;
    std::optional<QVariant> value;
    Result<std::optional<QVariant>> read = storeFor(key).read(key);
    if (!read) {
        logStoreError(key, read.error());
    } else if (*read) {
        value = canonical(key, **read);
    }
    // Absence is cached too, so a missing key or a failed read is not tried again until its entry
    // is dropped.
    stored_.insert(key, value);
    return value;
}

// With DwellTime registered as 250, stored as 100 and overridden with 50, the result is 50;
// lifting the override gives 100, and removing the stored value then gives 250.
QVariant Preferences::effectiveLocked(const QString& key) const {
    if (auto it = overrides_.constFind(key); it != overrides_.cend()) return *it;
    if (std::optional<QVariant> stored = storedLocked(key)) return *std::move(stored);
    return registered_.value(key);
}

// before must come from effectiveLocked under the same hold of mutex_, or another thread's change
// could be mistaken for this one. The live flag is set here, so it is current before the signal
// goes out.
std::optional<QVariant> Preferences::changedLocked(const QString& key, const QVariant& before) {
    QVariant after = effectiveLocked(key);
    if (sameValue(before, after)) return std::nullopt;
    if (auto it = live_.find(key); it != live_.end())
        it->second.store(after.toBool(), std::memory_order_release);
    return after;
}

// Call only after releasing the locks, since directly connected handlers run inside this loop.
void Preferences::emitChanges(const QList<std::pair<QString, QVariant>>& changes) {
    for (const auto& [key, value] : changes) emit valueChanged(key, value);
}

}  // namespace pallex
