// The subcommands of pallex-cli. Each runs on the main thread and returns the process's exit status.
#pragma once

#include <QStringList>

namespace pallex::cli {

// The usage of every command, as --help prints it.
const char* usageText();

int runCapture(const QStringList& arguments);
int runDevices(const QStringList& arguments);
int runPrefs(const QStringList& arguments);
int runSensors(const QStringList& arguments);
int runWiFi(const QStringList& arguments);

}  // namespace pallex::cli
