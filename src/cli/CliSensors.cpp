// `pallex-cli sensors`: lists and edits the application's sensor registry (the same "Korvids" preference),
// imports and exports sensor files. Main thread.
#include <QUrl>
#include <cstdio>

#include "cli/CliCommands.h"
#include "sensors/PallexSensors.h"

namespace pallex::cli {
namespace {

constexpr const char* kSensorsUsage =
    "usage: pallex-cli sensors list | add NAME ADDRESS [PORT] | remove NAME | import FILE | export FILE\n";

std::optional<qsizetype> indexOfUserSensor(const PallexSensors& registry, const QString& name) {
    const QList<QVariantMap> sensors = registry.sensors();
    for (qsizetype i = 0; i < sensors.size(); ++i) {
        const QVariantMap& sensor = sensors[i];
        if (!sensor.value(SensorKey::Local).toBool() && sensor.value(SensorKey::Name).toString() == name)
            return i;
    }
    return std::nullopt;
}

int list(const PallexSensors& registry) {
    const auto print = [](const QVariantMap& sensor) {
        const std::optional<int> port = sensorPortFromValue(sensor.value(SensorKey::Port));
        std::printf("%s\t%s\t%d%s\n", qPrintable(sensor.value(SensorKey::Name).toString()),
                    qPrintable(sensor.value(SensorKey::Address).toString()),
                    port.value_or(kDefaultSensorPort),
                    sensor.value(SensorKey::Local).toBool() ? "\t(discovered)" : "");
    };
    for (const QVariantMap& sensor : registry.sensors()) print(sensor);
    for (const QVariantMap& sensor : registry.wlanpiSensors()) print(sensor);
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
