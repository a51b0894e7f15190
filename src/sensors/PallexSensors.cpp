// The sensor registry: the lists and their persistence, import and export files, and what discovery adds.
// Main thread, except the snapshot reads, which lock.
#include "sensors/PallexSensors.h"

#include "sensors/korvid/KorvidClient.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QSaveFile>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// The kind picks the browser and the service type, and its number also starts the keys made by
// discoveredServiceKey(), so the two values must differ.
constexpr int kDiscoveryHttp = 0;
constexpr int kDiscoverySsh = 1;
constexpr double kResolveTimeoutSeconds = 5.0;
// The SSH search starts this long after the HTTP one; a search cancelled or restarted in between
// never reaches that second step.
constexpr double kSshBrowserDelaySeconds = 1.5;
// Sensor lists are a few hundred bytes; anything far larger is not one, and is not read into memory.
constexpr qint64 kMaxImportFileBytes = 4 * 1024 * 1024;

// The fixed link addresses of a WLAN Pi attached directly (USB or Ethernet link, its own hotspot).
bool isDirectWlanpiAddress(const QString& address) {
    // Compared as text with the address serviceResolved() picked, so only these exact IPv4 forms
    // match. A match sends the service to the separate list of attached devices instead of the
    // main one.
    return address == QLatin1String("169.254.42.1") || address == QLatin1String("10.42.0.1") ||
           address == QLatin1String("198.18.42.1");
}

