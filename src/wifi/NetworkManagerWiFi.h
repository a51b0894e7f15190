// What NetworkManager knows about a Wi-Fi interface, over the system D-Bus: whether its device is connected,
// the network it is connected to, leaving that network so NetworkManager does not join it again behind a
// capture, and joining it again afterwards. Thread-safe (QDBusConnection is); each call blocks for at most a
// couple of seconds: the main thread before a capture, the thread that ends a capture after it.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/Result.h"
#include "wifi/WiFiDisconnection.h"

namespace pallex {

class NetworkManagerWiFi {
public:
    // NMDeviceState values that matter here.
    static constexpr std::uint32_t kStateUnmanaged = 10;
    static constexpr std::uint32_t kStateDisconnected = 30;
    static constexpr std::uint32_t kStateActivated = 100;

    // Production passes QDBusConnection::systemBus(); tests a private bus with a stand-in NetworkManager.
    explicit NetworkManagerWiFi(QDBusConnection systemBus) : bus_(std::move(systemBus)) {}

    // The SSID of the access point the device with this interface name is connected to; none without
    // NetworkManager, for an unknown or non-wireless device, without an active access point, or for an SSID
    // that is hidden or not UTF-8.
    std::optional<QString> ssidForInterface(const QString& interfaceName) const;

    // The device's State (NMDeviceState); none without NetworkManager or for a device it does not know.
    std::optional<std::uint32_t> deviceState(const QString& interfaceName) const;
    // NetworkManager knows the device and manages it: it can connect it again.
    bool managesInterface(const QString& interfaceName) const;

    // Disconnects the device and says which connection was active on it. NetworkManager then blocks
    // autoconnect on the device until something activates a connection there: reconnect() does. An error when
    // NetworkManager is absent, does not manage the interface or refuses.
    Result<WiFiDisconnection> disconnectInterface(const QString& interfaceName) const;

    // Activates the connection that was left on its device again: true when asked, false when the device was
    // activated meanwhile (the user connected elsewhere), which is left alone. An error when NetworkManager
    // refuses or is gone, or nothing was remembered.
    Result<bool> reconnect(const WiFiDisconnection& left) const;

private:
    Result<QString> devicePath(const QString& interfaceName) const;
    std::optional<std::uint32_t> stateOfDevice(const QString& devicePath) const;

    QDBusConnection bus_;
};

}  // namespace pallex
