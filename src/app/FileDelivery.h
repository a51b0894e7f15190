// Moving closed capture files into place without ever leaving a partial file under a final name, and creating
// the folders they go into. Stateless; any thread.
#pragma once

#include <QString>

#include "platform/Result.h"

namespace pallex {

class FileDelivery {
public:
    enum class Existing {
        Replace,   // the user confirmed replacing the file (the save panel)
        KeepBoth,  // an existing file is never replaced: "name-2.ext", "name-3.ext", … instead
    };

    // Moves source to destination, by rename when both are on one file system, else by a copy to a hidden
    // temporary name in the destination folder that is synced and then renamed into place. Returns the path
    // the file now has. On failure nothing is left at the destination and the source is untouched.
    static Result<QString> moveFile(const QString& source, const QString& destination, Existing existing);

    // Creates parent/name (mode 0700), or parent/name-2, name-3, … when it exists: a folder no one else made.
    // The parent must exist.
    static Result<QString> createUniqueFolder(const QString& parent, const QString& name);

    // "name-2.ext" for number 2; the name itself for number 1.
    static QString numberedVariant(const QString& path, int number);
};

}  // namespace pallex
