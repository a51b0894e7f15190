/*
 * Builds the version text on first use and keeps it, so the returned pointer stays valid until the
 * program exits.
 */
#include "ui/PallexUi.h"

#include "platform/ApplicationInfo.h"

namespace pallex::ui {
const char* versionText() {
    static const std::string text = userApplicationText();
    return text.c_str();
}
}  // namespace pallex::ui
