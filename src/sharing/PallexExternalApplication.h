// The external application runner: starts a live analyser whose standard input is a pipe the capture writer
// feeds, and tells its delegate on the main thread when the analyser has exited. Also the two small process
// tools it is built on (a close-on-exec pipe and a spawned child that is always reaped), which the script
// analyzer shares. Threads: see each class.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

// A pipe whose two ends are close-on-exec, so no child inherits them unless it is given one as a standard
// stream. Thread-compatible (one owner at a time).
class ProcessPipe {
public:
    static Result<ProcessPipe> create();

    // -1 once closed or released.
    int readEnd() const { return read_.get(); }
    int writeEnd() const { return write_.get(); }
    // Hands the writing end to a new owner: the capture writer, which closes it when it closes. The pipe
    // then no longer closes it, so the analyser sees the end of its input when the writer closes.
    int releaseWriteEnd() { return write_.release(); }
    // Hands the reading end to a new owner (a reader of the child's output).
    int releaseReadEnd() { return read_.release(); }
    void closeWriteEnd() { write_.reset(); }
    void closeReadEnd() { read_.reset(); }

private:
    ProcessPipe(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}

    UniqueFd read_;
    UniqueFd write_;
};

// How a child ended: its exit code, or the signal that killed it.
struct ProcessTermination {
    bool signaled = false;
    int status = 0;  // exit code, or signal number when signaled
    bool succeeded() const { return !signaled && status == 0; }
};

// A child process in a process group of its own, started with posix_spawn. It inherits only the standard
// streams it is given (every other descriptor is closed in the child), default signal dispositions (our
// ignored SIGPIPE is not passed on) and an empty signal mask. Signals go through a pidfd or to a group whose
// leader is not yet reaped, so they never reach a recycled process id.
// Threads: reap() on exactly one thread, once; everything else from any thread.
class SpawnedProcess {
public:
    struct Launch {
        std::string program;                                  // a path; PATH is not searched
        std::vector<std::string> arguments;                   // after argv[0], which is the program
        std::optional<std::vector<std::string>> environment;  // "NAME=value"; replaces ours when given
        int standardInput = -1;                               // -1: the child shares ours
        int standardOutput = -1;
        int standardError = -1;
    };

    // How long a child gets to quit after SIGTERM before it is killed.
    static constexpr std::chrono::milliseconds kTerminationGracePeriod{2000};

    static Result<std::unique_ptr<SpawnedProcess>> spawn(const Launch& launch);
    // A child nobody reaped is terminated and reaped here (blocks up to the grace period and then a little).
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The pidfd: readable once the process has ended.
    int exitDescriptor() const { return pidfd_.get(); }
    // Waits at most timeout for the process to end (it is not reaped). True when it has ended.
    bool waitForExit(std::chrono::milliseconds timeout) const;
    // Sends signal to the child's process group, unless it has been reaped.
    void signalGroup(int signal);
    // Blocks until the process ends, then reaps it.
    ProcessTermination reap();
    // SIGTERM to the group; if the process is still there after grace, SIGKILL. Does not reap.
    void terminate(std::chrono::milliseconds grace);

private:
    SpawnedProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    const pid_t pid_;
    const UniqueFd pidfd_;
    // Reaping happens only under the lock, so signalGroup never addresses a group id that has been freed.
    std::mutex mutex_;
    bool reaped_ = false;
};

class PallexExternalApplication;

// Told on the main thread; the default does nothing (the operation is optional).
class PallexExternalApplicationDelegate {
public:
    virtual ~PallexExternalApplicationDelegate() = default;
    // The program has exited; its exit status is not examined. The delegate may destroy the runner here.
    virtual void externalApplicationDidTerminate(PallexExternalApplication& application);

protected:
    PallexExternalApplicationDelegate() = default;
    // A copy is a delegate of its own, with its own lifetime.
    PallexExternalApplicationDelegate(const PallexExternalApplicationDelegate&) {}
    PallexExternalApplicationDelegate& operator=(const PallexExternalApplicationDelegate&) { return *this; }

private:
    friend class PallexExternalApplication;
    // Expires when the delegate is destroyed (on the main thread, where the notices run). Runners hold it
    // weakly, so a delegate that goes first is simply no longer called.
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
};

// One external program fed a live capture through a pipe.
// Threads: thread-bound to the main thread (create, run, cleanup, destroy there); one named thread per
// runner waits for the program and posts the notice to the main thread. A notice posted before the runner or
// its delegate went away is dropped.
class PallexExternalApplication {
public:
    // The prepared program (a path) and its arguments, and the pipe whose reading end becomes its standard
    // input. The writing end is the capture writer's (ProcessPipe::releaseWriteEnd) or stays in the pipe.
    PallexExternalApplication(QString program, QStringList arguments, ProcessPipe pipe);
    // Closes what the pipe still holds, then terminates a program still running (SIGTERM, then SIGKILL after
    // SpawnedProcess::kTerminationGracePeriod) and reaps it.
    ~PallexExternalApplication();
    PallexExternalApplication(const PallexExternalApplication&) = delete;
    PallexExternalApplication& operator=(const PallexExternalApplication&) = delete;

    // Not owned, held weakly: nullptr once the delegate has been destroyed.
    PallexExternalApplicationDelegate* delegate() const;
    void setDelegate(PallexExternalApplicationDelegate* delegate);

    // Launches the program and starts waiting for it; returns its process id. Runs once.
    Result<pid_t> run();
    // Closes the pipe's writing end (the program sees the end of its input), then its reading end (a writer
    // still writing gets EPIPE once the program has gone). Only the ends the pipe still holds.
    void cleanup();
    // Main thread: lets a program the user may be looking at live on: closes our ends of its pipe and keeps the
    // runner (and its waiter, which reaps the program when it ends) for the rest of the process, so the program
    // is never terminated for us.
    static void letRun(std::unique_ptr<PallexExternalApplication> application);

    const QString& program() const { return program_; }
    const QStringList& arguments() const { return arguments_; }
    const ProcessPipe& pipe() const { return pipe_; }
    // 0 before run().
    pid_t pid() const { return process_ ? process_->pid() : 0; }
    // From a successful run() until the exit notice has been handled on the main thread.
    bool isRunning() const { return running_; }

private:
    const QString program_;
    const QStringList arguments_;
    ProcessPipe pipe_;
    PallexExternalApplicationDelegate* delegate_ = nullptr;
    std::weak_ptr<const int> delegateLifetime_;
    bool running_ = false;
    std::unique_ptr<SpawnedProcess> process_;
    // Notices hold a weak reference to this token: it goes first in the destructor, on the main thread,
    // where the notices run, so a notice never reaches a destroyed runner.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::optional<NamedThread> waiter_;
};

}  // namespace pallex
