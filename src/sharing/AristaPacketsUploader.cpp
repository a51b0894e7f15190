// Arista Packets upload through curl. upload() and the destructor run on the main thread; curlUpload and
// runCurl on the uploader's own thread, which only posts notices to the main thread.
#include "sharing/AristaPacketsUploader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/UniqueFd.h"
#include "sharing/PallexExternalApplication.h"

namespace pallex {
namespace {

// What the service answers, instead of JSON, when the credentials are not accepted.
constexpr char kMissingApiHashText[] = "\"TracefileController.apiHash\" is not defined";
// curl's exit code when a time limit ended the transfer (CURLE_OPERATION_TIMEDOUT).
constexpr int kCurlTimedOut = 28;

Error systemError(int code, const std::string& action) {
    return Error{code, action + ": " + std::generic_category().message(code)};
}

// A curl config line whose value curl reads back exactly: inside double quotes curl undoes backslash escapes,
// and an escaped line break cannot end the line and start an option of its own.
QByteArray curlConfig(const QString& email, const QString& apiKey) {
    const QByteArray value = (email + QLatin1Char(':') + apiKey).toUtf8();
    QByteArray quoted;
    quoted.reserve(value.size() + 2);
    for (const char c : value) {
        switch (c) {
            case '\\':
                quoted.append("\\\\");
                break;
            case '"':
                quoted.append("\\\"");
                break;
            case '\n':
                quoted.append("\\n");
                break;
            case '\r':
                quoted.append("\\r");
                break;
            case '\t':
                quoted.append("\\t");
                break;
            case '\v':
                quoted.append("\\v");
                break;
            default:
                quoted.append(c);
        }
    }
    return "user = \"" + quoted + "\"\n";
}

// Appends everything up to the end of input (or a read error) to out.
void readToEnd(int fd, QByteArray& out) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<qsizetype>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace

std::unique_ptr<AristaPacketsUploader> AristaPacketsUploader::initWithFile(const QString& pathToFile) {
    return initWithFile(pathToFile, QString::fromLatin1(kCurlPath));
}

std::unique_ptr<AristaPacketsUploader> AristaPacketsUploader::initWithFile(const QString& pathToFile,
                                                                           const QString& curlPath) {
    return std::unique_ptr<AristaPacketsUploader>(new AristaPacketsUploader(pathToFile, curlPath));
}

AristaPacketsUploader::AristaPacketsUploader(QString pathToFile, QString curlPath)
    : pathToFile_(std::move(pathToFile)), curlPath_(std::move(curlPath)) {}

AristaPacketsUploader::~AristaPacketsUploader() {
    {
        std::lock_guard lock(childMutex_);
        cancelled_ = true;
        // Its output goes unread once the uploader is gone; ending curl also ends the thread's wait.
        if (child_ != nullptr) child_->signalGroup(SIGKILL);
    }
    thread_.reset();
}

void AristaPacketsUploader::upload() {
    Q_ASSERT(isMainThread());
    if (!beginUpload()) {
        logLine("AristaPacketsUploader: upload() called again; ignored");
        return;
    }
    Preferences& preferences = Preferences::standard();
    Request request{
        .endpoint = preferences.stringForKey(PreferenceKey::AristaPacketsServiceURL) +
                    QStringLiteral("/api/v1/traces"),
        .email = preferences.stringForKey(PreferenceKey::AristaPacketsEmail),
        .apiKey = preferences.stringForKey(PreferenceKey::AristaPacketsAPIKey),
    };
    thread_.emplace("PacketsUpload",
                    [this, request = std::move(request)](std::stop_token) { curlUpload(request); });
}

void AristaPacketsUploader::curlUpload(const Request& request) {
    // Silent but for curl's own error message (-s -S), TLS 1.2 at least, and time limits so that a service
    // that never answers ends the upload. The credentials go in a config on standard input ("-K -"), not on
    // the command line; there is no "--insecure": the service's certificate is checked.
    const QStringList arguments{"-s",
                                "-S",
                                "--tlsv1.2",
                                "--connect-timeout",
                                QString::number(connectTimeoutSeconds_),
                                "--speed-limit",
                                "1",
                                "--speed-time",
                                QString::number(lowSpeedTimeSeconds_),
                                "-K",
                                "-",
                                "-F",
                                "files=@" + pathToFile_,
                                request.endpoint};
    QByteArray output;
    bool timedOut = false;
    if (Result<CurlRun> run = runCurl(arguments, curlConfig(request.email, request.apiKey))) {
        output = std::move(run->output);
        timedOut = !run->end.signaled && run->end.status == kCurlTimedOut;
        if (!run->end.succeeded()) {
            logFormat("Arista Packets upload: curl ended with %s %d: %s",
                      run->end.signaled ? "signal" : "status", run->end.status,
                      run->errors.trimmed().constData());
        }
    } else {
        logLine("Arista Packets upload: " + run.error().message);  // never holds the config
    }

    QVariantMap failure{
        {QStringLiteral("uploader"), QStringLiteral("AristaPackets")},
        {QStringLiteral("pathtofile"), pathToFile_},
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &parseError);
    if (timedOut) {
        failure.insert(QStringLiteral("error"),
                       QStringLiteral("The connection to the Packets service timed out."));
        sendDidFail(std::move(failure));
    } else if (parseError.error == QJsonParseError::NoError) {
        const QJsonObject answer = document.object();  // empty for an array: none of the members
        const auto member = [&answer](const char* name) {
            return answer.value(QLatin1String(name)).toVariant();
        };
        const auto has = [&answer](const char* name) { return answer.contains(QLatin1String(name)); };
        if (has("trace_id") && has("ticket") && has("email")) {
            sendDidUpdateProgress(100);
            sendDidUploadFile({
                {QStringLiteral("uploader"), QStringLiteral("AristaPackets")},
                {QStringLiteral("trace_id"), member("trace_id")},
                {QStringLiteral("ticket"), member("ticket")},
                {QStringLiteral("email"), member("email")},
                {QStringLiteral("filename"), QFileInfo(pathToFile_).fileName()},
            });
        } else {
            if (has("message")) failure.insert(QStringLiteral("error"), member("message"));
            sendDidFail(std::move(failure));
        }
    } else if (QString::fromUtf8(output).contains(QLatin1String(kMissingApiHashText))) {
        failure.insert(QStringLiteral("error"), QStringLiteral("Invalid credentials."));
        sendDidFail(std::move(failure));
    } else {
        failure.insert(QStringLiteral("error"),
                       QStringLiteral("There was an error contacting the Packets API."));
        sendDidFail(std::move(failure));
    }
    sendFinished();
}

Result<AristaPacketsUploader::CurlRun> AristaPacketsUploader::runCurl(const QStringList& arguments,
                                                                      const QByteArray& config) {
    Result<ProcessPipe> input = ProcessPipe::create();
    if (!input) return input.error();
    // The whole config goes into the pipe before curl starts and the write end is closed: curl reads it to
    // its end, and with the read end still ours the write can neither block (non-blocking) nor raise SIGPIPE.
    if (::fcntl(input->writeEnd(), F_SETFL, O_NONBLOCK) != 0) return systemError(errno, "fcntl");
    for (qsizetype written = 0; written < config.size();) {
        const ssize_t n = ::write(input->writeEnd(), config.constData() + written,
                                  static_cast<std::size_t>(config.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError(errno, "writing curl's config");
        written += n;
    }
    input->closeWriteEnd();

    Result<ProcessPipe> output = ProcessPipe::create();
    if (!output) return output.error();
    // curl's message is a line or two, read after curl has ended: a file in memory, no second pipe to drain.
    UniqueFd errors(::memfd_create("curl-errors", MFD_CLOEXEC));
    if (errors.get() < 0) return systemError(errno, "memfd_create");
    SpawnedProcess::Launch launch{.program = curlPath_.toStdString(),
                                  .arguments = {},
                                  .environment = std::nullopt,
                                  .standardInput = input->readEnd(),
                                  .standardOutput = output->writeEnd(),
                                  .standardError = errors.get()};
    for (const QString& argument : arguments) launch.arguments.push_back(argument.toStdString());

    std::unique_ptr<SpawnedProcess> curl;
    {
        // Under the lock, so that the destructor either stops this curl or keeps it from starting.
        std::lock_guard lock(childMutex_);
        if (cancelled_) return Error{ECANCELED, "cancelled before curl started"};
        Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
        if (!spawned)
            return Error{spawned.error().code,
                         "could not run " + launch.program + ": " + spawned.error().message};
        curl = std::move(*spawned);
        child_ = curl.get();
    }
    input->closeReadEnd();
    output->closeWriteEnd();  // so that the read below ends when curl does

    CurlRun run;
    readToEnd(output->readEnd(), run.output);
    {
        std::lock_guard lock(childMutex_);
        child_ = nullptr;
    }
    run.end = curl->reap();
    if (::lseek(errors.get(), 0, SEEK_SET) == 0) readToEnd(errors.get(), run.errors);
    return run;
}

}  // namespace pallex