// A discovered service as the registry knows it: which browser found it, and its name.
QString discoveredServiceKey(int kind, const QString& name) {
    // The kind keeps the two browsers' findings apart: a machine "pi" offering both services
    // yields "0/pi" and "1/pi", and losing one leaves the other in its set.
    return QString::number(kind) + QLatin1Char('/') + name;
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// A record without the key counts as not local. The flag decides whether a sensor is persisted,
// exported or open to an update by import, so a discovered record must carry it.
bool isLocal(const QVariantMap& sensor) {
    return sensor.value(key(SensorKey::Local)).toBool();
}

// A value that is missing or not a string reads as empty, so callers need one emptiness test for
// both. A number stored as a name is therefore not turned into text.
QString text(const QVariantMap& record, const char* name) {
    const QVariant value = record.value(key(name));
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// A persisted record as it can be trusted: a dictionary with a name and an address. What the file may lack
// (type, favourite, uuid) is filled in; nothing read from it is a discovered sensor.
std::optional<QVariantMap> storedRecord(const QVariant& value) {
    // Anything but a dictionary is refused here, and load() then leaves out that entry alone, not
    // the whole list.
    if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
    QVariantMap record = value.toMap();
    if (text(record, SensorKey::Name).isEmpty() || text(record, SensorKey::Address).isEmpty())
        return std::nullopt;
    if (!record.contains(key(SensorKey::Type))) record.insert(key(SensorKey::Type), key(kSensorTypeGeneric));
    if (!record.contains(key(SensorKey::Favorite))) record.insert(key(SensorKey::Favorite), true);
    // The new uuid exists only in memory until the next persist(), since load() itself writes
    // nothing back.
    if (text(record, SensorKey::Uuid).isEmpty()) {
        record.insert(key(SensorKey::Uuid), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    }
    // Set even when the file says otherwise: a stored record marked local would be left out of the
    // next persist() and so vanish from the preferences.
    record.insert(key(SensorKey::Local), false);
    return record;
}

}  // namespace

// A record without a Port key gives the client no port at all, not a default one. That is the
// usual case, because addSensorWithType() leaves the default port out of the record.
std::unique_ptr<KorvidClient> korvidClientForSensor(const QVariantMap& sensor) {
    return std::make_unique<KorvidClient>(
        sensor.value(QString::fromLatin1(SensorKey::Uuid)).toString(),
        sensor.value(QString::fromLatin1(SensorKey::Name)).toString(),
        sensor.value(QString::fromLatin1(SensorKey::Address)).toString(),
        sensorPortFromValue(sensor.value(QString::fromLatin1(SensorKey::Port))), std::chrono::seconds(10));
}

std::optional<int> sensorPortFromValue(const QVariant& value) {
    bool ok = false;
    double number = 0;
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            number = value.toDouble(&ok);
            break;
        case QMetaType::QString:
            number = static_cast<double>(value.toString().trimmed().toInt(&ok, 10));
            break;
        default:
            return std::nullopt;
    }
    // The range first: converting a double beyond int's range (1e20 in an imported file) is undefined.
    if (!ok || !(number >= 1 && number <= 65535) || number != std::floor(number)) return std::nullopt;
    return static_cast<int>(number);
}

PallexSensors& PallexSensors::sharedInstance() {
    // Function-local statics are created once under the runtime's lock.
    static PallexSensors instance(Preferences::standard(), makeServiceBrowser(), makeServiceBrowser());
    return instance;
}

PallexSensors::PallexSensors(Preferences& preferences, std::unique_ptr<ServiceBrowser> httpBrowser,
                             std::unique_ptr<ServiceBrowser> sshBrowser, QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      httpBrowser_(std::move(httpBrowser)),
      sshBrowser_(std::move(sshBrowser)) {
    // Loading here fills the list before any caller can change it, so no early persist() can
    // overwrite the stored sensors with an empty list.
    load();
}

PallexSensors::~PallexSensors() {
    // The browsers' handlers hold a plain pointer to this object, so both browsers are stopped
    // while its members still exist.
    cancelSearchForSensors();
}

// On the main thread the signal is emitted inside this call, so slots have run by the time the
// changing method goes on. From another thread it is queued, and the guarded pointer drops it if
// the registry is gone by then. Call it with mutex_ released, since a slot may read the registry
// again and that takes the lock. The lambdas capture records by value, so a late signal still
// carries the record as it was at the change.
template <typename Fire>
void PallexSensors::notify(Fire fire) {
    if (isMainThread()) {
        fire();
        return;
    }
    dispatchMain([self = QPointer<PallexSensors>(this), fire = std::move(fire)] {
        if (self) fire();
    });
}

// Builds the list before taking the lock and swaps it in only once; a second call finds loaded_
// set and leaves the current list alone. Entries storedRecord() refuses are left out, and the
// order of the rest is kept.
void PallexSensors::load() {
    const QVariant stored = preferences_.objectForKey(key(PreferenceKey::Korvids));
    QList<QVariantMap> records;
    if (stored.typeId() == QMetaType::QVariantMap) {
        const QVariant list = stored.toMap().value(QStringLiteral("Sensors"));
        if (list.typeId() == QMetaType::QVariantList) {
            for (const QVariant& value : list.toList()) {
                if (std::optional<QVariantMap> record = storedRecord(value))
                    records.append(std::move(*record));
            }
        }
    } else if (stored.isValid()) {
        logLine("Korvids is not a dictionary of sensors; starting with no sensors");
    }
    const std::lock_guard lock(mutex_);
    if (loaded_) return;
    loaded_ = true;
    sensors_ = std::move(records);
}

// Rewrites the whole stored list from memory. It takes mutex_ itself, so callers release theirs
// first, and it holds it only for the copy, so snapshot readers do not wait for the preferences to
// be written. Discovered sensors are left out, because the next search finds them again if they
// are still there.
void PallexSensors::persist() {
    QVariantList stored;
    {
        const std::lock_guard lock(mutex_);
        for (const QVariantMap& sensor : sensors_) {
            if (!isLocal(sensor)) stored.append(sensor);
        }
    }
    preferences_.setObject(key(PreferenceKey::Korvids),
                           QVariantMap{{QStringLiteral("Version"), 1}, {QStringLiteral("Sensors"), stored}});
    preferences_.synchronize();
}

void PallexSensors::addSensorWithName(const QString& name, const QString& address, std::optional<int> port,
                                      qsizetype index) {
    addSensorWithType(key(kSensorTypeGeneric), name, address, port, false, index);
}

// Common path for sensors that are typed in, imported or discovered. The index is clamped, so a
// negative one inserts at the front and one past the end appends.
void PallexSensors::addSensorWithType(const QString& type, const QString& name, const QString& address,
                                      std::optional<int> port, bool local, qsizetype index) {
    QVariantMap record{
        {key(SensorKey::Type), type},
        {key(SensorKey::Name), name},
        {key(SensorKey::Address), address},
        {key(SensorKey::Favorite), true},
        {key(SensorKey::Uuid), local ? name : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
        {key(SensorKey::Local), local},
    };
    // The default port is expressed by leaving the key out, so a record holds a port only when it
    // differs.
    if (port && *port != kDefaultSensorPort) record.insert(key(SensorKey::Port), *port);
    {
        const std::lock_guard lock(mutex_);
        sensors_.insert(std::clamp<qsizetype>(index, 0, sensors_.size()), record);
    }
    persist();
    notify([this, record] { emit sensorAddedNotification(record); });
}

// Matches on the whole record, so the caller must pass an unchanged copy, such as one from
// sensors(). If a key has been edited since, nothing matches, the result is false, and nothing is
// written or announced.
bool PallexSensors::removeSensor(const QVariantMap& sensor) {
    {
        const std::lock_guard lock(mutex_);
        const qsizetype at = sensors_.indexOf(sensor);
        if (at < 0) return false;
        sensors_.removeAt(at);
    }
    persist();
    notify([this, sensor] { emit sensorRemovedNotification(sensor); });
    return true;
}

// The target is a gap counted before the sensor is taken out, so it may equal the count, which
// means the end. Taking the sensor out shifts later gaps down by one: with A B C D, moving 1 to 3
// takes B out, inserts at 2 and gives A C B D. Moving up needs no correction, and a move to from
// or from + 1 leaves the order as it was.
bool PallexSensors::moveSensorAtIndex(qsizetype from, qsizetype to) {
    {
        const std::lock_guard lock(mutex_);
        const qsizetype count = sensors_.size();
        if (from < 0 || from >= count || to < 0 || to > count) return false;
        const QVariantMap record = sensors_.takeAt(from);
        sensors_.insert(from < to ? to - 1 : to, record);
    }
    notify([this] { emit sensorSortingChangedNotification(); });
    persist();
    return true;
}

std::optional<QVariantMap> PallexSensors::sensorAtIndex(qsizetype index) const {
    const std::lock_guard lock(mutex_);
    if (index < 0 || index >= sensors_.size()) return std::nullopt;
    return sensors_.at(index);
}

// The given record replaces the old one whole, so a key it lacks is lost. To change one field,
// start from a copy of the current record, as importFromData() does. The signal carries both
// versions under "new" and "old".
bool PallexSensors::replaceSensorAtIndex(qsizetype index, const QVariantMap& sensor) {
    QVariantMap old;
    {
        const std::lock_guard lock(mutex_);
        if (index < 0 || index >= sensors_.size()) return false;
        old = std::exchange(sensors_[index], sensor);
    }
    persist();
    const QVariantMap change{{QStringLiteral("new"), sensor}, {QStringLiteral("old"), old}};
    notify([this, change] { emit sensorChangedNotification(change); });
    return true;
}

// Returns a copy, so the caller can walk it without the lock while the registry changes; indexes
// taken from it may be outdated by then.
QList<QVariantMap> PallexSensors::sensors() const {
    const std::lock_guard lock(mutex_);
    return sensors_;
}

QList<QVariantMap> PallexSensors::wlanpiSensors() const {
    const std::lock_guard lock(mutex_);
    return wlanpiSensors_;
}

// The place just before the first discovered sensor, which keeps new user sensors above the
// discovered ones: with two user sensors and then a local one it is 2. Without local sensors it
// equals the count, so the new one is appended.
qsizetype PallexSensors::indexForNewUserSensor() const {
    const std::lock_guard lock(mutex_);
    const auto local = std::find_if(sensors_.cbegin(), sensors_.cend(), isLocal);
    return local - sensors_.cbegin();
}

Result<SensorImportSummary> PallexSensors::importFromURL(const QUrl& url) {
    if (!url.isLocalFile()) {
        return Error{SensorFileReadError,
                     QStringLiteral("Could not read %1: only local files can be imported.")
                         .arg(url.toString())
                         .toStdString()};
    }
    const QString path = url.toLocalFile();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return Error{SensorFileReadError,
                     QStringLiteral("Could not read %1: %2.").arg(path, file.errorString()).toStdString()};
    }
    // One byte more than the limit is requested so that an oversized file shows itself: a file of
    // exactly 4194304 bytes passes, and a larger one yields 4194305 and is refused without being
    // read in full.
    const QByteArray json = file.read(kMaxImportFileBytes + 1);
    // A failed read returns no bytes or too few, which would otherwise be reported as invalid
    // JSON.
    if (file.error() != QFileDevice::NoError) {
        return Error{SensorFileReadError,
                     QStringLiteral("Could not read %1: %2.").arg(path, file.errorString()).toStdString()};
    }
    if (json.size() > kMaxImportFileBytes) {
        return Error{SensorFileParseError,
                     QStringLiteral("%1 is too large to be a list of sensors.").arg(path).toStdString()};
    }
    Result<SensorImportSummary> imported = importFromData(json);
    // importFromData() words its errors as the second half of a sentence; the path is put in front
    // here and the error code is passed on unchanged.
    if (!imported) {
        return Error{imported.error().code, QStringLiteral("Could not import %1: %2")
                                                .arg(path, QString::fromStdString(imported.error().message))
                                                .toStdString()};
    }
    return imported;
}

// Describes the test importFromData() applies to each entry; change the two together.
QString PallexSensors::importedEntryRule() {
    return tr("a sensor needs a name on one line, an address and, when given, a port from 1 to 65535");
}

// Entries are applied one at a time, each with its own persist and signal, so an unusable entry is
// counted as skipped and does not undo those before it. Two entries named "Lab" in one file, with
// no such sensor yet, give one added and one updated, because the second finds the first. An empty
// list succeeds with all counts at zero.
Result<SensorImportSummary> PallexSensors::importFromData(const QByteArray& json) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return Error{SensorFileParseError, QStringLiteral("the file is not valid JSON (%1 at offset %2).")
                                               .arg(parseError.errorString())
                                               .arg(parseError.offset)
                                               .toStdString()};
    }
    if (!document.isArray()) {
        return Error{SensorFileParseError, "the file does not hold a list of sensors."};
    }
    SensorImportSummary summary;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject()) {
            ++summary.skipped;
            continue;
        }
        const QJsonObject entry = element.toObject();
        const QString name = entry.value(QLatin1String(SensorKey::Name)).toString().trimmed();
        const QString address = entry.value(QLatin1String(SensorKey::Address)).toString().trimmed();
        // Presence is noted apart from the value: an entry without a port is fine, while one whose
        // port is null or out of range is skipped.
        const bool hasPort = entry.contains(QLatin1String(SensorKey::Port));
        const std::optional<int> port =
            hasPort ? sensorPortFromValue(entry.value(QLatin1String(SensorKey::Port)).toVariant())
                    : std::nullopt;
        // A port that is not a port number would only fail later, at connection time, as if the sensor were
        // down. A name is one line, as typed in the settings: a line break would split the menu item and the
        // list's lines.
        const bool nameIsOneLine = std::none_of(name.cbegin(), name.cend(),
                                                [](QChar c) { return c.category() == QChar::Other_Control; });
        // Both texts were trimmed above, so a name of blanks counts as empty and a line break at
        // its end does no harm. Any control character left inside, a tab included, rejects the
        // entry.
        if (name.isEmpty() || !nameIsOneLine || address.isEmpty() || (hasPort && !port)) {
            ++summary.skipped;
            continue;
        }
        std::optional<qsizetype> existing;
        QVariantMap updated;
        {
            const std::lock_guard lock(mutex_);
            // User sensors are matched by exact, case-sensitive name, and the first match wins.
            // Local ones are passed over, so an import never turns a discovered sensor into a
            // stored one.
            for (qsizetype i = 0; i < sensors_.size(); ++i) {
                if (!isLocal(sensors_[i]) && text(sensors_[i], SensorKey::Name) == name) {
                    existing = i;
                    updated = sensors_[i];
                    break;
                }
            }
        }
        if (existing) {
            // The uuid, favourite state and any other key stay; an imported port is stored as given, 22 too.
            updated.insert(key(SensorKey::Address), address);
            // Without a port in the file, the port stored earlier stays.
            if (port) updated.insert(key(SensorKey::Port), *port);
            replaceSensorAtIndex(*existing, updated);
            ++summary.updated;
        } else {
            addSensorWithName(name, address, port, indexForNewUserSensor());
            ++summary.added;
        }
    }
    return summary;
}

