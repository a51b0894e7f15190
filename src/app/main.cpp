// Entry point of the tray application (main thread). For now it reports its version; the status item follows.
#include <csignal>
#include <cstdio>

#include "ui/PallexUi.h"

int main() {
    // Writes to a closed pipe (an analyser that quit) must return an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("%s\n", pallex::ui::versionText());
    return 0;
}
