// Ctrl-C and SIGTERM for a capture run: the handler only writes the signal's number into a pipe, and the main
// thread's event loop reads it there, so everything the signal causes runs on the main thread.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex::cli {

class TerminationSignals {
public:
    // first: the first SIGINT or SIGTERM (stop as the Stop command does). second: the next one, with its
    // number; the default dispositions are back in force before it is called, so a third signal ends the
    // process the ordinary way. Both run on the main thread, from its event loop.
    struct Handlers {
        std::function<void()> first;
        std::function<void(int signalNumber)> second;
    };

    // Installs the handlers for SIGINT and SIGTERM. At most one instance at a time.
    static Result<std::unique_ptr<TerminationSignals>> install(Handlers handlers);
    // Restores the default dispositions.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Main thread: back to the default dispositions (the run is past the point where a stop means anything).
    void restoreDefaults();

    // Only install() can make the key.
    class Key {
        friend class TerminationSignals;
        Key() = default;
    };
    TerminationSignals(Key, UniqueFd readEnd, UniqueFd writeEnd, Handlers handlers);

private:
    void readSignals();

    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    Handlers handlers_;
    int received_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pallex::cli
