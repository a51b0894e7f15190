// Helpers of the Workspace tests: a harmless stand-in program that records how it was started, and
// environment variables set for the length of one test. Test main thread.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <optional>
#include <string>

namespace pallex::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const QString& value) {
        if (!saved_.contains(name)) {
            saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        }
        qputenv(name, value.toUtf8());
    }

private:
    std::map<std::string, std::optional<QByteArray>> saved_;
};

// A shell script, in a folder whose name has a space, that writes its working directory and its arguments
// (one a line) to a file beside it and exits.
class StandIn {
public:
    StandIn() {
        QDir(dir_.path()).mkpath(QStringLiteral("my programs"));
        QFile script(program());
        if (script.open(QIODevice::WriteOnly)) {
            script.write(
                "#!/bin/sh\n"
                "out=\"$(dirname \"$0\")/started\"\n"
                "{ pwd; printf '%s\\n' \"$@\"; } >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    QString program() const { return dir_.filePath(QStringLiteral("my programs/stand in.sh")); }
    // A folder for the test's own files.
    QString scratch(const QString& name) const { return dir_.filePath(name); }

    // The working directory and then the arguments of the stand-in's start, once it has run (nullopt when it
    // did not run within timeoutMs). Forgets it, ready for the next start.
    std::optional<QStringList> waitForStart(int timeoutMs = 5000) {
        const QString record = dir_.filePath(QStringLiteral("my programs/started"));
        if (!QTest::qWaitFor([&] { return QFile::exists(record); }, timeoutMs)) return std::nullopt;
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        file.remove();
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        return lines;
    }

private:
    QTemporaryDir dir_;
};

}  // namespace pallex::test
