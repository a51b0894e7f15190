// pallex-capture: the one program that holds CAP_NET_RAW and CAP_NET_ADMIN. It lists wireless interfaces, or
// captures from one in monitor mode (pcapng on standard output, JSON reports on a descriptor) and restores
// it. Main thread; the capture adds the hopper thread and, when simulated, the radio's generator.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capturehelper/CaptureRun.h"
#include "capturehelper/CommandLine.h"
#include "capturehelper/InterfaceList.h"
#include "capturehelper/ReportWriter.h"

namespace {

// A privileged program keeps nothing it was handed by accident: every descriptor but the standard three and
// the report descriptor is closed.
void closeInheritedDescriptors(int keep) {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != keep) ::close(fd);
        }
        return;
    }
    std::vector<int> open;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != keep && fd != own) open.push_back(fd);
    }
    ::closedir(directory);
    for (const int fd : open) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pallex::capturehelper;
    ::signal(SIGPIPE, SIG_IGN);  // a closed reader shows as EPIPE and ends the capture cleanly
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parseCommandLine(arguments);
    if (auto* failure = std::get_if<CaptureFailure>(&parsed)) {
        closeInheritedDescriptors(-1);
        ReportWriter(STDERR_FILENO).failure(*failure);
        return failure->exitCode;
    }
    const Command& command = std::get<Command>(parsed);
    if (const auto* list = std::get_if<ListCommand>(&command)) {
        closeInheritedDescriptors(-1);
        return runList(list->simulate);
    }
    const CaptureCommand& capture = std::get<CaptureCommand>(command);
    closeInheritedDescriptors(capture.reportFd);
    ReportWriter reports(capture.reportFd);
    return runCapture(capture, reports);
}
