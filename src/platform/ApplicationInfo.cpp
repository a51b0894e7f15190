/*
 * Joins the build's name, version and number into one string.
 */
#include "platform/ApplicationInfo.h"

#include "PallexVersion.h"

namespace pallex {
std::string userApplicationText() {
    return std::string(kName) + " " + kVersion + " (" + kBuild + ")";
}
}  // namespace pallex
