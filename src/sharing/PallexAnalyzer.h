// Runs a user's Python analysis script on a capture file and reports its standard output, or on failure its
// standard error. Threads: create, start, cancel and destroy an analyzer on the main thread; one named thread
// per run reads both output streams as they arrive and reaps the script; the delegate is told on the main
// thread.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/SpawnedProcess.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PallexAnalyzer;

// Both operations are optional (the defaults do nothing); main thread.
class PallexAnalyzerDelegate {
public:
    virtual ~PallexAnalyzerDelegate() = default;
    // Part of the script's standard output, as it arrives, decoded as UTF-8 (a character split between two
    // parts comes whole with the second); the whole output follows with analyzerDidTerminateWithOutput.
    virtual void analyzerDidReceiveOutput(PallexAnalyzer& analyzer, const QString& output);
    // The script exited with status 0; its standard output, decoded as UTF-8.
    virtual void analyzerDidTerminateWithOutput(PallexAnalyzer& analyzer, const QString& output);
    // The script exited with another status, was killed, or could not be started; its standard error decoded
    // as UTF-8 (for a script that could not be started, why).
    virtual void analyzerDidTerminateWithError(PallexAnalyzer& analyzer, const QString& error);

protected:
    PallexAnalyzerDelegate() = default;
    // A copy is a delegate of its own, with its own lifetime.
    PallexAnalyzerDelegate(const PallexAnalyzerDelegate&) {}
    PallexAnalyzerDelegate& operator=(const PallexAnalyzerDelegate&) { return *this; }

private:
    friend class PallexAnalyzer;
    // Expires when the delegate is destroyed (on the main thread); analyzers hold it weakly.
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
};

class PallexAnalyzer {
public:
    static constexpr char kDefaultPython[] = "/usr/bin/python3";
    // PATH of the script, whose environment holds nothing else (ours is not inherited).
    static constexpr char kScriptSearchPath[] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

    // python: the interpreter that runs the scripts.
    explicit PallexAnalyzer(QString python = QString::fromLatin1(kDefaultPython));
    // Cancels a run still going and waits for its thread (at most the grace period of a script that ignores
    // SIGTERM).
    ~PallexAnalyzer();
    PallexAnalyzer(const PallexAnalyzer&) = delete;
    PallexAnalyzer& operator=(const PallexAnalyzer&) = delete;

    // Not owned, held weakly: nullptr once the delegate has been destroyed.
    PallexAnalyzerDelegate* delegate() const;
    void setDelegate(PallexAnalyzerDelegate* delegate);

    // Runs `python script capture` and returns at once; the result follows on the main thread. A run still
    // going is cancelled first.
    void analyzeCapture(const QString& capturePath, const QString& scriptPath);
    // Terminates the script (SIGTERM, then SIGKILL after the grace period, on the run's thread, which reaps
    // it); no result is reported for the run afterwards. Returns at once.
    void cancel();

    bool canceled() const { return canceled_; }
    // From analyzeCapture until the run's thread has finished and its end has been handled on the main
    // thread.
    bool isRunning() const { return running_; }
    // The script's process id while it runs, 0 when there is none.
    pid_t pid() const { return process_ ? process_->pid() : 0; }
    const QString& python() const { return python_; }

    // Where a script's output on capturePath is kept: beside it, with ".out" appended (x.pcapng.out).
    static QString outputPathForCapture(const QString& capturePath);
    // Writes output, UTF-8, to outputPathForCapture, replacing any file there; returns that path.
    static Result<QString> saveOutput(const QString& capturePath, const QString& output);

private:
    struct RunResult {
        bool succeeded = false;
        QByteArray output;
        QByteArray errors;
    };
    // outputArrived: called on the run's thread with each part of standard output read.
    std::optional<RunResult> runTask(const std::function<void(QByteArray)>& outputArrived);
    void deliverOutput(unsigned generation, const QByteArray& output);
    void finishRun(unsigned generation, std::optional<RunResult> result);
    void wake();

    const QString python_;
    PallexAnalyzerDelegate* delegate_ = nullptr;  // main thread
    std::weak_ptr<const int> delegateLifetime_;   // main thread
    bool running_ = false;                        // main thread
    unsigned generation_ = 0;                     // main thread: which run a posted result belongs to
    std::optional<QStringDecoder> outputDecoder_;  // main thread: the current run's standard output so far
    // Set on the main thread, read by the run's thread.
    std::atomic<bool> canceled_ = false;
    std::unique_ptr<SpawnedProcess> process_;
    UniqueFd standardOutput_;  // reading ends, the run's thread's
    UniqueFd standardError_;
    UniqueFd wakeup_;  // eventfd: cancel() interrupts the run's poll
    // Expires with the analyzer; posted results check it on the main thread, where the analyzer is destroyed.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::optional<NamedThread> thread_;
};

}  // namespace pallex
