// NetworkManager's D-Bus API (org.freedesktop.NetworkManager): device by interface name, its active access
// point, the access point's Ssid. Runs on the caller's thread; blocking calls with short timeouts.
#include "wifi/NetworkManagerWiFi.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>
#include <cerrno>

#include "wifi/SSIDText.h"

namespace pallex {
namespace {

constexpr int kCallTimeoutMs = 2000;
const QString kService = QStringLiteral("org.freedesktop.NetworkManager");

std::optional<QVariant> property(const QDBusConnection& bus, const QString& path, const QString& interface,
                                 const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
}

}  // namespace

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
    const std::optional<QVariant> accessPoint =
        property(bus_, *device, QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                 QStringLiteral("ActiveAccessPoint"));
    if (!accessPoint) return std::nullopt;
    const QString accessPointPath = qvariant_cast<QDBusObjectPath>(*accessPoint).path();
    // "/" is NetworkManager's "no access point".
    if (accessPointPath.isEmpty() || accessPointPath == QLatin1String("/")) return std::nullopt;
    const std::optional<QVariant> ssid =
        property(bus_, accessPointPath, QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"),
                 QStringLiteral("Ssid"));
    if (!ssid || !ssid->canConvert<QByteArray>()) return std::nullopt;
    return ssidText(ssid->toByteArray());
}

Result<void> NetworkManagerWiFi::disconnectInterface(const QString& interfaceName) const {
    const Result<QString> device = devicePath(interfaceName);
    if (!device) return device.error();
    const QDBusMessage call = QDBusMessage::createMethodCall(
        kService, *device, QStringLiteral("org.freedesktop.NetworkManager.Device"),
        QStringLiteral("Disconnect"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Error{EIO, (QStringLiteral("NetworkManager could not disconnect ") + interfaceName +
                           QStringLiteral(": ") + reply.errorMessage() + QStringLiteral(" (") +
                           reply.errorName() + QStringLiteral(")."))
                              .toStdString()};
    }
    return {};
}

}  // namespace pallex
