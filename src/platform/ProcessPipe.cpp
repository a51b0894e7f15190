// Close-on-exec pipes for children's standard streams. Any thread.
#include "platform/ProcessPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pallex {

Result<ProcessPipe> ProcessPipe::create() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        return Error{error, "Could not create a pipe: " + std::generic_category().message(error)};
    }
    return ProcessPipe(UniqueFd(ends[0]), UniqueFd(ends[1]));
}

}  // namespace pallex
