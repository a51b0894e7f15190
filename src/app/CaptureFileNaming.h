// Names and places of capture files: the capture prefix, the private temporary directory, the numbered files
// of a multiple-file capture, and byte counts as people read them. Pure functions apart from creating the
// temporary directory; any thread.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>

#include "platform/Result.h"

namespace pallex {

// "pallex_2024-03-05_02.07.09.PM": 12-hour clock with the locale's AM/PM marker.
QString captureFilePrefixForTime(const QDateTime& time, const QLocale& locale = QLocale::system());

// The private per-user directory for capture files in progress ($XDG_CACHE_HOME/pallex/captures, mode 0700),
// created when missing. Refuses a directory that is not ours or is open to others.
Result<QString> captureTemporaryDirectory();

// "<prefix>.001.pcapng" for number 1 and extension ".pcapng": numbered files carry their format's extension.
QString numberedCaptureFileName(const QString& prefix, std::int64_t number, const QString& extension);

// Decimal units, as file sizes are shown: "512 bytes", "12 KB", "2.1 MB", "1.25 GB".
QString formatByteCount(std::uint64_t bytes);

}  // namespace pallex
