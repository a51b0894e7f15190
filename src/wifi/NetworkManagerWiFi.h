// What NetworkManager knows about a Wi-Fi interface, over the system D-Bus: the network it is connected to,
// and leaving that network so NetworkManager does not join it again behind a capture. Thread-safe
// (QDBusConnection is); each call blocks for at most a couple of seconds, so callers use it on the main
// thread before a capture.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

#include "platform/Result.h"

namespace pallex {

class NetworkManagerWiFi {
public:
    // Production passes QDBusConnection::systemBus(); tests a private bus with a stand-in NetworkManager.
    explicit NetworkManagerWiFi(QDBusConnection systemBus) : bus_(std::move(systemBus)) {}

    // The SSID of the access point the device with this interface name is connected to; none without
    // NetworkManager, for an unknown or non-wireless device, without an active access point, or for an SSID
    // that is hidden or not UTF-8.
    std::optional<QString> ssidForInterface(const QString& interfaceName) const;

    // Disconnects the device (NetworkManager then leaves it alone until asked to connect); an error when
    // NetworkManager is absent or does not manage the interface.
    Result<void> disconnectInterface(const QString& interfaceName) const;

private:
    Result<QString> devicePath(const QString& interfaceName) const;

    QDBusConnection bus_;
};

}  // namespace pallex
