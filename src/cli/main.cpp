// pallex-cli: the capture controller without a tray, for scripting and measuring. Main thread.
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

#include "cli/CliCommands.h"
#include "platform/ApplicationInfo.h"
#include "platform/Preferences.h"
#include "settings/KeyringPreferenceStore.h"
#include "settings/SecretStore.h"

namespace pallex::cli {
namespace {
// The help for the whole tool. The lines for "sensors" also stand in kSensorsUsage, and the
// channel ranges and the default search time repeat values from the code, so a change there has to
// be made here as well.
constexpr const char* kUsage =
    "usage: pallex-cli capture --read FILE|- [--output DIR | --ask | --cloudshark | --packets]\n"
    "       pallex-cli capture --wifi [IFACE | --interface IFACE] [--simulate]\n"
    "                          [--channel N[/WIDTH] | --hop 2.4|5|2.4+5|2.4+6|5+6|6|psc|all\n"
    "                           | --channels N,N,...]\n"
    "                          [--output DIR | --ask | --cloudshark | --packets]\n"
    "                          [--limit N{KB,MB,s,min,frames}] [--files N] [--no-rotate] [--pcap] [--slice]\n"
    "                          [--live] [--ignore-limits] [--duration SECONDS] [--quiet]\n"
    "       pallex-cli capture --sensor NAME [--interface IF] [--channel CH] [--width W]\n"
    "                          [--user USER] [--password-stdin] [--yes-trust-host-key] [options as above]\n"
    "       pallex-cli capture --sensors NAME[:IF]@CH[/WIDTH] [--sensors ...] [--user USER] [--password-stdin]\n"
    "                          [--yes-trust-host-key] [options as above]\n"
    "       pallex-cli capture --device NAME|KEY|/dev/TTY [--channel N] [--output DIR ...] [--duration S]\n"
    "       pallex-cli devices list\n"
    "       pallex-cli prefs list | get KEY | set KEY VALUE\n"
    "       pallex-cli sensors list | discover [--timeout S] | add NAME ADDRESS [PORT] | remove NAME\n"
    "                          | import FILE | export FILE\n"
    "       pallex-cli sensors diagnose NAME [--user USER] [--password-stdin] [--yes-trust-host-key]\n"
    "       pallex-cli wifi list [--simulate]\n"
    "       pallex-cli --version | --help\n"
    "\n"
    "  --read -       replays a pcap or pcapng stream from standard input\n"
    "  --output DIR   created (mode 0700) when it does not exist\n"
    "  --ask          asks where to save; needs a terminal on standard input\n"
    "  --device       a capture device by name or key (see devices list); a serial port given by its path\n"
    "                 is driven as a RapidConnect Zigbee stick; --channel is its 802.15.4 channel (11 to 26,\n"
    "                 default 11)\n"
    "  --duration S   stops after S seconds (0.001 to 2147483)\n"
    "  --interface    the Wi-Fi adapter to capture with; without it the adapter is chosen as in the menu;\n"
    "                 with --simulate, the name of the simulated adapter (default pallexsim0)\n"
    "  --sensor       a sensor of `pallex-cli sensors list`; keys from the SSH agent and ~/.ssh are tried\n"
    "                 first, then the password (--password-stdin reads one line); the user is the login name\n"
    "                 (\"wlanpi\" for a WLAN Pi) unless --user says otherwise\n"
    "  discover       searches the local network (mDNS, through the Avahi daemon) for S seconds (default 5)\n"
    "                 and prints the sensors found\n"
    "  CH             a channel number (1-14: 2.4 GHz, 32-177: 5 GHz) or a frequency in MHz (6 GHz: 5955...)\n"
    "  --yes-trust-host-key  trusts a sensor's host key seen for the first time (a changed key is refused)\n"
    "  Ctrl-C or SIGTERM stops the capture and saves it; a second one ends at once, leaves the file in\n"
    "  the capture cache and exits with 130 (SIGINT) or 143 (SIGTERM).\n";
}  // namespace

// Gives code outside this file access to the text, whose constant is local to it. The pointer
// refers to static storage, stays valid for the whole run and must not be freed.
const char* usageText() {
    return kUsage;
}

}  // namespace pallex::cli

int main(int argc, char** argv) {
    // Writes to a closed pipe (an analyser that quit) must return an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to exist before a command uses event loops, timers or child processes, and lives until
    // main() returns. Its event loop is not started here; discover, for one, runs a loop of its
    // own.
    QCoreApplication app(argc, argv);
    // Taken from Qt rather than argv, so the arguments are already decoded to QString. The first
    // entry is the program's name and is dropped.
    QStringList arguments = app.arguments().mid(1);
    // Must come before takeFirst(), which requires a list that is not empty.
    if (arguments.isEmpty()) {
        std::fputs(pallex::cli::usageText(), stderr);
        return 2;
    }
    const QString command = arguments.takeFirst();
    // Help that was asked for goes to standard output with status 0, whereas the same text after a
    // mistake goes to standard error with status 2. It is answered before the preference store is
    // set up, which it does not need.
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        std::fputs(pallex::cli::usageText(), stdout);
        return 0;
    }
    // The same preferences as the application's, upload credentials in the desktop keyring.
    pallex::KeyringPreferenceStore::install(pallex::Preferences::standard(), pallex::SecretStore::shared());
    // Each command gets the arguments without its own name and returns the process's exit status.
    // For "pallex-cli sensors remove lab", runSensors() receives "remove" and "lab". The
    // preference store is installed by now, so the commands find it in place.
    if (command == QLatin1String("capture")) return pallex::cli::runCapture(arguments);
    if (command == QLatin1String("devices")) return pallex::cli::runDevices(arguments);
    if (command == QLatin1String("prefs")) return pallex::cli::runPrefs(arguments);
    if (command == QLatin1String("sensors")) return pallex::cli::runSensors(arguments);
    if (command == QLatin1String("wifi")) return pallex::cli::runWiFi(arguments);
    if (command == QLatin1String("--version")) {
        std::printf("%s\n", pallex::userApplicationText().c_str());
        return 0;
    }
    // Reached only by an unknown command; a known command with wrong arguments is handled by its
    // own function.
    std::fputs(pallex::cli::usageText(), stderr);
    return 2;
}
