// Identity of this build: name, version and build number, as the capture files and the About panel report it.
// Thread-safe (constants).
#pragma once

#include <string>

namespace pallex {
// "Pallex <version> (<build>)".
std::string userApplicationText();
}  // namespace pallex
