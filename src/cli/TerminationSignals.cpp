#include "cli/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace pallex::cli {
namespace {

// A signal handler can reach nothing but process-wide state: the pipe's write end, set while an instance
// lives.
volatile std::sig_atomic_t signalWriteFd = -1;

// Async-signal context: write() only. The pipe is non-blocking, so a full pipe (signals nobody has read yet)
// drops the byte instead of blocking the interrupted thread.
void forwardSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
    errno = savedErrno;
}

void setDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted: a libpcap poll or a file read on another thread must not fail because of a Ctrl-C.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::install(Handlers handlers) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Error{errno, std::string("Cannot watch for Ctrl-C: ") + std::strerror(errno)};
    }
    auto installed =
        std::make_unique<TerminationSignals>(Key(), UniqueFd(fds[0]), UniqueFd(fds[1]), std::move(handlers));
    signalWriteFd = installed->writeEnd_.get();
    setDisposition(forwardSignal);
    return installed;
}

TerminationSignals::TerminationSignals(Key, UniqueFd readEnd, UniqueFd writeEnd, Handlers handlers)
    : readEnd_(std::move(readEnd)), writeEnd_(std::move(writeEnd)), handlers_(std::move(handlers)) {
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readSignals(); });
}

TerminationSignals::~TerminationSignals() {
    restoreDefaults();
    signalWriteFd = -1;
}

void TerminationSignals::restoreDefaults() {
    setDisposition(SIG_DFL);
}

void TerminationSignals::readSignals() {
    unsigned char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(readEnd_.get(), bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            ++received_;
            if (received_ == 1) {
                if (handlers_.first) handlers_.first();
            } else if (received_ == 2) {
                restoreDefaults();
                if (handlers_.second) handlers_.second(bytes[i]);
            }
        }
    }
}

}  // namespace pallex::cli
