// A scripted upload peer for the uploader tests: tests/peers/upload_server.py run as a child process on
// 127.0.0.1, which records the request it gets and answers as told, plus the certificates for its HTTPS mode.
// Test main thread only.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <utility>

#include "support/TestSupport.h"

namespace pallex::test {

struct RecordedRequest {
    QString method;
    QString target;  // path and query as sent
    QList<std::pair<QString, QString>> headers;
    QByteArray body;       // empty when only its digest was recorded
    qint64 bodySize = -1;  // with digestBody: the body's size and SHA-256 (hex)
    QString bodySha256;

    // The first header of that name (names compare case-insensitively), or a null string.
    QString header(const QString& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return {};
    }
};

struct UploadAnswer {
    int status = 200;
    QByteArray body{};
    QByteArray contentType = "application/json";
    bool hang = false;         // record the request, then never answer
    bool neverAccept = false;  // listen, never accept: connections open and then nothing happens
    bool digestBody = false;   // record the body's size and SHA-256 only (large bodies)
};

struct TlsFiles {
    QString caCertificate;      // the CA that signed the server's certificate
    QString serverCertificate;  // for 127.0.0.1 and localhost
    QString serverKey;
    QString otherCaCertificate;  // a CA that signed nothing of the server's
};

// Makes the CA, the server's certificate and key, and the unrelated CA in directory (P-256, valid two days).
inline std::optional<TlsFiles> makeTestCertificates(const QString& directory, QString* error) {
    const QDir dir(directory);
    const TlsFiles files{dir.filePath("ca.crt"), dir.filePath("server.crt"), dir.filePath("server.key"),
                         dir.filePath("other-ca.crt")};
    QFile extensions(dir.filePath("server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) return std::nullopt;
    extensions.write(
        "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
        "extendedKeyUsage = serverAuth\n"
        "basicConstraints = CA:FALSE\n");
    extensions.close();
    const QStringList newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    const QList<QStringList> steps = {
        QStringList{"req", "-x509"} + newKey +
            QStringList{"-keyout", dir.filePath("ca.key"), "-out", files.caCertificate, "-days", "2", "-subj",
                        "/CN=Pallex Test CA"},
        QStringList{"req", "-x509"} + newKey +
            QStringList{"-keyout", dir.filePath("other-ca.key"), "-out", files.otherCaCertificate, "-days",
                        "2", "-subj", "/CN=Pallex Other CA"},
        QStringList{"req"} + newKey +
            QStringList{"-keyout", files.serverKey, "-out", dir.filePath("server.csr"), "-subj",
                        "/CN=127.0.0.1"},
        {"x509", "-req", "-in", dir.filePath("server.csr"), "-CA", files.caCertificate, "-CAkey",
         dir.filePath("ca.key"), "-CAcreateserial", "-out", files.serverCertificate, "-days", "2", "-extfile",
         extensions.fileName()},
    };
    for (const QStringList& arguments : steps) {
        const ToolResult result = runTool("/usr/bin/openssl", arguments);
        if (result.exitCode != 0) {
            if (error) *error = "openssl " + arguments.join(' ') + ": " + result.errors;
            return std::nullopt;
        }
    }
    return files;
}

class UploadServer {
public:
    // Starts the server, HTTPS when tls is given; isRunning() says whether it came up.
    explicit UploadServer(const UploadAnswer& answer, const TlsFiles* tls = nullptr)
        : https_(tls != nullptr) {
        QStringList arguments = {QStringLiteral(PALLEX_FIXTURES_DIR "/../peers/upload_server.py"),
                                 "--record",
                                 recordPath(),
                                 "--status",
                                 QString::number(answer.status),
                                 "--content-type",
                                 QString::fromLatin1(answer.contentType)};
        QFile body(dir_.filePath("answer"));
        if (!body.open(QIODevice::WriteOnly) || body.write(answer.body) != answer.body.size()) return;
        body.close();
        arguments << "--body-file" << body.fileName();
        if (answer.hang) arguments << "--hang";
        if (answer.neverAccept) arguments << "--never-accept";
        if (answer.digestBody) arguments << "--digest-body";
        if (tls) arguments << "--cert" << tls->serverCertificate << "--key" << tls->serverKey;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The system's Python: the one first on PATH here lacks Debian's modules.
        process_.start("/usr/bin/python3", arguments);
        if (!process_.waitForStarted(10000)) return;
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        port_ = process_.readLine().trimmed().toUShort();
    }
    ~UploadServer() { stop(); }
    UploadServer(const UploadServer&) = delete;
    UploadServer& operator=(const UploadServer&) = delete;

    bool isRunning() const { return port_ != 0 && process_.state() == QProcess::Running; }
    quint16 port() const { return port_; }
    QString baseUrl() const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(https_ ? "https" : "http").arg(port_);
    }

    // The request recorded so far, if any.
    std::optional<RecordedRequest> request() const {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        RecordedRequest request{record["method"].toString(),
                                record["target"].toString(),
                                {},
                                QByteArray::fromBase64(record["body"].toString().toLatin1()),
                                record["body_size"].toInteger(-1),
                                record["body_sha256"].toString()};
        for (const QJsonValue& header : record["headers"].toArray()) {
            request.headers.append({header[0].toString(), header[1].toString()});
        }
        return request;
    }
    // Runs the event loop until the request has been recorded.
    std::optional<RecordedRequest> waitForRequest(int timeoutMs) {
        if (!QTest::qWaitFor([this] { return QFile::exists(recordPath()); }, timeoutMs)) return std::nullopt;
        return request();
    }

    // Terminates the server by its PID and waits for it; its connections close.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

private:
    QString recordPath() const { return dir_.filePath("request.json"); }

    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool https_;
};

}  // namespace pallex::test
