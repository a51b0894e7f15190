// CloudShark upload through QNetworkAccessManager. Main thread: the request is built and sent there, and the
// reply's signals arrive there.
#include "sharing/CloudSharkUploader.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Beyond the unreserved characters, which are never encoded: the rest of the characters allowed in a URL
// query, so that only what a query cannot hold is percent-encoded.
constexpr char kQueryAllowedCharacters[] = "!$&'()*+,;=:@/?";

QString queryEncoded(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(kQueryAllowedCharacters));
}

// The errors QNetworkReply derives from an HTTP status. Such a reply is an answer, judged by its body like
// any other; only a transfer that got no complete answer has failed.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::AuthenticationRequiredError:
        case QNetworkReply::ContentAccessDenied:
        case QNetworkReply::ContentNotFoundError:
        case QNetworkReply::ContentOperationNotPermittedError:
        case QNetworkReply::ProxyAuthenticationRequiredError:
        case QNetworkReply::ContentConflictError:
        case QNetworkReply::ContentGoneError:
        case QNetworkReply::UnknownContentError:
        case QNetworkReply::InternalServerError:
        case QNetworkReply::OperationNotImplementedError:
        case QNetworkReply::ServiceUnavailableError:
        case QNetworkReply::UnknownServerError:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::unique_ptr<CloudSharkUploader> CloudSharkUploader::initWithFile(const QString& pathToFile) {
    return initWithFile(pathToFile, QString(), QString());
}

std::unique_ptr<CloudSharkUploader> CloudSharkUploader::initWithFile(const QString& pathToFile,
                                                                     const QString& tags,
                                                                     const QString& comments) {
    return std::unique_ptr<CloudSharkUploader>(new CloudSharkUploader(pathToFile, tags, comments));
}

CloudSharkUploader::CloudSharkUploader(QString pathToFile, QString tags, QString comments)
    : pathToFile_(std::move(pathToFile)),
      tags_(tags.isNull() ? QStringLiteral("") : std::move(tags)),
      comments_(comments.isNull() ? QStringLiteral("") : std::move(comments)) {}

CloudSharkUploader::~CloudSharkUploader() {
    // Destroying the session aborts the reply, whose signals must not reach a half-destroyed uploader.
    if (task_) task_->disconnect(this);
}

void CloudSharkUploader::upload() {
    Q_ASSERT(isMainThread());
    if (!beginUpload()) {
        logLine("CloudSharkUploader: upload() called again; ignored");
        return;
    }
    Preferences& preferences = Preferences::standard();
    const QString baseURL = preferences.stringForKey(PreferenceKey::CloudSharkApplianceURL);
    apiToken_ = preferences.stringForKey(PreferenceKey::CloudSharkApplianceAPIToken);

    // Streamed from the file, never read into memory: captures can be larger than the memory at hand. Qt's
    // HTTP client reads it in small pieces as the connection takes them.
    auto file = std::make_unique<QFile>(pathToFile_);
    if (!file->open(QIODevice::ReadOnly)) {
        didCompleteWithError(QStringLiteral("Could not read %1: %2").arg(pathToFile_, file->errorString()));
        sendFinished();
        return;
    }

    // The token goes into the path as it is; the query parameters are separated by semicolons.
    const QString urlText = QStringLiteral("%1/api/v1/%2/upload?filename=%3;additional_tags=%4;comments=%5")
                                .arg(baseURL, apiToken_, queryEncoded(QFileInfo(pathToFile_).fileName()),
                                     queryEncoded(tags_), queryEncoded(comments_));
    QNetworkRequest request{QUrl(urlText)};
    request.setTransferTimeout(kTimeoutSeconds * 1000);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    request.setRawHeader("Content-Length", QByteArray::number(file->size()));

    session_ = std::make_unique<QNetworkAccessManager>();
    task_ = session_->put(request, file.get());
    // The reply reads the body until it ends, so the body lives exactly as long as the reply.
    file.release()->setParent(task_);
    connect(task_, &QNetworkReply::readyRead, this, [this] { didReceiveData(task_->readAll()); });
    connect(task_, &QNetworkReply::uploadProgress, this, &CloudSharkUploader::didSendBodyData);
    connect(task_, &QNetworkReply::finished, this, &CloudSharkUploader::taskDidFinish);
}

void CloudSharkUploader::taskDidFinish() {
    if (task_->isOpen() && task_->bytesAvailable() > 0) didReceiveData(task_->readAll());
    const QNetworkReply::NetworkError error = task_->error();
    if (error == QNetworkReply::NoError || isHttpStatusError(error)) {
        didCompleteWithError(std::nullopt);
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Qt ends a transfer that outlives its time-out as if cancelled; nothing else cancels ours.
        didCompleteWithError(QStringLiteral("The request timed out."));
    } else {
        didCompleteWithError(task_->errorString());
    }
    sendFinished();
}

void CloudSharkUploader::didReceiveData(const QByteArray& data) {
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject()) return;  // not JSON, or not an answer we know
    const QJsonObject answer = document.object();
    if (answer.contains(QLatin1String("id")) && answer.contains(QLatin1String("filename"))) {
        sendDidUploadFile({
            {QStringLiteral("uploader"), QStringLiteral("CloudShark")},
            {QStringLiteral("id"), answer.value(QLatin1String("id")).toVariant()},
            {QStringLiteral("filename"), answer.value(QLatin1String("filename")).toVariant()},
        });
    } else if (const QJsonValue exceptions = answer.value(QLatin1String("exceptions"));
               exceptions.isArray()) {
        sendDidFail(failureUserInfo(exceptions.toArray().at(0).toVariant().toString() + QLatin1Char('.')));
    }
}

void CloudSharkUploader::didCompleteWithError(const std::optional<QString>& error) {
    if (!error) return;
    // Some of Qt's texts name the URL, and the URL holds the API token.
    QString description = *error;
    if (!apiToken_.isEmpty()) {
        description.replace(apiToken_, QStringLiteral("<API token>"));
        description.replace(QString::fromLatin1(QUrl::toPercentEncoding(apiToken_)),
                            QStringLiteral("<API token>"));
    }
    logFormat("Failed to upload capture data: %s", qPrintable(description));
    sendDidFail(failureUserInfo(description));
}

void CloudSharkUploader::didSendBodyData(qint64 totalBytesSent, qint64 totalBytesExpectedToSend) {
    // Qt reports an unknown or empty total as -1 or 0.
    if (totalBytesExpectedToSend <= 0) return;
    sendDidUpdateProgress(static_cast<int>(totalBytesSent * 100 / totalBytesExpectedToSend));
}

QVariantMap CloudSharkUploader::failureUserInfo(const QString& error) const {
    // "uploader" names the service, so that the failure is reported, and retried, as CloudShark's.
    return {
        {QStringLiteral("uploader"), QStringLiteral("CloudShark")},
        {QStringLiteral("error"), error},
        {QStringLiteral("pathtofile"), pathToFile_},
        {QStringLiteral("tags"), tags_},
        {QStringLiteral("comments"), comments_},
    };
}

}  // namespace pallex
