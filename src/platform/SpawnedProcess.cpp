// Spawning, signalling and reaping children. Threads: see the header.
#include "platform/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/Log.h"

// glibc 2.36 declares these without C linkage (no __BEGIN_DECLS in the header); later versions add it.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace pallex {
namespace {

std::string errnoText(int error) {
    return std::generic_category().message(error);
}

// RAII for the two posix_spawn parameter objects.
struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t value;
};

struct SpawnAttributes {
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t value;
};

// posix_spawn wants mutable C strings; they point into `strings`, which must outlive the call.
std::vector<char*> cStringArray(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace


Result<std::unique_ptr<SpawnedProcess>> SpawnedProcess::spawn(const Launch& launch) {
    SpawnActions actions;
    SpawnAttributes attributes;
    int error = 0;
    const auto redirect = [&](int fd, int target) {
        if (fd >= 0 && error == 0) error = posix_spawn_file_actions_adddup2(&actions.value, fd, target);
    };
    redirect(launch.standardInput, STDIN_FILENO);
    redirect(launch.standardOutput, STDOUT_FILENO);
    redirect(launch.standardError, STDERR_FILENO);
    // Our descriptors are close-on-exec, but other code in the process (libraries) may not be so careful.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);

    sigset_t allSignals;
    sigset_t noSignals;
    sigfillset(&allSignals);
    sigemptyset(&noSignals);
    if (error == 0) {
        error = posix_spawnattr_setflags(
            &attributes.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes.value, 0);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes.value, &allSignals);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes.value, &noSignals);
    if (error != 0) return Error{error, "Could not prepare " + launch.program + ": " + errnoText(error)};

    std::vector<std::string> argumentStrings{launch.program};
    argumentStrings.insert(argumentStrings.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv = cStringArray(argumentStrings);
    std::vector<std::string> environmentStrings = launch.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = cStringArray(environmentStrings);

    pid_t pid = 0;
    error = posix_spawn(&pid, launch.program.c_str(), &actions.value, &attributes.value, argv.data(),
                        launch.environment ? envp.data() : environ);
    if (error != 0) return Error{error, "Could not start " + launch.program + ": " + errnoText(error)};

    // The child is ours until we reap it, so its id cannot have been recycled before pidfd_open.
    UniqueFd pidfd(pidfd_open(pid, 0));
    if (!pidfd.valid()) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error{openError, "Could not watch " + launch.program + ": " + errnoText(openError)};
    }
    return std::unique_ptr<SpawnedProcess>(new SpawnedProcess(pid, std::move(pidfd)));
}

SpawnedProcess::~SpawnedProcess() {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
    }
    terminate(kTerminationGracePeriod);
    reap();
}

bool SpawnedProcess::waitForExit(std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{pidfd_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void SpawnedProcess::signalGroup(int signal) {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    // The child may have left its group; the pidfd still reaches it.
    pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
    ::kill(-pid_, signal);
}

ProcessTermination SpawnedProcess::reap() {
    siginfo_t info{};
    // First wait without reaping: until the child is reaped its group id cannot be reused, so signalGroup on
    // another thread stays safe right up to the reaping below.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (reaped_) return {};
    info = {};
    int result;
    while ((result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                              WEXITED)) < 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
    if (result < 0) {
        // Only when SIGCHLD is ignored process-wide: the kernel reaped the child and kept no status.
        logFormat("Process %d: no exit status (%s)", static_cast<int>(pid_), errnoText(errno).c_str());
        return {false, -1};
    }
    if (info.si_code == CLD_EXITED) return {false, info.si_status};
    return {true, info.si_status};
}

void SpawnedProcess::terminate(std::chrono::milliseconds grace) {
    signalGroup(SIGTERM);
    if (!waitForExit(grace)) {
        logFormat("Process %d did not end within %lld ms of SIGTERM; killing it", static_cast<int>(pid_),
                  static_cast<long long>(grace.count()));
        signalGroup(SIGKILL);
    }
}

}  // namespace pallex
