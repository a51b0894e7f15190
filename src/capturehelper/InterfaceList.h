// The list command: the wireless interfaces, their mode, whether their adapter can capture in monitor mode
// and the channels it supports, as one JSON document on standard output. Main thread.
#pragma once

namespace pallex::capturehelper {

// The exit status; a failure is reported on standard error.
int runList(bool simulate);

}  // namespace pallex::capturehelper
