// Sends a capture file to the Arista Packets service by running curl, and reports the service's answer.
// Threads: created, started and destroyed on the main thread; curl runs and is waited for on the uploader's
// own thread ("PacketsUpload"); the delegate is called on the main thread.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/SpawnedProcess.h"
#include "sharing/PallexUploader.h"

namespace pallex {

class AristaPacketsUploader final : public PallexUploader {
    Q_OBJECT

public:
    static constexpr char kCurlPath[] = "/usr/bin/curl";
    // curl gives up when the connection (TLS included) is not up after this long, or when the transfer moves
    // less than one byte a second for kLowSpeedTimeSeconds: a service that never answers is a failure.
    static constexpr int kConnectTimeoutSeconds = 30;
    static constexpr int kLowSpeedTimeSeconds = 60;

    static std::unique_ptr<AristaPacketsUploader> initWithFile(const QString& pathToFile);
    // Runs the curl at curlPath instead of the system's (tests).
    static std::unique_ptr<AristaPacketsUploader> initWithFile(const QString& pathToFile,
                                                               const QString& curlPath);
    // Stops a curl that is still running (nothing is reported then) and waits for the uploader's thread.
    ~AristaPacketsUploader() override;

    // Reads AristaPacketsServiceURL, AristaPacketsEmail and AristaPacketsAPIKey and starts curlUpload on the
    // uploader's thread.
    void upload() override;

    const QString& pathToFile() const override { return pathToFile_; }
    const QString& curlPath() const { return curlPath_; }
    // Before upload(): other limits than the constants above (tests shorten them).
    void setTimeLimits(int connectTimeoutSeconds, int lowSpeedTimeSeconds) {
        connectTimeoutSeconds_ = connectTimeoutSeconds;
        lowSpeedTimeSeconds_ = lowSpeedTimeSeconds;
    }

private:
    struct Request {
        QString endpoint;
        QString email;
        QString apiKey;
    };

    struct CurlRun {
        QByteArray output;  // standard output: the service's answer
        QByteArray errors;  // standard error: curl's own message
        ProcessTermination end;
    };

    AristaPacketsUploader(QString pathToFile, QString curlPath);
    // Uploader's thread: runs curl to its end and posts the outcome.
    void curlUpload(const Request& request);
    // Uploader's thread: what curl wrote and how it ended, or why curl could not run. The credentials reach
    // curl as a config on its standard input, never on its command line (which every local user can read).
    Result<CurlRun> runCurl(const QStringList& arguments, const QByteArray& config);

    QString pathToFile_;
    QString curlPath_;
    int connectTimeoutSeconds_ = kConnectTimeoutSeconds;  // main thread before upload(), then read-only
    int lowSpeedTimeSeconds_ = kLowSpeedTimeSeconds;

    // Between the main thread (destructor) and the uploader's thread (runCurl).
    std::mutex childMutex_;
    SpawnedProcess* child_ = nullptr;  // a running curl, not yet reaped
    bool cancelled_ = false;           // the uploader is going: start no curl

    std::optional<NamedThread> thread_;
};

}  // namespace pallex
