// The external application runner: starts a live analyser whose standard input is a pipe the capture writer
// feeds, and tells its delegate on the main thread when the analyser has exited. Threads: see each class.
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
#include "platform/ProcessPipe.h"
#include "platform/Result.h"
#include "platform/SpawnedProcess.h"

namespace pallex {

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
