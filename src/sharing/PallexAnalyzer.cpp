// The script analyzer: starts the script on the main thread, reads and reaps it on the run's thread, reports
// on the main thread.
#include "sharing/PallexAnalyzer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSaveFile>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ProcessPipe.h"

namespace pallex {

void PallexAnalyzerDelegate::analyzerDidReceiveOutput(PallexAnalyzer&, const QString&) {}
void PallexAnalyzerDelegate::analyzerDidTerminateWithOutput(PallexAnalyzer&, const QString&) {}
void PallexAnalyzerDelegate::analyzerDidTerminateWithError(PallexAnalyzer&, const QString&) {}

PallexAnalyzer::PallexAnalyzer(QString python) : python_(std::move(python)) {}

PallexAnalyzer::~PallexAnalyzer() {
    alive_.reset();
    cancel();
    thread_.reset();  // joins the run's thread, which has reaped the script
}

PallexAnalyzerDelegate* PallexAnalyzer::delegate() const {
    return delegateLifetime_.expired() ? nullptr : delegate_;
}

void PallexAnalyzer::setDelegate(PallexAnalyzerDelegate* delegate) {
    delegate_ = delegate;
    delegateLifetime_ = delegate != nullptr ? delegate->lifetime_ : std::weak_ptr<const int>();
}

void PallexAnalyzer::analyzeCapture(const QString& capturePath, const QString& scriptPath) {
    if (thread_) {
        cancel();
        thread_.reset();
    }
    process_.reset();
    canceled_ = false;
    running_ = true;
    const unsigned generation = ++generation_;
    const std::weak_ptr<int> alive = alive_;
    const auto fail = [&](const std::string& why) {
        logLine("Analysis script " + scriptPath.toStdString() + ": " + why);
        dispatchMain([this, alive, generation, why] {
            if (!alive.expired()) finishRun(generation, RunResult{false, {}, QByteArray::fromStdString(why)});
        });
    };

    // The process is started here rather than on the run's thread, so that cancel() always has it to stop.
    Result<ProcessPipe> output = ProcessPipe::create();
    Result<ProcessPipe> errors = ProcessPipe::create();
    wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!output || !errors || !wakeup_.valid() || !nullInput.valid()) {
        const int error = !output ? output.error().code : !errors ? errors.error().code : errno;
        fail("Could not prepare the script's streams: " + std::generic_category().message(error));
        return;
    }
    SpawnedProcess::Launch launch;
    launch.program = python_.toStdString();
    launch.arguments = {scriptPath.toStdString(), capturePath.toStdString()};
    launch.environment = std::vector<std::string>{std::string("PATH=") + kScriptSearchPath};
    launch.standardInput = nullInput.get();
    launch.standardOutput = output->writeEnd();
    launch.standardError = errors->writeEnd();
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    // Only the child may hold the writing ends, or the reads below would never come to an end.
    output->closeWriteEnd();
    errors->closeWriteEnd();
    if (!spawned) {
        fail(spawned.error().message);
        return;
    }
    process_ = std::move(*spawned);
    standardOutput_.reset(output->releaseReadEnd());
    standardError_.reset(errors->releaseReadEnd());

    outputDecoder_.emplace(QStringDecoder::Utf8);
    thread_.emplace("pallex-analyzer", [this, alive, generation](const std::stop_token&) {
        std::optional<RunResult> result = runTask([this, alive, generation](QByteArray part) {
            dispatchMain([this, alive, generation, part = std::move(part)] {
                if (!alive.expired()) deliverOutput(generation, part);
            });
        });
        dispatchMain([this, alive, generation, result = std::move(result)] {
            if (!alive.expired()) finishRun(generation, result);
        });
    });
}

void PallexAnalyzer::cancel() {
    canceled_ = true;
    if (process_) process_->signalGroup(SIGTERM);
    wake();
}

