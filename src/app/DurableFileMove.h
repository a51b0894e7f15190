// Moving a capture file to where the user wants it without ever leaving only a truncated copy behind, even
// across file systems. Any thread; it blocks while it copies.
#pragma once

#include <QString>

#include "platform/Result.h"

namespace pallex {

// Moves source to destination, replacing destination. Within a file system this is one rename(). Across file
// systems the file is copied to a temporary name beside destination, flushed to disk, renamed into place, and
// only then is source removed. On failure the partial copy is removed, source is left as it was, and the
// error's message says what failed and where the complete file is.
Result<void> moveFileDurably(const QString& source, const QString& destination);

}  // namespace pallex
