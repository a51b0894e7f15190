// Finding the live analyser (Wireshark) through the workspace's desktop applications. Any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pallex {

class Workspace;

// The only analyser a live capture can stream into: its desktop file ID.
inline constexpr char kLiveAnalyzerDesktopId[] = "org.wireshark.Wireshark";

struct LiveAnalyzerCommand {
    QString program;        // absolute path of the entry's executable
    QStringList arguments;  // exactly "-S", "-k", "-i", "-": update live, start at once, read standard input
};

// The installed application desktopId, when it is kLiveAnalyzerDesktopId and its program can be run (a bare
// name is looked up in PATH). The entry's own arguments and field codes are replaced by ours.
std::optional<LiveAnalyzerCommand> findLiveAnalyzer(Workspace& workspace, const QString& desktopId);

}  // namespace pallex
