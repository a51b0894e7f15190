// Helpers shared by the tests: fixture paths and running peer tools (tshark, capinfos) on the files we write.
// Test main thread only.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <string>

namespace pallex::test {

struct ToolResult {
    int exitCode = -1;
    QString output;  // standard output
    QString errors;  // standard error
};

// Runs a program to completion (at most timeoutMs) and collects its output.
ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs = 60000);
// The same in the given environment instead of this process's.
ToolResult runTool(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& environment, int timeoutMs = 60000);

// Absolute path of a file under tests/fixtures.
QString fixturePath(const QString& relative);

// Writes bytes to the file at path (replacing it) and returns path; a failure fails the running test.
QString writeFile(const QString& path, const QByteArray& bytes);

}  // namespace pallex::test
