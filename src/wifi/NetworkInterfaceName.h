// The kernel's rule for network interface names (dev_valid_name): 1–15 bytes, not "." or "..", no '/', ':' or
// white space. Pure: any thread.
#pragma once

#include <string>

namespace pallex {

bool isValidInterfaceName(const std::string& name);

}  // namespace pallex