// Exports the user's sensors only. Uuid and Local are removed because they belong to this
// registry; an import matches by name and creates a new uuid where needed. Import reads just name,
// address and port back, so the other exported keys do not come back through it.
Result<void> PallexSensors::exportToURL(const QUrl& url) const {
    if (!url.isLocalFile()) {
        return Error{SensorFileWriteError,
                     QStringLiteral("Could not write %1: only local files can be written.")
                         .arg(url.toString())
                         .toStdString()};
    }
    QJsonArray exported;
    for (QVariantMap sensor : sensors()) {
        if (isLocal(sensor)) continue;
        sensor.remove(key(SensorKey::Uuid));
        sensor.remove(key(SensorKey::Local));
        exported.append(QJsonObject::fromVariantMap(sensor));
    }
    const QString path = url.toLocalFile();
    // Written beside the target and renamed over it, so an interrupted export never leaves half a file.
    QSaveFile file(path);
    const QByteArray bytes = QJsonDocument(exported).toJson(QJsonDocument::Indented);
    // The order matters: commit() is reached only when every byte was accepted, and without it
    // QSaveFile throws the temporary file away and the existing target stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        return Error{SensorFileWriteError,
                     QStringLiteral("Could not write %1: %2.").arg(path, file.errorString()).toStdString()};
    }
    return {};
}

