// The capture command: checks the request against the radio, locks the radio, puts it in monitor mode and on
// the channel, then copies frames from libpcap to standard output as pcapng until told to stop, and restores
// the radio. Main thread (the hopper has its own).
#pragma once

#include "capturehelper/CommandLine.h"
#include "capturehelper/ReportWriter.h"

namespace pallex::capturehelper {

// The exit status; every failure has been reported once on `reports`.
int runCapture(const CaptureCommand& command, ReportWriter& reports);

}  // namespace pallex::capturehelper
