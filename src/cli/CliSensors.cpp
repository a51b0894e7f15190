// `pallex-cli sensors`: lists and edits the application's sensor registry (the same "Korvids" preference),
// imports and exports sensor files, and searches the local network for sensors. Main thread.
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <cstdio>

#include "cli/CliCommands.h"
#include "sensors/PallexSensors.h"

namespace pallex::cli {
namespace {

constexpr const char* kSensorsUsage =
    "usage: pallex-cli sensors list | discover [--timeout S] | add NAME ADDRESS [PORT] | remove NAME |\n"
    "       import FILE | export FILE\n";
// Long enough for the SSH search, which starts 1.5 s after the HTTP one, to resolve what it finds.
constexpr double kDefaultDiscoverySeconds = 5.0;
constexpr double kMaxDiscoverySeconds = 3600.0;

std::optional<qsizetype> indexOfUserSensor(const PallexSensors& registry, const QString& name) {
    const QList<QVariantMap> sensors = registry.sensors();
    for (qsizetype i = 0; i < sensors.size(); ++i) {
        const QVariantMap& sensor = sensors[i];
        if (!sensor.value(SensorKey::Local).toBool() && sensor.value(SensorKey::Name).toString() == name)
            return i;
    }
    return std::nullopt;
}

// One line: name, address, port, and how the sensor came to be known when not by the user.
void print(const QVariantMap& sensor) {
    const std::optional<int> port = sensorPortFromValue(sensor.value(SensorKey::Port));
    const char* mark = sensor.value(SensorKey::Type).toString() == QLatin1String(kSensorTypeWlanpi)
                           ? "\t(attached)"
                       : sensor.value(SensorKey::Local).toBool() ? "\t(discovered)"
                                                                 : "";
    std::printf("%s\t%s\t%d%s\n", qPrintable(sensor.value(SensorKey::Name).toString()),
                qPrintable(sensor.value(SensorKey::Address).toString()), port.value_or(kDefaultSensorPort),
                mark);
}

int list(const PallexSensors& registry) {
    for (const QVariantMap& sensor : registry.sensors()) print(sensor);
    for (const QVariantMap& sensor : registry.wlanpiSensors()) print(sensor);
    return 0;
}

// Searches for the given time, then prints what was found (user sensors are not repeated).
int discover(PallexSensors& registry, const QStringList& arguments) {
    double seconds = kDefaultDiscoverySeconds;
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--timeout")) {
        bool ok = false;
        seconds = arguments[2].toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDiscoverySeconds) {
            std::fprintf(stderr, "--timeout takes seconds, more than 0 and at most %g, not %s\n",
                         kMaxDiscoverySeconds, qPrintable(arguments[2]));
            return 2;
        }
    } else if (arguments.size() != 1) {
        std::fputs(kSensorsUsage, stderr);
        return 2;
    }
    registry.searchForSensors();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    registry.cancelSearchForSensors();
    int found = 0;
    for (const QVariantMap& sensor : registry.sensors()) {
        if (!sensor.value(SensorKey::Local).toBool()) continue;
        print(sensor);
        ++found;
    }
    for (const QVariantMap& sensor : registry.wlanpiSensors()) {
        print(sensor);
        ++found;
    }
    // Finding none is an answer, not a failure.
    if (found == 0) std::fputs("No sensors found.\n", stderr);
    return 0;
}

int add(PallexSensors& registry, const QStringList& arguments) {
    const QString name = arguments.value(1).trimmed();
    const QString address = arguments.value(2).trimmed();
    if (name.isEmpty() || address.isEmpty()) {
        std::fputs("A sensor needs a name and an address.\n", stderr);
        return 2;
    }
    std::optional<int> port;
    if (arguments.size() == 4) {
        port = sensorPortFromValue(arguments[3]);
        if (!port) {
            std::fprintf(stderr, "Not a valid port for %s: %s\n", qPrintable(name), qPrintable(arguments[3]));
            return 2;
        }
    }
    // Names are how this command finds a sensor again, so they stay unique here.
    if (indexOfUserSensor(registry, name)) {
        std::fprintf(stderr, "A sensor named %s already exists.\n", qPrintable(name));
        return 1;
    }
    registry.addSensorWithName(name, address, port, registry.indexForNewUserSensor());
    return 0;
}

int remove(PallexSensors& registry, const QString& name) {
    const std::optional<qsizetype> index = indexOfUserSensor(registry, name);
    if (!index) {
        std::fprintf(stderr, "No sensor named %s.\n", qPrintable(name));
        return 1;
    }
    registry.removeSensor(*registry.sensorAtIndex(*index));
    return 0;
}

}  // namespace

int runSensors(const QStringList& arguments) {
    PallexSensors& registry = PallexSensors::sharedInstance();
    const QString verb = arguments.value(0);
    if (verb == QLatin1String("list") && arguments.size() == 1) return list(registry);
    if (verb == QLatin1String("discover")) return discover(registry, arguments);
    if (verb == QLatin1String("add") && (arguments.size() == 3 || arguments.size() == 4)) {
        return add(registry, arguments);
    }
    if (verb == QLatin1String("remove") && arguments.size() == 2) return remove(registry, arguments[1]);
    if (verb == QLatin1String("import") && arguments.size() == 2) {
        const Result<SensorImportSummary> imported =
            registry.importFromURL(QUrl::fromLocalFile(arguments[1]));
        if (!imported) {
            std::fprintf(stderr, "%s\n", imported.error().message.c_str());
            return 1;
        }
        std::printf("%d added, %d updated, %d skipped\n", imported->added, imported->updated,
                    imported->skipped);
        return 0;
    }
    if (verb == QLatin1String("export") && arguments.size() == 2) {
        const Result<void> exported = registry.exportToURL(QUrl::fromLocalFile(arguments[1]));
        if (!exported) {
            std::fprintf(stderr, "%s\n", exported.error().message.c_str());
            return 1;
        }
        return 0;
    }
    std::fputs(kSensorsUsage, stderr);
    return 2;
}

}  // namespace pallex::cli
