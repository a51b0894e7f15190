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
#include "sharing/PallexUploader.h"

namespace pallex {

class SpawnedProcess;

class AristaPacketsUploader final : public PallexUploader {
    Q_OBJECT

public:
    static constexpr char kCurlPath[] = "/usr/bin/curl";

    static std::unique_ptr<AristaPacketsUploader> initWithFile(const QString& pathToFile);
    // Runs the curl at curlPath instead of the system's (tests).
    static std::unique_ptr<AristaPacketsUploader> initWithFile(const QString& pathToFile,
                                                               const QString& curlPath);
    // Stops a curl that is still running (nothing is reported then) and waits for the uploader's thread.
    ~AristaPacketsUploader() override;

    // Reads AristaPacketsServiceURL, AristaPacketsEmail and AristaPacketsAPIKey and starts curlUpload on the
    // uploader's thread.
    void upload() override;

    const QString& pathToFile() const { return pathToFile_; }
    const QString& curlPath() const { return curlPath_; }

private:
    struct Request {
        QString endpoint;
        QString email;
        QString apiKey;
    };

    AristaPacketsUploader(QString pathToFile, QString curlPath);
    // Uploader's thread: runs curl to its end and posts the outcome.
    void curlUpload(const Request& request);
    // Uploader's thread: curl's standard output, or why curl could not run. The credentials reach curl as a
    // config on its standard input, never on its command line (which every local user can read).
    Result<QByteArray> runCurl(const QStringList& arguments, const QByteArray& config);

    QString pathToFile_;
    QString curlPath_;

    // Between the main thread (destructor) and the uploader's thread (runCurl).
    std::mutex childMutex_;
    SpawnedProcess* child_ = nullptr;  // a running curl, not yet reaped
    bool cancelled_ = false;  // the uploader is going: start no curl

    std::optional<NamedThread> thread_;
};

}  // namespace pallex
