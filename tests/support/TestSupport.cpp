/*
 * Gives tests a blocking way to run outside programs, plus fixture paths and input files. Start
 * failure, timeout and crash all come back in the ToolResult, with exitCode -1, instead of failing
 * the test.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

namespace pallex::test {

ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
    return runTool(program, arguments, QProcessEnvironment::systemEnvironment(), timeoutMs);
}

ToolResult runTool(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& environment, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForStarted(timeoutMs)) {
        result.errors = program + " did not start";
        return result;
    }
    // A tool that reads standard input gets end of file at once instead of waiting until the
    // timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed child before the QProcess is destroyed.
        process.waitForFinished();
        result.errors = program + " timed out";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString fixturePath(const QString& relative) {
    return QStringLiteral(PALLEX_FIXTURES_DIR "/") + relative;
}

QString writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    EXPECT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
    return path;
}

}  // namespace pallex::test
