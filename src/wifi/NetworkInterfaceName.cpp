// See NetworkInterfaceName.h.
#include "wifi/NetworkInterfaceName.h"

#include <algorithm>
#include <cctype>

namespace pallex {

// Accepts a name only if its length, the two reserved names and every byte pass; length counts
// bytes, not characters.
bool isValidInterfaceName(const std::string& name) {
    return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) {
               // The cast matters: std::isspace is undefined for negative values, which bytes
               // above 127 can be.
               return c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c));
           });
}

}  // namespace pallex
