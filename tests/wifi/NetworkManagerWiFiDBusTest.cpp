// NetworkManagerWiFi against a stand-in NetworkManager (tests/peers/fake-networkmanager.py) on a private bus,
// and without NetworkManager or a bus at all. Test main thread; the stand-in is a child process reporting on
// stdout.
#include "wifi/NetworkManagerWiFi.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QStringList>

#include "peers/FakeBusService.h"
#include "platform/PrivateBus.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using test::BusConnection;

TEST(NetworkManagerWiFi, NamesTheNetworkOfAConnectedWirelessDeviceOnly) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    test::FakeBusService networkManager(QStringLiteral("fake-networkmanager.py"), bus.address());
    ASSERT_TRUE(networkManager.ready());
    BusConnection connection(bus.address(), QStringLiteral("nm-ssid-test"));
    const NetworkManagerWiFi wifi(connection.get());

    const struct {
        const char* interfaceName;
        std::optional<QString> ssid;
    } cases[] = {
        {"wlan0", QStringLiteral("Office 5G")},
        {"wlan1", std::nullopt},  // wireless, no active access point
        {"wlan2", std::nullopt},  // an SSID that is not UTF-8
        {"eth0", std::nullopt},   // not wireless
        {"wlan9", std::nullopt},  // unknown to NetworkManager
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interfaceName);
        EXPECT_EQ(wifi.ssidForInterface(QString::fromLatin1(c.interfaceName)), c.ssid);
    }

    // Leaving the network goes through NetworkManager, which then reports no access point.
    const Result<void> disconnected = wifi.disconnectInterface(QStringLiteral("wlan0"));
    EXPECT_TRUE(disconnected.ok()) << disconnected.error().message;
    EXPECT_TRUE(networkManager.waitForLine(QStringLiteral("disconnect wlan0"), 5000));
    EXPECT_EQ(wifi.ssidForInterface(QStringLiteral("wlan0")), std::nullopt);
    const Result<void> unknown = wifi.disconnectInterface(QStringLiteral("wlan9"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().message.find("wlan9"), std::string::npos) << unknown.error().message;
}

TEST(NetworkManagerWiFi, WithoutNetworkManagerThereIsNoNameAtOnce) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    BusConnection empty(bus.address(), QStringLiteral("nm-absent-test"));
    // The first use of the system bus in this process: it reads the address now.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-system-bus");
    for (const QDBusConnection& connection : {empty.get(), QDBusConnection::systemBus()}) {
        const NetworkManagerWiFi wifi(connection);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(wifi.ssidForInterface(QStringLiteral("wlan0")), std::nullopt);
        EXPECT_FALSE(wifi.disconnectInterface(QStringLiteral("wlan0")).ok());
        EXPECT_LT(timer.elapsed(), 1000) << "the main thread waits for this";
    }
}

}  // namespace
}  // namespace pallex
