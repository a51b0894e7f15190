// Which Wi-Fi adapter captures: the one the user chose by name, else the automatic choice. Pure: any thread,
// though the answers it asks of the interfaces (association) may query NetworkManager, so callers use it on
// the main thread before a capture.
#pragma once

#include <QString>
#include <vector>

namespace pallex {

class WiFiInterface;

// The interface named `preferredName` when there is one; otherwise (and for an empty name, "Automatic"):
// an interface that can do monitor mode and does not carry the active connection — capturing on it leaves the
// user online and asks nothing — else the interface of the active connection, else the first that can do
// monitor mode, else the first. Null for an empty list.
WiFiInterface* chooseWiFiAdapter(const std::vector<WiFiInterface*>& interfaces, const QString& preferredName);

}  // namespace pallex
