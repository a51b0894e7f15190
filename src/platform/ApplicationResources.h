// Where the program's resource files (the scripts run on sensors) are found: in a build tree, the build's
// own copies; installed, share/pallex beside the program's bin/ folder, wherever the tree was unpacked.
// Thread-safe.
#pragma once

#include <QString>

#include "platform/Result.h"

namespace pallex {

// The path of resource name.type (e.g. "rcap", "sh"), or an error naming the places looked in.
Result<QString> applicationResourcePath(const QString& name, const QString& type);
// Its text (UTF-8).
Result<QString> applicationResourceText(const QString& name, const QString& type);

}  // namespace pallex
