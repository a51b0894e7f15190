// The check of a merged capture's sources. Runs on the caller's thread (it resolves names).
#include "sensors/MultiSensorConfiguration.h"

#include <QHash>
#include <QStringList>
#include <QVariantMap>
#include <chrono>

#include "sensors/PallexSensors.h"
#include "sensors/korvid/KorvidHostResolver.h"

namespace pallex {
namespace {

const QString kSensor = QStringLiteral("sensor");
const QString kInterface = QStringLiteral("interface");
// Resolving one name may wait this long; a check of a few rows stays well within a user's patience.
constexpr std::chrono::seconds kResolveTimeout{5};

QString sensorName(const QVariantMap& entry) {
    return entry.value(kSensor).toMap().value(QString::fromLatin1(SensorKey::Name)).toString();
}

// The stored "port" as text; empty when absent.
QString storedPort(const QVariantMap& sensor) {
    const QVariant port = sensor.value(QString::fromLatin1(SensorKey::Port));
    return port.isValid() ? port.toString() : QString();
}

}  // namespace

QString MultiSensorConfiguration::problemWith(const QVariantList& sources) {
    QHash<QString, QStringList> resolved;  // host → its addresses, each host resolved once per check
    const auto addressesOf = [&resolved](const QVariantMap& sensor) -> const QStringList& {
        QString host = sensor.value(QString::fromLatin1(SensorKey::Address)).toString();
        host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);  // "user@host" connects to host
        auto found = resolved.find(host);
        if (found == resolved.end()) {
            QStringList texts;
            if (const auto addresses =
                    KorvidHostResolver::resolve(host, kDefaultSensorPort, kResolveTimeout)) {
                for (const KorvidHostResolver::Address& address : *addresses) {
                    if (!texts.contains(address.text)) texts.append(address.text);
                }
            }
            found = resolved.insert(host, texts);
        }
        return *found;
    };
    for (qsizetype i = 0; i < sources.size(); ++i) {
        const QVariantMap a = sources[i].toMap();
        const QVariantMap sensorA = a.value(kSensor).toMap();
        const QString interfaceA = a.value(kInterface).toString();
        for (qsizetype j = 0; j < sources.size(); ++j) {
            if (i == j) continue;
            const QVariantMap b = sources[j].toMap();
            const QVariantMap sensorB = b.value(kSensor).toMap();
            const bool sameInterface = interfaceA == b.value(kInterface).toString();
            if (sensorA == sensorB) {
                if (!sameInterface) continue;
                if (!interfaceA.isEmpty()) {
                    return tr("Duplicate sensor (%1) and interface name (%2).")
                        .arg(sensorName(a), interfaceA);
                }
                return tr("Only one interface can be set to \"Automatic\" when using the same sensor (%1).")
                    .arg(sensorName(a));
            }
            const bool portA = sensorA.contains(QString::fromLatin1(SensorKey::Port));
            if (portA != sensorB.contains(QString::fromLatin1(SensorKey::Port)) ||
                storedPort(sensorA) != storedPort(sensorB))
                continue;
            // Different interfaces on one machine are fine, so the names need no resolving then.
            if (!sameInterface) continue;
            const QStringList& addressesB = addressesOf(sensorB);
            for (const QString& address : addressesOf(sensorA)) {
                if (addressesB.contains(address)) {
                    return tr("%1 and %2 have the same sensor address (%3).")
                        .arg(sensorName(a), sensorName(b), address);
                }
            }
        }
    }
    return {};
}

}  // namespace pallex