void PallexAnalyzer::wake() {
    if (!wakeup_.valid()) return;
    const std::uint64_t one = 1;
    // A full counter (impossible in practice) would still leave the descriptor readable.
    [[maybe_unused]] const ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
}

// The run's thread. Both streams are read as they arrive, so a script that writes a lot to one of them while
// we wait on the other cannot stall. Nothing (no result) when cancelled.
std::optional<PallexAnalyzer::RunResult> PallexAnalyzer::runTask(
    const std::function<void(QByteArray)>& outputArrived) {
    RunResult result;
    enum { kOutput, kErrors, kExit, kWakeup };
    std::array<pollfd, 4> watched{{{standardOutput_.get(), POLLIN, 0},
                                   {standardError_.get(), POLLIN, 0},
                                   {process_->exitDescriptor(), POLLIN, 0},
                                   {wakeup_.get(), POLLIN, 0}}};
    std::array<QByteArray*, 2> collected{&result.output, &result.errors};
    std::array<char, 65536> buffer;

    // A negative descriptor is skipped by poll: that is how an ended stream or the exit leaves the watch.
    while (!canceled_ && (watched[kOutput].fd >= 0 || watched[kErrors].fd >= 0 || watched[kExit].fd >= 0)) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            const std::string why = "poll failed: " + std::generic_category().message(errno);
            logLine("Analysis script: " + why);
            process_->terminate(SpawnedProcess::kTerminationGracePeriod);
            process_->reap();
            result.errors = QByteArray::fromStdString(why);
            return result;
        }
        for (int stream : {kOutput, kErrors}) {
            if (watched[stream].revents == 0) continue;
            const ssize_t count = ::read(watched[stream].fd, buffer.data(), buffer.size());
            if (count > 0) {
                collected[stream]->append(buffer.data(), count);
                if (stream == kOutput) outputArrived(QByteArray(buffer.data(), count));
            } else if (count == 0 || errno != EINTR) {
                watched[stream].fd = -1;
            }
        }
        if (watched[kExit].revents != 0) watched[kExit].fd = -1;
    }
    standardOutput_.reset();
    standardError_.reset();

    if (canceled_) {
        process_->terminate(SpawnedProcess::kTerminationGracePeriod);
        process_->reap();
        return std::nullopt;
    }
    result.succeeded = process_->reap().succeeded();
    return result;
}

// Main thread.
void PallexAnalyzer::deliverOutput(unsigned generation, const QByteArray& output) {
    if (generation != generation_ || canceled_ || !outputDecoder_) return;
    const QString text = outputDecoder_->decode(output);
    PallexAnalyzerDelegate* target = delegate();
    if (target != nullptr && !text.isEmpty()) target->analyzerDidReceiveOutput(*this, text);
}

void PallexAnalyzer::finishRun(unsigned generation, std::optional<RunResult> result) {
    if (generation != generation_) return;  // a later run has replaced this one
    running_ = false;
    // The run's thread has posted this as its last act: joining it is immediate.
    thread_.reset();
    process_.reset();
    wakeup_.reset();
    if (!result || canceled_) return;
    PallexAnalyzerDelegate* target = delegate();
    if (target == nullptr) return;
    // The delegate may destroy this analyzer: nothing touches it after the call.
    if (result->succeeded) {
        target->analyzerDidTerminateWithOutput(*this, QString::fromUtf8(result->output));
    } else {
        target->analyzerDidTerminateWithError(*this, QString::fromUtf8(result->errors));
    }
}

QString PallexAnalyzer::outputPathForCapture(const QString& capturePath) {
    return capturePath + QStringLiteral(".out");
}

Result<QString> PallexAnalyzer::saveOutput(const QString& capturePath, const QString& output) {
    const QString path = outputPathForCapture(capturePath);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(output.toUtf8()) < 0 || !file.commit()) {
        return Error{EIO, "Could not write " + path.toStdString() + ": " + file.errorString().toStdString()};
    }
    return path;
}

}  // namespace pallex