// Cancelling first raises the generation, and the delayed step keeps the raised number. If that
// was 5 and a cancel or a new search makes it 6 within the delay, the old step finds 5 against 6
// and does nothing, so the SSH search is neither started after a cancel nor started twice.
void PallexSensors::searchForSensors() {
    cancelSearchForSensors();
    startDiscoveryFor(kDiscoveryHttp);
    dispatchMainAfter(kSshBrowserDelaySeconds,
                      [self = QPointer<PallexSensors>(this), generation = searchGeneration_] {
                          if (self && self->searchGeneration_ == generation)
                              self->startDiscoveryFor(kDiscoverySsh);
                      });
}

void PallexSensors::cancelSearchForSensors() {
    ++searchGeneration_;
    cancelDiscoveryFor(kDiscoveryHttp);
    cancelDiscoveryFor(kDiscoverySsh);
}

void PallexSensors::startDiscoveryFor(int kind) {
    ServiceBrowser* browser = kind == kDiscoveryHttp  ? httpBrowser_.get()
                              : kind == kDiscoverySsh ? sshBrowser_.get()
                                                      : nullptr;
    // An unknown kind, or a registry built without this browser, simply means no search of that
    // kind.
    if (browser == nullptr) return;
    browser->stop();
    const QString type = kind == kDiscoveryHttp ? QStringLiteral("_http._tcp") : QStringLiteral("_ssh._tcp.");
    ServiceBrowser::Handlers handlers{
        [this, kind](const ResolvedService& service) { serviceResolved(kind, service); },
        [this, kind](const QString& name) { serviceRemoved(kind, name); },
    };
    browser->startBrowsing(type, QStringLiteral("local."), kResolveTimeoutSeconds, std::move(handlers));
}

