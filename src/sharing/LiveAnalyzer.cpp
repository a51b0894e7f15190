/*
 * Turns a desktop file ID into the command that streams a capture into that program's standard
 * input, or into nullopt when the ID is a different one, is not installed or leads to no
 * executable file.
 */
#include "sharing/LiveAnalyzer.h"

#include <QFileInfo>
#include <QStandardPaths>

#include "platform/Log.h"
#include "platform/Workspace.h"

namespace pallex {

std::optional<LiveAnalyzerCommand> findLiveAnalyzer(Workspace& workspace, const QString& desktopId) {
    if (desktopId != QLatin1String(kLiveAnalyzerDesktopId)) return std::nullopt;
    const std::optional<DesktopApplication> application = workspace.applicationWithIdentifier(desktopId);
    if (!application) return std::nullopt;
    QString program = application->program;
    // A bare name such as wireshark becomes its full path; when PATH has no match the string turns
    // empty, which the test below rejects.
    if (!program.contains(QLatin1Char('/'))) program = QStandardPaths::findExecutable(program);
    const QFileInfo info(program);
    if (program.isEmpty() || !info.isFile() || !info.isExecutable()) {
        logFormat("The live analyser %s cannot be run: %s", qPrintable(desktopId),
                  qPrintable(application->program));
        return std::nullopt;
    }
    return LiveAnalyzerCommand{info.absoluteFilePath(),
                               {QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("-i"), QStringLiteral("-")}};
}

}  // namespace pallex
