// The subcommands of pallex-cli. Each runs on the main thread and returns the process's exit status.
#pragma once

#include <QStringList>

namespace pallex::cli {

int runCapture(const QStringList& arguments);
int runPrefs(const QStringList& arguments);
int runSensors(const QStringList& arguments);

}  // namespace pallex::cli