void PallexSensors::cancelDiscoveryFor(int kind) {
    ServiceBrowser* browser = kind == kDiscoveryHttp  ? httpBrowser_.get()
                              : kind == kDiscoverySsh ? sshBrowser_.get()
                                                      : nullptr;
    if (browser != nullptr) browser->stop();
}

// Sorts a resolved service into one of two lists: devices on a direct link address go to
// wlanpiSensors_, which is never persisted, and the rest join sensors_ as local records. Per host,
// a set of service keys remembers which services found it, and serviceRemoved() relies on those
// sets to decide when a record goes.
void PallexSensors::serviceResolved(int kind, const ResolvedService& service) {
    QString model = QString::fromUtf8(service.txt.value(QStringLiteral("model")));
    // Falling back to the name lets one comparison below cover both a missing model and one that
    // merely repeats the name: "printer" without a model is dropped, while "abc" with model "X1"
    // is kept.
    if (model.isEmpty()) model = service.name;
    const QString id = QString::fromUtf8(service.txt.value(QStringLiteral("id")));
    // A service that names no model of its own is some other machine's web or SSH server.
    if (id != QLatin1String(kSensorTypeWlanpi) && model == service.name) return;

    QString host = service.hostName.isEmpty() ? service.name : service.hostName;
    // Resolved host names may be fully qualified with a final dot; "pi.local." and "pi.local" must
    // give the same key, as the host serves as address and as map key.
    if (host.endsWith(QLatin1Char('.'))) host.chop(1);

    // The first IPv4 address wins and IPv6 is only a fallback. The result serves just the direct
    // link test; records store the host name, so a service without addresses is still listed as a
    // local sensor.
    QString address;
    for (const QHostAddress& candidate : service.addresses) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate.toString();
            break;
        }
    }
    if (address.isEmpty()) {
        for (const QHostAddress& candidate : service.addresses) {
            if (candidate.protocol() == QAbstractSocket::IPv6Protocol && !candidate.toString().isEmpty()) {
                address = candidate.toString();
                break;
            }
        }
    }

    const QString serviceKey = discoveredServiceKey(kind, service.name);
    if (isDirectWlanpiAddress(address)) {
        QVariantMap record;
        {
            const std::lock_guard lock(mutex_);
            const bool known =
                std::any_of(wlanpiSensors_.cbegin(), wlanpiSensors_.cend(),
                            [&](const QVariantMap& s) { return text(s, SensorKey::Uuid) == host; });
            if (known) {
                // The same device found by the other browser: only its key is added, with no
                // second record or signal.
                wlanpiServices_[host].insert(serviceKey);
                return;
            }
            record = QVariantMap{
                {key(SensorKey::Type), key(kSensorTypeWlanpi)},
                {key(SensorKey::Name),
                 model == QLatin1String(kSensorTypeWlanpi) ? QStringLiteral("WLAN Pi") : model},
                {key(SensorKey::Address), host},
                {key(SensorKey::Uuid), host},
            };
            wlanpiSensors_.append(record);
        }
        // Entered before the signal, because slots run inside notify() on the main thread and
        // could already look at the registry.
        wlanpiServices_[host] = QSet<QString>{serviceKey};
        notify([this, record] { emit sensorAddedNotification(record); });
        return;
    }

    qsizetype end = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto hasHost = [&](const QVariantMap& s) { return text(s, SensorKey::Address) == host; };
        // Only discovered records count here: a sensor the user entered with the same address does
        // not keep the discovered one out.
        if (std::any_of(sensors_.cbegin(), sensors_.cend(),
                        [&](const QVariantMap& s) { return isLocal(s) && hasHost(s); })) {
            localServices_[host].insert(serviceKey);
            return;
        }
        // The attached WLAN Pi seen over the network too: its record stays the attached one's.
        if (std::any_of(wlanpiSensors_.cbegin(), wlanpiSensors_.cend(), hasHost)) return;
        end = sensors_.size();
    }
    localServices_[host] = QSet<QString>{serviceKey};
    addSensorWithType(key(kSensorTypeGeneric), model, host, kDefaultSensorPort, true, end);
}

