// What leaving a Wi-Fi network left behind: enough to join the same network again on the same device once a
// capture is over. A value; made on the main thread before a capture, used on the thread that ends it.
#pragma once

#include <QString>

namespace pallex {

struct WiFiDisconnection {
    // The network that was left, for the log; empty when the platform withheld its name.
    QString networkName;
    // NetworkManager's device and the settings connection that was active on it (object paths); empty
    // without NetworkManager.
    QString devicePath;
    QString connectionPath;
    // Whether this program can join the network again itself. Without NetworkManager (iwd, a plain
    // wpa_supplicant) the user has to, from the network settings.
    bool canReconnect = false;
};

}  // namespace pallex
