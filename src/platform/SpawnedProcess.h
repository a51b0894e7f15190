// Children started with posix_spawn and always reaped: external analysers, scripts and capture tools.
// Threads: see the class.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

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

}  // namespace pallex