// The browser reports only a name, not a host, so both maps are searched for the key. A host found
// as "0/pi" and "1/pi" keeps its record when "0/pi" goes and loses it when "1/pi" follows.
void PallexSensors::serviceRemoved(int kind, const QString& name) {
    const QString serviceKey = discoveredServiceKey(kind, name);
    // The addresses whose last service this was; a record lives while any service that found it is there.
    const auto lastGone = [&](QMap<QString, QSet<QString>>& services) {
        QStringList hosts;
        for (auto at = services.begin(); at != services.end();) {
            // remove() is true only if the key was in the set, so a host goes only when this very
            // service was its last. erase() returns the next position, which is why only the other
            // branch advances.
            if (at->remove(serviceKey) && at->isEmpty()) {
                hosts << at.key();
                at = services.erase(at);
            } else {
                ++at;
            }
        }
        return hosts;
    };
    for (const QString& host : lastGone(wlanpiServices_)) {
        std::optional<QVariantMap> wlanpi;
        {
            const std::lock_guard lock(mutex_);
            for (qsizetype i = 0; i < wlanpiSensors_.size(); ++i) {
                if (text(wlanpiSensors_[i], SensorKey::Address) == host) {
                    wlanpi = wlanpiSensors_.takeAt(i);
                    break;
                }
            }
        }
        if (wlanpi) notify([this, record = *wlanpi] { emit sensorRemovedNotification(record); });
    }
    for (const QString& host : lastGone(localServices_)) {
        std::optional<QVariantMap> local;
        {
            const std::lock_guard lock(mutex_);
            for (const QVariantMap& sensor : sensors_) {
                if (isLocal(sensor) && text(sensor, SensorKey::Address) == host) {
                    local = sensor;
                    break;
                }
            }
        }
        // The record was copied under the lock and is removed after its release, because
        // removeSensor() takes mutex_ itself. That call also sends the signal.
        if (local) removeSensor(*local);
    }
}

}  // namespace pallex
