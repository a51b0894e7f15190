// The rules a merged capture's sources must follow, for the multi-sensor panel and the command line alike:
// one sensor interface is captured by one source only, whether the sensor is named once or under two names
// for the same address. Any thread but the main one (host names are resolved).
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QVariantList>

namespace pallex {

class MultiSensorConfiguration {
    Q_DECLARE_TR_FUNCTIONS(MultiSensorConfiguration)

public:
    // sources: entries with the sensor record under "sensor" and the interface name (empty: automatic) under
    // "interface". The problem with them, or an empty text when they may be captured together.
    static QString problemWith(const QVariantList& sources);
};

}  // namespace pallex
