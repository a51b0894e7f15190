// `pallex-cli sensors`: lists and edits the application's sensor registry (the same "Korvids" preference),
// imports and exports sensor files, searches the local network for sensors, runs the diagnosis script on a
// sensor. Main thread (the diagnosis's output is copied on the connection's thread).
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/CliCommands.h"
#include "cli/CliKorvidPrompter.h"
#include "cli/CliSensorSelection.h"
#include "platform/ApplicationResources.h"
#include "sensors/PallexSensors.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidCredentials.h"
#include "sensors/korvid/KorvidPrompter.h"

namespace pallex::cli {
namespace {

constexpr const char* kSensorsUsage =
    "usage: pallex-cli sensors list | discover [--timeout S] | add NAME ADDRESS [PORT] | remove NAME |\n"
    "       import FILE | export FILE\n"
    "       pallex-cli sensors diagnose NAME [--user USER] [--password-stdin] [--yes-trust-host-key]\n";
// Long enough for the SSH search, which starts 1.5 s after the HTTP one, to resolve what it finds.
constexpr double kDefaultDiscoverySeconds = 5.0;
// Also keeps the conversion to milliseconds within an int: 3600 s is 3,600,000 ms.
constexpr double kMaxDiscoverySeconds = 3600.0;

// Runs the diagnosis script on a sensor and copies what it prints to standard output, as it comes. The client
// calls back on its own thread; the main thread waits for the end.
class DiagnosisPrinter final : public KorvidClientDelegate {
public:
    // Destroying a thread that is still joinable would terminate the process. After wait() there
    // is nothing left to join.
    ~DiagnosisPrinter() override {
        if (copier_.joinable()) copier_.join();
    }
    // The client goes on feeding the pipe after this returns: the copy runs on a thread of its own.
    void korvidClientDidStart(KorvidClient&, UniqueFd output) override {
        // The thread takes over the descriptor, which is closed when the copy loop is done. A
        // printer serves one run: assigning to copier_ while an earlier thread is still joinable
        // would terminate the process.
        copier_ = std::thread([fd = std::move(output)] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
                // A read interrupted by a signal is tried again; end of file and other errors end
                // the copy.
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
                // Standard output is buffered in blocks when it goes to a file or pipe, so without
                // the flush the output would not appear as it comes.
                std::fflush(stdout);
            }
        });
    }
    // The script's own exit status is reduced to 0 or 1: a script that ends with 2 must not look
    // like a usage error, for which diagnose() returns 2.
    void korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString& message) override {
        if (!message.isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(message));
        finish(exitStatus == 0 ? 0 : 1);
    }
    // Has to call finish() as well: with no status set, wait() would block forever.
    void korvidClientDidFail(KorvidClient& client, int, const QString& message) override {
        std::fprintf(stderr, "Cannot run the diagnosis on %s: %s\n", qPrintable(client.name()), qPrintable(message));
        finish(1);
    }
    std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override {
        return KorvidCredentials::promptForCredentials(client, persist);
    }
    // The status is awaited before copier_ is touched, since the client's thread sets that member
    // when the script starts. Testing status_ in the predicate covers an end that came before the
    // wait began. If the client failed without starting the script, there is no thread to join.
    int wait() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return status_.has_value(); });
        const int status = *status_;
        lock.unlock();
        if (copier_.joinable()) copier_.join();  // everything printed before the end is told
        return status;
    }

private:
    void finish(int status) {
        const std::lock_guard lock(mutex_);
        status_ = status;
        ended_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<int> status_;
    std::thread copier_;
};

