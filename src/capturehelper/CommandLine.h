// The command line of pallex-capture, checked for form before anything is touched:
//   list [--simulate]
//   capture --interface NAME [--channel N/B/W | --hop N/B/W,... --dwell MS] [--snaplen BYTES]
//           [--report-fd FD] [--simulate [--simulate-load FRAMES_PER_SECOND]]
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capturehelper/CaptureFailure.h"
#include "wifi/NetworkInterfaceName.h"
#include "wifi/WiFiChannel.h"

namespace pallex::capturehelper {

struct ListCommand {
    bool simulate = false;
};

struct CaptureCommand {
    std::string interfaceName;
    std::optional<WiFiChannel> channel;  // --channel
    std::vector<WiFiChannel> hop;        // --hop, in the order given
    int dwellMilliseconds = 0;           // with --hop
    int snaplen = 65535;
    int reportFd = 2;
    bool simulate = false;
    // With --simulate: frames per second of a busy network the simulated radio also hears on the first
    // channel captured (a benchmark's offered load); 0 for none.
    int simulateLoad = 0;
};

using Command = std::variant<ListCommand, CaptureCommand>;

// The command, or an "invalid" failure naming the first problem. The report descriptor is only checked for
// being open here; the caller reports a failure on it when it is usable.
std::variant<Command, CaptureFailure> parseCommandLine(const std::vector<std::string>& arguments);


// "N/B/W" with a known band and width code.
std::optional<WiFiChannel> parseChannel(const std::string& text);

}  // namespace pallex::capturehelper
