// How pallex-cli names sensor captures: a sensor of the registry by name (or address), a channel as a number
// (1–14: 2.4 GHz, 32 and up: 5 GHz) or as a frequency in MHz (any band, 6 GHz included), a width in MHz, and
// the merged capture's sources as NAME[:IF]@CH/WIDTH. Main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "platform/Result.h"
#include "sensors/SingleSensorCaptureSource.h"

namespace pallex {
class PallexSensors;
}

namespace pallex::cli {

// The registry's sensor with this name (the user's list first, then directly attached WLAN Pis), else the one
// with this address.
Result<QVariantMap> findSensor(const PallexSensors& registry, const QString& nameOrAddress);

// The sensor as this run logs in to it: with --user, its address names that account ("user@host", replacing
// any account it named), so that the SSH agent's and the user's own keys are offered for it, not only the
// password.
QVariantMap sensorLoggingInAs(QVariantMap sensor, const QString& user);

// Options for --channel and --width (empty: 20 MHz) on a sensor's interface.
Result<SensorCaptureOptions> sensorCaptureOptions(const QString& channel, const QString& width,
                                                  const QString& interfaceName);

// One source entry of a merged capture from "NAME[:IF]@CH/WIDTH" (the /WIDTH may be left out: 20 MHz).
Result<QVariantMap> multiSourceEntry(const PallexSensors& registry, const QString& source);

}  // namespace pallex::cli