// Settles everything that can fail early (sensor, options, script) before the shared prompter is
// installed, so those returns have nothing to undo. An unknown sensor or a bad option gives 2, an
// unreadable script 1.
int diagnose(const PallexSensors& registry, const QStringList& arguments) {
    const Result<QVariantMap> sensor = findSensor(registry, arguments.value(1));
    if (!sensor) {
        std::fprintf(stderr, "%s\n", sensor.error().message.c_str());
        return 2;
    }
    CliKorvidPrompter::Options answers;
    answers.interactive = ::isatty(STDIN_FILENO) != 0;
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        // A "--user" with no word after it fails the bounds check, falls through to the last
        // branch and prints the usage.
        if (arguments[i] == QLatin1String("--user") && i + 1 < arguments.size()) {
            answers.user = arguments[++i];
        } else if (arguments[i] == QLatin1String("--password-stdin")) {
            // Reads one line, without its newline, as soon as the option is met. An empty line
            // counts as an empty password; only the end of input is an error.
            std::string line;
            if (!std::getline(std::cin, line)) {
                std::fputs("--password-stdin found nothing on standard input\n", stderr);
                return 2;
            }
            answers.password = QString::fromStdString(line);
            // Standard input has served for the password, so no question may be read from it
            // afterwards. An unknown host key then needs --yes-trust-host-key.
            answers.interactive = false;
        } else if (arguments[i] == QLatin1String("--yes-trust-host-key")) {
            answers.trustUnknownHostKeys = true;
        } else {
            std::fputs(kSensorsUsage, stderr);
            return 2;
        }
    }
    const Result<QString> script = applicationResourceText(QStringLiteral("rdiag"), QStringLiteral("sh"));
    if (!script) {
        std::fprintf(stderr, "%s\n", script.error().message.c_str());
        return 1;
    }
    // Installed before the client runs, so that it is in place when the connection asks its first
    // question, and taken out again once the run has ended.
    KorvidPrompter::setShared(std::make_shared<CliKorvidPrompter>(answers));
    auto printer = std::make_shared<DiagnosisPrinter>();
    const std::unique_ptr<KorvidClient> client =
        korvidClientForSensor(sensorLoggingInAs(*sensor, answers.user));
    client->setDelegate(printer);
    client->run(*script, {});
    // Blocks the main thread without an event loop, which works because the client calls back on a
    // thread of its own.
    const int status = printer->wait();
    KorvidPrompter::setShared(nullptr);
    return status;
}

// The index counts the whole registry list, discovered sensors included, though these are never
// matched: with a discovered sensor at 0 and the user's at 1, the result is 1. Since 0 is a valid
// index, test whether there is a value, not the value itself.
std::optional<qsizetype> indexOfUserSensor(const PallexSensors& registry, const QString& name) {
    const QList<QVariantMap> sensors = registry.sensors();
    for (qsizetype i = 0; i < sensors.size(); ++i) {
        const QVariantMap& sensor = sensors[i];
        if (!sensor.value(SensorKey::Local).toBool() && sensor.value(SensorKey::Name).toString() == name)
            return i;
    }
    return std::nullopt;
}

// One line: name, address, port, and how the sensor came to be known when not by the user.
void print(const QVariantMap& sensor) {
    const std::optional<int> port = sensorPortFromValue(sensor.value(SensorKey::Port));
    // The attached type is tested first, so an attached sensor that is also flagged as local is
    // shown as attached. The mark brings its own tab, and a user's sensor has just three fields.
    const char* mark = sensor.value(SensorKey::Type).toString() == QLatin1String(kSensorTypeWlanpi)
                           ? "\t(attached)"
                       : sensor.value(SensorKey::Local).toBool() ? "\t(discovered)"
                                                                 : "";
    std::printf("%s\t%s\t%d%s\n", qPrintable(sensor.value(SensorKey::Name).toString()),
                qPrintable(sensor.value(SensorKey::Address).toString()), port.value_or(kDefaultSensorPort),
                mark);
}

int list(const PallexSensors& registry) {
    for (const QVariantMap& sensor : registry.sensors()) print(sensor);
    for (const QVariantMap& sensor : registry.wlanpiSensors()) print(sensor);
    return 0;
}

// Searches for the given time, then prints what was found (user sensors are not repeated).
int discover(PallexSensors& registry, const QStringList& arguments) {
    double seconds = kDefaultDiscoverySeconds;
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--timeout")) {
        bool ok = false;
        seconds = arguments[2].toDouble(&ok);
        // The finite check is needed for "nan", which would pass both comparisons because each is
        // false for it.
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDiscoverySeconds) {
            std::fprintf(stderr, "--timeout takes seconds, more than 0 and at most %g, not %s\n",
                         kMaxDiscoverySeconds, qPrintable(arguments[2]));
            return 2;
        }
    } else if (arguments.size() != 1) {
        std::fputs(kSensorsUsage, stderr);
        return 2;
    }
    registry.searchForSensors();
    QEventLoop loop;
    // The timer fires only while the loop runs, so a plain sleep could not replace it. Fractions
    // are kept to the millisecond: 1.5 s waits 1500 ms.
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    registry.cancelSearchForSensors();
    int found = 0;
    for (const QVariantMap& sensor : registry.sensors()) {
        if (!sensor.value(SensorKey::Local).toBool()) continue;
        print(sensor);
        ++found;
    }
    for (const QVariantMap& sensor : registry.wlanpiSensors()) {
        print(sensor);
        ++found;
    }
    // Finding none is an answer, not a failure.
    if (found == 0) std::fputs("No sensors found.\n", stderr);
    return 0;
}

