// The registry of remote sensors: the user's list (added by hand or imported, kept under "Korvids"), the
// sensors discovered on the local network (memory only) and the separate list of directly attached WLAN Pis.
// Threads: every operation and the discovery handlers run on the main thread, and the notifications are
// emitted there; the snapshots (sensors, wlanpiSensors, sensorAtIndex) may be taken on any thread.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Result.h"
#include "platform/ServiceBrowser.h"

namespace pallex {

class KorvidClient;
class Preferences;

// The keys of a sensor record; persisted and exported as they stand.
namespace SensorKey {
inline constexpr char Type[] = "type";
inline constexpr char Name[] = "name";
inline constexpr char Address[] = "address";
inline constexpr char Port[] = "port";  // absent means 22
inline constexpr char Favorite[] = "favorite";
inline constexpr char Uuid[] = "uuid";
inline constexpr char Local[] = "local";  // discovered: never persisted, never exported
}  // namespace SensorKey

inline constexpr char kSensorTypeGeneric[] = "generic";
inline constexpr char kSensorTypeWlanpi[] = "wlanpi";
inline constexpr int kDefaultSensorPort = 22;

// Error codes of importFromURL and exportToURL.
enum SensorFileError { SensorFileReadError = 1, SensorFileParseError = 2, SensorFileWriteError = 3 };

// What an import did: sensors added, existing ones updated, entries skipped.
struct SensorImportSummary {
    int added = 0;
    int updated = 0;
    int skipped = 0;
};

// A port number from a record or an import entry (a whole number, or its text, from 1 to 65535), or nullopt.
std::optional<int> sensorPortFromValue(const QVariant& value);

// A connection to the sensor of a record (its "uuid", "name", "address" and "port"), with the 10 s timeout every
// sensor command uses.
std::unique_ptr<KorvidClient> korvidClientForSensor(const QVariantMap& sensor);

class PallexSensors final : public QObject {
    Q_OBJECT

public:
    // The process's registry, on Preferences::standard() and this platform's browsers; loads on creation.
    static PallexSensors& sharedInstance();

    // A registry on the given preferences and browsers (kind 0 browses HTTP, kind 1 SSH); loads at once.
    PallexSensors(Preferences& preferences, std::unique_ptr<ServiceBrowser> httpBrowser,
                  std::unique_ptr<ServiceBrowser> sshBrowser, QObject* parent = nullptr);
    ~PallexSensors() override;
    PallexSensors(const PallexSensors&) = delete;
    PallexSensors& operator=(const PallexSensors&) = delete;

    // Reads "Korvids" once; a missing or malformed value gives an empty list.
    void load();
    // Writes {"Version": 1, "Sensors": the non-local records in order} under "Korvids".
    void persist();

    // A user sensor: type "generic", not local. index is clamped to the list.
    void addSensorWithName(const QString& name, const QString& address, std::optional<int> port,
                           qsizetype index);
    // Stores "port" only when given and not 22; a new UUID unless local (then the name).
    void addSensorWithType(const QString& type, const QString& name, const QString& address,
                           std::optional<int> port, bool local, qsizetype index);
    // Removes the first record equal to sensor; false when there is none.
    bool removeSensor(const QVariantMap& sensor);
    // Moves the record at from into the gap before to (gaps counted before the removal); false when either is
    // out of range (to may equal the count: the end).
    bool moveSensorAtIndex(qsizetype from, qsizetype to);
    std::optional<QVariantMap> sensorAtIndex(qsizetype index) const;
    // False, and nothing changes, when index is out of range.
    bool replaceSensorAtIndex(qsizetype index, const QVariantMap& sensor);

    // Snapshots.
    QList<QVariantMap> sensors() const;
    QList<QVariantMap> wlanpiSensors() const;
    // Where a new user sensor goes: before the first discovered one, else at the end.
    qsizetype indexForNewUserSensor() const;

    // Reads a JSON array of sensor records from a local file: a record whose trimmed name matches a user
    // sensor updates its address (and port when given), others are added ahead of the discovered sensors.
    Result<SensorImportSummary> importFromURL(const QUrl& url);
    Result<SensorImportSummary> importFromData(const QByteArray& json);
    // What an entry of the file needs to be imported (the skipped ones lack it), for the user.
    static QString importedEntryRule();
    // Writes the user sensors, without "uuid" and "local", as pretty-printed JSON, atomically.
    Result<void> exportToURL(const QUrl& url) const;

    // Discovery: HTTP at once, SSH 1.5 s later; cancelling stops both (and a pending SSH start).
    void searchForSensors();
    void cancelSearchForSensors();
    // kind 0 HTTP, 1 SSH; other kinds do nothing.
    void startDiscoveryFor(int kind);
    void cancelDiscoveryFor(int kind);

signals:
    // Main thread. The record added or removed (either list).
    void sensorAddedNotification(const QVariantMap& sensor);
    void sensorRemovedNotification(const QVariantMap& sensor);
    // Main thread. {"new": record, "old": record}.
    void sensorChangedNotification(const QVariantMap& change);
    void sensorSortingChangedNotification();

private:
    // kind is the browser's (0 HTTP, 1 SSH): a service is known by its browser and its name.
    void serviceResolved(int kind, const ResolvedService& service);
    void serviceRemoved(int kind, const QString& name);
    // Emits on the main thread: now when called there, else posted.
    template <typename Fire>
    void notify(Fire fire);

    Preferences& preferences_;
    std::unique_ptr<ServiceBrowser> httpBrowser_;
    std::unique_ptr<ServiceBrowser> sshBrowser_;
    quint64 searchGeneration_ = 0;  // main thread: a delayed SSH start of an older search does nothing
    // Main thread. The services (browser kind and name) behind each discovered record, by the record's
    // address: a record goes when the last of them goes.
    QMap<QString, QSet<QString>> localServices_;
    QMap<QString, QSet<QString>> wlanpiServices_;

    mutable std::mutex mutex_;  // guards the lists, for the snapshots of other threads
    bool loaded_ = false;
    QList<QVariantMap> sensors_;
    QList<QVariantMap> wlanpiSensors_;
};

}  // namespace pallex
