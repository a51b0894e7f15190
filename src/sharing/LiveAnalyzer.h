// Finding the live analyser (Wireshark) through its XDG desktop entry, and the parser of a desktop entry's
// Exec value that this needs. Reads the environment and the file system only; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pallex {

// The only analyser a live capture can stream into: its desktop file ID.
inline constexpr char kLiveAnalyzerDesktopId[] = "org.wireshark.Wireshark";

struct LiveAnalyzerCommand {
    QString program;        // absolute path of the entry's executable
    QStringList arguments;  // exactly "-S", "-k", "-i", "-": update live, start at once, read standard input
};

// The entry desktopId + ".desktop" in the applications folders of $XDG_DATA_HOME, then of each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share); the first one found decides, as for any desktop ID.
// Nothing when desktopId is not kLiveAnalyzerDesktopId, or the entry is missing, hidden, not an application,
// has a TryExec that is not installed, or an Exec that is malformed or names no executable (a bare name is
// looked up in PATH). The entry's own arguments and field codes are replaced by ours.
std::optional<LiveAnalyzerCommand> findLiveAnalyzer(const QString& desktopId);

// The applications folders searched, in order of precedence.
QStringList desktopApplicationDirectories();

// Splits an Exec value, written as in the file, into the program and its arguments: first the escapes of a
// string value (\s \n \t \r \\), then the Exec quoting (arguments separated by spaces; a quoted argument
// escapes " ` $ and \ with a backslash). Field codes expand to nothing (we pass no files, and our launch
// replaces the arguments anyway); an argument made of field codes alone disappears; "%%" is a percent sign.
// Nothing for an empty command, an unterminated quote, an unknown field code, or a program name with "=".
std::optional<QStringList> parseDesktopExec(const QString& value);

}  // namespace pallex