int add(PallexSensors& registry, const QStringList& arguments) {
    const QString name = arguments.value(1).trimmed();
    const QString address = arguments.value(2).trimmed();
    if (name.isEmpty() || address.isEmpty()) {
        std::fputs("A sensor needs a name and an address.\n", stderr);
        return 2;
    }
    // Stays empty when no port was typed, and is passed to the registry that way; print() shows
    // the default port for such a sensor.
    std::optional<int> port;
    if (arguments.size() == 4) {
        port = sensorPortFromValue(arguments[3]);
        if (!port) {
            std::fprintf(stderr, "Not a valid port for %s: %s\n", qPrintable(name), qPrintable(arguments[3]));
            return 2;
        }
    }
    // Names are how this command finds a sensor again, so they stay unique here.
    if (indexOfUserSensor(registry, name)) {
        std::fprintf(stderr, "A sensor named %s already exists.\n", qPrintable(name));
        return 1;
    }
    registry.addSensorWithName(name, address, port, registry.indexForNewUserSensor());
    return 0;
}

// Looks only among the user's own sensors: naming a discovered or attached one gives the error and
// status 1.
int remove(PallexSensors& registry, const QString& name) {
    const std::optional<qsizetype> index = indexOfUserSensor(registry, name);
    if (!index) {
        std::fprintf(stderr, "No sensor named %s.\n", qPrintable(name));
        return 1;
    }
    registry.removeSensor(*registry.sensorAtIndex(*index));
    return 0;
}

}  // namespace

// Picks the command by verb and argument count; a wrong count falls through to the usage and
// status 2. discover and diagnose check the rest of their arguments themselves. Status 1 means
// that the command line was understood but the work failed.
int runSensors(const QStringList& arguments) {
    PallexSensors& registry = PallexSensors::sharedInstance();
    const QString verb = arguments.value(0);
    if (verb == QLatin1String("list") && arguments.size() == 1) return list(registry);
    if (verb == QLatin1String("discover")) return discover(registry, arguments);
    if (verb == QLatin1String("add") && (arguments.size() == 3 || arguments.size() == 4)) {
        return add(registry, arguments);
    }
    if (verb == QLatin1String("remove") && arguments.size() == 2) return remove(registry, arguments[1]);
    if (verb == QLatin1String("diagnose") && arguments.size() >= 2) return diagnose(registry, arguments);
    if (verb == QLatin1String("import") && arguments.size() == 2) {
        // fromLocalFile() takes the argument as a path, so characters such as "#" or "%" in a file
        // name are not read as URL syntax.
        const Result<SensorImportSummary> imported =
            registry.importFromURL(QUrl::fromLocalFile(arguments[1]));
        if (!imported) {
            std::fprintf(stderr, "%s\n", imported.error().message.c_str());
            return 1;
        }
        std::printf("%d added, %d updated, %d skipped\n", imported->added, imported->updated,
                    imported->skipped);
        // Skipped entries do not fail the import. The explanation goes to standard error, leaving
        // the line of counts alone on standard output.
        if (imported->skipped > 0) {
            std::fprintf(stderr, "Entries that are not sensors were left out: %s.\n",
                         qPrintable(PallexSensors::importedEntryRule()));
        }
        return 0;
    }
    if (verb == QLatin1String("export") && arguments.size() == 2) {
        const Result<void> exported = registry.exportToURL(QUrl::fromLocalFile(arguments[1]));
        if (!exported) {
            std::fprintf(stderr, "%s\n", exported.error().message.c_str());
            return 1;
        }
        return 0;
    }
    std::fputs(kSensorsUsage, stderr);
    return 2;
}

}  // namespace pallex::cli
