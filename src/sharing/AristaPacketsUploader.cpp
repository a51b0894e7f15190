// Arista Packets upload through curl. upload() and the destructor run on the main thread; curlUpload and
// runCurl on the uploader's own thread, which only posts notices to the main thread.
#include "sharing/AristaPacketsUploader.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

namespace pallex {
namespace {

// What the service answers, instead of JSON, when the credentials are not accepted.
constexpr char kMissingApiHashText[] = "\"TracefileController.apiHash\" is not defined";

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

struct SpawnFileActions {
    SpawnFileActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t value;
};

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
        if (child_ > 0) ::kill(child_, SIGKILL);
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
    // The credentials go in a config on standard input ("-K -"), not on the command line; there is no
    // "--insecure": the service's certificate is checked.
    const QStringList arguments{"-sb", "--tlsv1", "-K", "-", "-F", "files=@" + pathToFile_, request.endpoint};
    QByteArray output;
    if (Result<QByteArray> run = runCurl(arguments, curlConfig(request.email, request.apiKey))) {
        output = std::move(*run);
    } else {
        logLine("Arista Packets upload: " + run.error().message);  // never holds the config
    }

    QVariantMap failure{
        {QStringLiteral("uploader"), QStringLiteral("AristaPackets")},
        {QStringLiteral("pathtofile"), pathToFile_},
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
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

Result<QByteArray> AristaPacketsUploader::runCurl(const QStringList& arguments, const QByteArray& config) {
    int stdinPipe[2];
    if (::pipe2(stdinPipe, O_CLOEXEC) != 0) return systemError(errno, "pipe2");
    UniqueFd stdinRead(stdinPipe[0]);
    UniqueFd stdinWrite(stdinPipe[1]);
    // The whole config goes into the pipe before curl starts and the write end is closed: curl reads it to
    // its end, and with the read end still ours the write can neither block (non-blocking) nor raise SIGPIPE.
    if (::fcntl(stdinWrite.get(), F_SETFL, O_NONBLOCK) != 0) return systemError(errno, "fcntl");
    for (qsizetype written = 0; written < config.size();) {
        const ssize_t n = ::write(stdinWrite.get(), config.constData() + written,
                                  static_cast<std::size_t>(config.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError(errno, "writing curl's config");
        written += n;
    }
    stdinWrite.reset();

    int stdoutPipe[2];
    if (::pipe2(stdoutPipe, O_CLOEXEC) != 0) return systemError(errno, "pipe2");
    UniqueFd stdoutRead(stdoutPipe[0]);
    UniqueFd stdoutWrite(stdoutPipe[1]);

    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(&actions.value, stdinRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, stdoutWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // curl starts with no signal blocked and SIGPIPE at its default, whatever this process set.
    SpawnAttributes attributes;
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes.value, &noSignals);
    posix_spawnattr_setsigdefault(&attributes.value, &defaultSignals);
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray program = curlPath_.toUtf8();
    std::vector<QByteArray> storage{program};
    for (const QString& argument : arguments) storage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int spawnError = 0;
    {
        // Under the lock, so that the destructor either stops this curl or keeps it from starting.
        std::lock_guard lock(childMutex_);
        if (cancelled_) return Error{ECANCELED, "cancelled before curl started"};
        spawnError =
            ::posix_spawn(&pid, program.constData(), &actions.value, &attributes.value, argv.data(), environ);
        if (spawnError == 0) child_ = pid;
    }
    stdinRead.reset();
    stdoutWrite.reset();  // so that the read below ends when curl does
    if (spawnError != 0) return systemError(spawnError, "could not run " + program.toStdString());

    QByteArray output;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(stdoutRead.get(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<qsizetype>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    stdoutRead.reset();

    // Waited for without reaping first: until child_ is cleared the pid stays curl's, so the destructor can
    // never signal a process that has taken over the number.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(childMutex_);
        child_ = -1;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return output;
}

}  // namespace pallex
