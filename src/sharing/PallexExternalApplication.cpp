// The live-analyser runner. Its public operations run on the main thread; its waiter thread only reaps the
// child and posts the notice.
#include "sharing/PallexExternalApplication.h"

#include <cerrno>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace pallex {

void PallexExternalApplicationDelegate::externalApplicationDidTerminate(PallexExternalApplication&) {}

PallexExternalApplicationDelegate* PallexExternalApplication::delegate() const {
    // With no delegate set the weak token is empty, which also counts as expired, so both cases
    // give nullptr.
    return delegateLifetime_.expired() ? nullptr : delegate_;
}

void PallexExternalApplication::setDelegate(PallexExternalApplicationDelegate* delegate) {
    delegate_ = delegate;
    delegateLifetime_ = delegate != nullptr ? delegate->lifetime_ : std::weak_ptr<const int>();
}

PallexExternalApplication::PallexExternalApplication(QString program, QStringList arguments, ProcessPipe pipe)
    : program_(std::move(program)), arguments_(std::move(arguments)), pipe_(std::move(pipe)) {}

PallexExternalApplication::~PallexExternalApplication() {
    alive_.reset();
    cleanup();
    // The zero wait only asks whether the program has already ended, so one that has is not
    // signalled.
    if (process_ && !process_->waitForExit(std::chrono::milliseconds::zero())) {
        logFormat("Terminating %s (pid %d)", program_.toLocal8Bit().constData(), static_cast<int>(pid()));
        process_->terminate(SpawnedProcess::kTerminationGracePeriod);
    }
    // This must follow terminate(): the waiter blocks in reap() until the program ends, so joining
    // it earlier could hang the main thread.
    waiter_.reset();  // joins the waiter, which has reaped the child
}

Result<pid_t> PallexExternalApplication::run() {
    // process_ stays set after the program exits, so a second run is refused even then. A failed
    // spawn leaves it null, and run() may be called again.
    if (process_) return Error{EALREADY, program_.toStdString() + " has already been run."};
    if (pipe_.readEnd() < 0)
        return Error{EBADF, "The input pipe of " + program_.toStdString() + " is closed."};

    SpawnedProcess::Launch launch;
    launch.program = program_.toStdString();
    for (const QString& argument : arguments_) launch.arguments.push_back(argument.toStdString());
    launch.standardInput = pipe_.readEnd();
    Result<std::unique_ptr<SpawnedProcess>> spawned = SpawnedProcess::spawn(launch);
    if (!spawned) {
        logLine(spawned.error().message);
        return spawned.error();
    }
    process_ = std::move(*spawned);
    running_ = true;

    // The waiter works on a raw process pointer and its own copy of the name. The pointer stays
    // valid because the destructor joins this thread before process_ is destroyed.
    waiter_.emplace("pallex-extapp", [this, process = process_.get(), name = launch.program,
                                      alive = std::weak_ptr<int>(alive_)](const std::stop_token&) {
        const ProcessTermination end = process->reap();
        logFormat("%s (pid %d) ended: %s %d", name.c_str(), static_cast<int>(process->pid()),
                  end.signaled ? "signal" : "status", end.status);
        dispatchMain([this, alive] {
            if (alive.expired()) return;
            // Cleared before the delegate is called, so isRunning() is already false inside the
            // notice and no member is touched after it, when the runner may be gone.
            running_ = false;
            if (PallexExternalApplicationDelegate* target = delegate()) {
                target->externalApplicationDidTerminate(*this);
            }
        });
    });
    return process_->pid();
}

void PallexExternalApplication::letRun(std::unique_ptr<PallexExternalApplication> application) {
    if (!application) return;
    application->cleanup();
    // The exit notice still arrives later, but then it only clears running_.
    application->setDelegate(nullptr);
    // Kept reachable for the rest of the process; the waiter thread reaps the program whenever it ends.
    static std::vector<std::unique_ptr<PallexExternalApplication>>* const running =
        new std::vector<std::unique_ptr<PallexExternalApplication>>();
    // The vector is never deleted, so no runner's destructor runs at process exit, where it would
    // terminate a program still open.
    running->push_back(std::move(application));
}

void PallexExternalApplication::cleanup() {
    pipe_.closeWriteEnd();
    pipe_.closeReadEnd();
}

}  // namespace pallex
