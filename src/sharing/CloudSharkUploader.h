// Sends a capture file to a CloudShark appliance in one HTTP PUT, streamed from the file, and reports the
// appliance's answer.
// Threads: main thread only; Qt's HTTP client does the network work and reports on the main thread, and the
// delegate is called there too.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "sharing/PallexUploader.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace pallex {

class CloudSharkUploader final : public PallexUploader {
    Q_OBJECT

public:
    // A transfer that moves no data for this long fails.
    static constexpr int kTimeoutSeconds = 3;

    // Tags and comments empty.
    static std::unique_ptr<CloudSharkUploader> initWithFile(const QString& pathToFile);
    static std::unique_ptr<CloudSharkUploader> initWithFile(const QString& pathToFile, const QString& tags,
                                                            const QString& comments);
    ~CloudSharkUploader() override;

    // Reads CloudSharkApplianceURL and CloudSharkApplianceAPIToken and sends the file as it reads it.
    void upload() override;

    const QString& pathToFile() const override { return pathToFile_; }
    const QString& tags() const { return tags_; }
    const QString& comments() const { return comments_; }

    // The HTTP client's notices (main thread). Each data delivery is judged on its own.
    void didReceiveData(const QByteArray& data);
    // error: the transfer failed with this description; nullopt: it completed (whatever the HTTP status).
    void didCompleteWithError(const std::optional<QString>& error);
    void didSendBodyData(qint64 totalBytesSent, qint64 totalBytesExpectedToSend);

private:
    CloudSharkUploader(QString pathToFile, QString tags, QString comments);
    void taskDidFinish();
    // The dictionary of a failed transfer or a refusal.
    QVariantMap failureUserInfo(const QString& error) const;

    QString pathToFile_;
    QString tags_;
    QString comments_;
    QString apiToken_;  // kept to take it out of error texts: it is part of the URL
    std::unique_ptr<QNetworkAccessManager> session_;
    QPointer<QNetworkReply> task_;  // owned by session_
};

}  // namespace pallex
