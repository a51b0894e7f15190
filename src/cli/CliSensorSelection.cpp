/*
 * Turns what the user typed into the maps and options a capture is started from.
 * multiSourceEntry() takes a source apart and passes the pieces to findSensor() and
 * sensorCaptureOptions(), so merged captures follow the same rules as single ones. Sensors are
 * handed out as copies, and changing one here leaves the registry as it was. Bad input comes back
 * as an EINVAL error with a message for the user.
 */
#include "cli/CliSensorSelection.h"

#include <cerrno>

#include "sensors/PallexSensors.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex::cli {

namespace {

Error invalid(const QString& message) {
    return Error{EINVAL, message.toStdString()};
}

}  // namespace

Result<QVariantMap> findSensor(const PallexSensors& registry, const QString& nameOrAddress) {
    QList<QVariantMap> all = registry.sensors();
    all.append(registry.wlanpiSensors());
    // Two passes, so that a name match anywhere in the lists wins over an address match nearer the
    // front. Both compare exactly, case included, and the first of several equal names is taken.
    for (const QVariantMap& sensor : all) {
        if (sensor.value(SensorKey::Name).toString() == nameOrAddress) return sensor;
    }
    for (const QVariantMap& sensor : all) {
        if (sensor.value(SensorKey::Address).toString() == nameOrAddress) return sensor;
    }
    return invalid(QStringLiteral("No sensor named %1 (see pallex-cli sensors list).").arg(nameOrAddress));
}

QVariantMap sensorLoggingInAs(QVariantMap sensor, const QString& user) {
    if (user.isEmpty()) return sensor;
    // Without an "@", lastIndexOf() gives -1 and mid(0) keeps the whole address. With user
    // "admin", both "probe" and "pi@probe" become "admin@probe".
    const QString address = sensor.value(SensorKey::Address).toString();
    sensor.insert(SensorKey::Address,
                  user + QLatin1Char('@') + address.mid(address.lastIndexOf(QLatin1Char('@')) + 1));
    return sensor;
}

Result<SensorCaptureOptions> sensorCaptureOptions(const QString& channel, const QString& width,
                                                  const QString& interfaceName) {
    bool ok = false;
    const int number = channel.trimmed().toInt(&ok);
    if (!ok || number <= 0) return invalid(QStringLiteral("%1 is not a channel number or frequency").arg(channel));
    int frequency = number;
    // Numbers from 2400 up are taken as MHz, smaller ones as channels: 36 is counted from 5000 and
    // means 5180 MHz. 6 GHz channel numbers overlap those of the other bands, so they cannot be
    // told apart here and must be given as a frequency.
    if (number < 2400) {
        if (number <= 14) {
            frequency = channels::channelToFrequency(number, 2407);
        } else if (number >= 32 && number <= 177) {
            frequency = channels::channelToFrequency(number, 5000);
        } else {
            return invalid(QStringLiteral("%1 is not a 2.4 or 5 GHz channel; give a 6 GHz channel by its frequency "
                                          "(e.g. 5955)")
                               .arg(channel));
        }
    }
    double band = 0;
    // The channel is worked out again from the frequency, so "36" and "5180" end in the same
    // options, and a frequency outside the bands is caught as channel 0.
    const int channelNumber = channels::frequencyToChannel(frequency, &band);
    if (channelNumber == 0) return invalid(QStringLiteral("%1 MHz is in no Wi-Fi band").arg(frequency));
    // Only the first word counts, so "80" and "80 MHz" ask for the same width.
    const QString wanted = width.isEmpty() ? QStringLiteral("20") : width.trimmed().section(QLatin1Char(' '), 0, 0);
    QString label;
    QStringList offered;
    for (const std::string_view candidate : channels::widthsForFrequency(frequency)) {
        const QString text = QString::fromUtf8(candidate.data(), static_cast<qsizetype>(candidate.size()));
        offered << text.section(QLatin1Char(' '), 0, 0);
        // The first label whose leading number matches is kept in full, because the options carry
        // the label and not the bare number.
        if (label.isEmpty() && text.section(QLatin1Char(' '), 0, 0) == wanted) label = text;
    }
    if (label.isEmpty()) {
        offered.removeDuplicates();
        return invalid(QStringLiteral("channel %1 cannot be %2 MHz wide (it can be %3 MHz)")
                           .arg(channelNumber)
                           .arg(wanted, offered.join(QStringLiteral(", "))));
    }
    SensorCaptureOptions options;
    options.interfaceName = interfaceName;
    options.band = band == 6.0 ? QStringLiteral("6 GHz") : QStringLiteral("2.4 / 5 GHz");
    options.channelNumber = QString::number(channelNumber);
    options.channelWidth = label;
    options.frequency = frequency;
    return options;
}

Result<QVariantMap> multiSourceEntry(const PallexSensors& registry, const QString& source) {
    const qsizetype at = source.lastIndexOf(QLatin1Char('@'));
    // Refuses a missing "@" as well as an empty name before it. Splitting at the last "@" lets the
    // sensor be given by an address with an account: "pi@probe@36/80" gives "pi@probe" and
    // "36/80".
    if (at <= 0) return invalid(QStringLiteral("--sensors takes NAME[:IF]@CH[/WIDTH], not %1").arg(source));
    QString name = source.left(at);
    QString interfaceName;
    if (const qsizetype colon = name.lastIndexOf(QLatin1Char(':')); colon > 0) {
        interfaceName = name.mid(colon + 1);
        name = name.left(colon);
    }
    const QString channelPart = source.mid(at + 1);
    const Result<QVariantMap> sensor = findSensor(registry, name);
    if (!sensor) return sensor.error();
    // Without a slash the second section is empty, which selects the default width.
    const Result<SensorCaptureOptions> options =
        sensorCaptureOptions(channelPart.section(QLatin1Char('/'), 0, 0), channelPart.section(QLatin1Char('/'), 1),
                             interfaceName);
    if (!options) return invalid(QStringLiteral("%1: %2").arg(source, QString::fromStdString(options.error().message)));
    return QVariantMap{{QStringLiteral("sensor"), *sensor},
                       {QStringLiteral("interface"), interfaceName},
                       {QStringLiteral("band"), options->band},
                       {QStringLiteral("channelNumber"), options->channelNumber},
                       {QStringLiteral("channelFrequency"), QString::number(options->frequency)},
                       {QStringLiteral("channelWidth"), options->channelWidth}};
}

}  // namespace pallex::cli
