// A pipe for a child process's standard streams. Thread-compatible (one owner at a time).
#pragma once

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

}  // namespace pallex
