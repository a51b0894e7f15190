// NetworkManager's D-Bus API (org.freedesktop.NetworkManager): device by interface name, its State, active
// access point and active connection, Device.Disconnect and ActivateConnection. Runs on the caller's thread;
// blocking calls with short timeouts.
#include "wifi/NetworkManagerWiFi.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>
#include <cerrno>
#include <string>

#include "wifi/SSIDText.h"

namespace pallex {
namespace {

// Resolves an interface name to NetworkManager's device object, then follows object paths from it
// to read properties or call methods. Reads turn every failure into "no value", while the
// disconnect and reconnect operations return an error with an errno code and text. Disconnecting
// first records the network and its settings connection, and that record is what reconnecting
// needs later. The only state held is the bus connection. The timeout applies to one D-Bus call,
// so a method that makes several can block for their sum.
constexpr int kCallTimeoutMs = 2000;
const QString kService = QStringLiteral("org.freedesktop.NetworkManager");

std::optional<QVariant> property(const QDBusConnection& bus, const QString& path, const QString& interface,
                                 const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    // Get wraps the value in a variant, which is unwrapped here. A reply of another type yields an
    // invalid QVariant rather than none, so callers still have to check what they got.
    return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
}

// An object path property; none for "/", NetworkManager's "no object".
std::optional<QString> pathProperty(const QDBusConnection& bus, const QString& path, const QString& interface,
                                    const QString& name) {
    const std::optional<QVariant> value = property(bus, path, interface, name);
    if (!value) return std::nullopt;
    // A value that is not an object path converts to an empty one, which the next line rejects.
    const QString found = qvariant_cast<QDBusObjectPath>(*value).path();
    if (found.isEmpty() || found == QLatin1String("/")) return std::nullopt;
    return found;
}

std::string replyText(const QDBusMessage& reply) {
    return (reply.errorMessage() + QStringLiteral(" (") + reply.errorName() + QStringLiteral(")")).toStdString();
}

}  // namespace

// Returns ENOTCONN without a bus and ENOENT for every failed lookup, a timeout included; only the
// D-Bus error in the text tells those apart.
Result<QString> NetworkManagerWiFi::devicePath(const QString& interfaceName) const {
    if (!bus_.isConnected()) return Error{ENOTCONN, "The system bus is not reachable."};
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/NetworkManager"), kService,
                                       QStringLiteral("GetDeviceByIpIface"));
    call << interfaceName;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return Error{ENOENT, (QStringLiteral("NetworkManager does not manage ") + interfaceName +
                              QStringLiteral(": ") + reply.errorMessage() + QStringLiteral(" (") +
                              reply.errorName() + QStringLiteral(")."))
                                 .toStdString()};
    }
    return qvariant_cast<QDBusObjectPath>(reply.arguments().front()).path();
}

std::optional<QString> NetworkManagerWiFi::ssidForInterface(const QString& interfaceName) const {
    const Result<QString> device = devicePath(interfaceName);
    if (!device) return std::nullopt;
    // A device that is not wireless lacks this D-Bus interface, so the read fails and the answer
    // is none.
    const std::optional<QString> accessPoint =
        pathProperty(bus_, *device, QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                     QStringLiteral("ActiveAccessPoint"));
    if (!accessPoint) return std::nullopt;
    const std::optional<QVariant> ssid =
        property(bus_, *accessPoint, QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"),
                 QStringLiteral("Ssid"));
    // The SSID arrives as raw bytes, not as a string, and ssidText() decides whether they can be
    // shown as text.
    if (!ssid || !ssid->canConvert<QByteArray>()) return std::nullopt;
    return ssidText(ssid->toByteArray());
}

// Takes the object path so that reconnect() can check a remembered device without looking its name
// up again.
std::optional<std::uint32_t> NetworkManagerWiFi::stateOfDevice(const QString& path) const {
    const std::optional<QVariant> state =
        property(bus_, path, QStringLiteral("org.freedesktop.NetworkManager.Device"), QStringLiteral("State"));
    // Without this check a value of the wrong type would be read as state 0.
    if (!state || !state->canConvert<std::uint32_t>()) return std::nullopt;
    return state->value<std::uint32_t>();
}

std::optional<std::uint32_t> NetworkManagerWiFi::deviceState(const QString& interfaceName) const {
    const Result<QString> device = devicePath(interfaceName);
    if (!device) return std::nullopt;
    return stateOfDevice(*device);
}

bool NetworkManagerWiFi::managesInterface(const QString& interfaceName) const {
    const std::optional<std::uint32_t> state = deviceState(interfaceName);
    // An unreadable state counts as not managed. The comparison is strict: 10 gives false, 30
    // gives true.
    return state && *state > kStateUnmanaged;
}

Result<WiFiDisconnection> NetworkManagerWiFi::disconnectInterface(const QString& interfaceName) const {
    const Result<QString> device = devicePath(interfaceName);
    if (!device) return device.error();
    WiFiDisconnection left;
    // Must be read before the Disconnect call, after which the device has no active access point
    // to ask. A missing name is no error and is stored as an empty string.
    left.networkName = ssidForInterface(interfaceName).value_or(QString());
    left.devicePath = *device;
    // The settings connection, not the active one: an active connection object is gone once it is down.
    if (const std::optional<QString> active =
            pathProperty(bus_, *device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
                         QStringLiteral("ActiveConnection"))) {
        left.connectionPath =
            pathProperty(bus_, *active, QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"),
                         QStringLiteral("Connection"))
                .value_or(QString());
    }
    // Without an active connection the device is still disconnected below, but the result says
    // there is nothing to rejoin.
    left.canReconnect = !left.connectionPath.isEmpty();
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kService, *device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
        QStringLiteral("Disconnect"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    // On failure the details gathered above are dropped and the caller gets only the error.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Error{EIO, "NetworkManager could not disconnect " + interfaceName.toStdString() + ": " +
                              replyText(reply) + "."};
    }
    return left;
}

Result<bool> NetworkManagerWiFi::reconnect(const WiFiDisconnection& left) const {
    if (left.devicePath.isEmpty() || left.connectionPath.isEmpty()) {
        return Error{EINVAL, std::string("No NetworkManager connection was left to rejoin.")};
    }
    if (!bus_.isConnected()) return Error{ENOTCONN, std::string("The system bus is not reachable.")};
    const std::optional<std::uint32_t> state = stateOfDevice(left.devicePath);
    // Only a fully activated device is left alone. Any other state, or one that could not be read,
    // goes on to the request, whose own failure is then reported.
    if (state && *state == kStateActivated) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, QStringLiteral("/org/freedesktop/NetworkManager"), kService,
        QStringLiteral("ActivateConnection"));
    // The order is connection, device, specific object. They are wrapped as object paths because
    // plain strings would be sent with another D-Bus type and not match the method's signature.
    // The "/" names no particular access point and leaves that choice to NetworkManager.
    call << QVariant::fromValue(QDBusObjectPath(left.connectionPath))
         << QVariant::fromValue(QDBusObjectPath(left.devicePath))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Error{EIO, "NetworkManager could not activate " + left.connectionPath.toStdString() + " on " +
                              left.devicePath.toStdString() + ": " + replyText(reply) + "."};
    }
    // True means NetworkManager accepted the request; the connection itself may still be coming
    // up.
    return true;
}

}  // namespace pallex
