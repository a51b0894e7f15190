// NetworkManagerWiFi against a stand-in NetworkManager (tests/peers/fake-networkmanager.py) on a private bus,
// and without NetworkManager or a bus at all: network names, device state, leaving a network and joining it
// again. Test main thread; the stand-in is a child process reporting on stdout.
#include "wifi/NetworkManagerWiFi.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include "peers/FakeBusService.h"
#include "platform/PrivateBus.h"
#include "support/TestSupport.h"
#include "wifi/WiFiInterfaceNl80211.h"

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
    const Result<WiFiDisconnection> disconnected = wifi.disconnectInterface(QStringLiteral("wlan0"));
    // The streamed error() is evaluated only when the expectation fails, so a successful result is
    // never asked for its error.
    EXPECT_TRUE(disconnected.ok()) << disconnected.error().message;
    // The line comes over the child's stdout and not over the bus, so it may arrive after the
    // D-Bus reply has; hence a wait and not a plain look.
    EXPECT_TRUE(networkManager.waitForLine(QStringLiteral("disconnect wlan0"), 5000));
    EXPECT_EQ(wifi.ssidForInterface(QStringLiteral("wlan0")), std::nullopt);
    const Result<WiFiDisconnection> unknown = wifi.disconnectInterface(QStringLiteral("wlan9"));
    // Fatal, because the next line reads error(), which has a meaning only on a failed result.
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().message.find("wlan9"), std::string::npos) << unknown.error().message;
}

class NetworkManagerReconnect : public ::testing::Test {
protected:
    // The members are already built here. The checks sit in SetUp because ASSERT cannot be used in
    // a constructor, and a fatal failure here keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(bus_.address().isEmpty());
        ASSERT_TRUE(networkManager_.ready());
    }
    // What a network applet does when the user picks a network: activate its connection on the device.
    void userActivates(int connection, const QString& interfaceName) {
        // ActivateConnection takes object paths, so the interface name is first turned into a
        // device path. Both calls bypass wifi_, which must not learn of the change from its own
        // methods.
        QDBusMessage getDevice = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("GetDeviceByIpIface"));
        getDevice << interfaceName;
        const QDBusMessage device = connection_.get().call(getDevice);
        // A failed ASSERT leaves this helper only, not the calling test; the test notices through
        // its own wait for the activate line.
        ASSERT_EQ(device.type(), QDBusMessage::ReplyMessage) << device.errorMessage().toStdString();
        QDBusMessage activate = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("ActivateConnection"));
        // The paths are wrapped as QDBusObjectPath so that they travel as D-Bus type "o"; a plain
        // QString would be sent as "s" and not match the signature. Connection 4 becomes
        // ".../Settings/4". The last argument, "/", means no particular access point.
        activate << QVariant::fromValue(
                        QDBusObjectPath(QStringLiteral("/org/freedesktop/NetworkManager/Settings/%1").arg(connection)))
                 << device.arguments().front() << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")));
        const QDBusMessage reply = connection_.get().call(activate);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // The order of these members matters: the service and the connection take the address of bus_
    // while they are built, and destruction in reverse order ends the bus last.
    test::PrivateBus bus_;
    test::FakeBusService networkManager_{QStringLiteral("fake-networkmanager.py"), bus_.address()};
    BusConnection connection_{bus_.address(), QStringLiteral("nm-reconnect-test")};
    NetworkManagerWiFi wifi_{connection_.get()};
};

// State and management are separate answers. wlan3 has a state and is still not managed, while
// wlan9 has no state at all, which must not be confused with a state of zero.
TEST_F(NetworkManagerReconnect, AssociatedIsAnActivatedDevice) {
    const struct {
        const char* interfaceName;
        std::optional<std::uint32_t> state;
        bool managed;
    } cases[] = {
        {"wlan0", NetworkManagerWiFi::kStateActivated, true},
        {"wlan1", NetworkManagerWiFi::kStateDisconnected, true},  // a station that has joined nothing
        {"wlan3", NetworkManagerWiFi::kStateUnmanaged, false},
        {"wlan9", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interfaceName);
        EXPECT_EQ(wifi_.deviceState(QString::fromLatin1(c.interfaceName)), c.state);
        EXPECT_EQ(wifi_.managesInterface(QString::fromLatin1(c.interfaceName)), c.managed);
    }
}

// The network name has to be captured before the device leaves, because afterwards
// ssidForInterface has none to give.
TEST_F(NetworkManagerReconnect, DisconnectRemembersTheConnectionAndOnlyReconnectRejoinsIt) {
    const Result<WiFiDisconnection> left = wifi_.disconnectInterface(QStringLiteral("wlan0"));
    ASSERT_TRUE(left.ok()) << left.error().message;
    EXPECT_EQ(left->networkName, QStringLiteral("Office 5G"));
    EXPECT_EQ(left->devicePath, QStringLiteral("/org/freedesktop/NetworkManager/Devices/2"));
    EXPECT_EQ(left->connectionPath, QStringLiteral("/org/freedesktop/NetworkManager/Settings/1"));
    EXPECT_TRUE(left->canReconnect);
    EXPECT_EQ(wifi_.deviceState(QStringLiteral("wlan0")), NetworkManagerWiFi::kStateDisconnected);

    // Autoconnect is blocked: the device stays disconnected until asked.
    QTest::qWait(1500);
    // Asked a second time after 1.5 seconds, since the check right after leaving could pass before
    // an autoconnect had begun.
    EXPECT_EQ(wifi_.deviceState(QStringLiteral("wlan0")), NetworkManagerWiFi::kStateDisconnected);
    // A timeout of zero is enough, as the time for an unwanted activation has already passed.
    EXPECT_FALSE(networkManager_.waitForLine(QStringLiteral("activate 1 wlan0"), 0));

    const Result<bool> asked = wifi_.reconnect(*left);
    ASSERT_TRUE(asked.ok()) << asked.error().message;
    // Three outcomes are possible: an error, false when the device was left alone, and true when
    // the activation was asked for.
    EXPECT_TRUE(*asked);
    EXPECT_TRUE(networkManager_.waitForLine(QStringLiteral("activate 1 wlan0"), 5000));
    EXPECT_EQ(wifi_.deviceState(QStringLiteral("wlan0")), NetworkManagerWiFi::kStateActivated);
    EXPECT_EQ(wifi_.ssidForInterface(QStringLiteral("wlan0")), QStringLiteral("Office 5G"));
}

// Between leaving and reconnecting, connection 4 ("Home") takes the device. The remembered
// connection 1 must then not replace it, and this counts as a successful answer of false, not as
// an error.
TEST_F(NetworkManagerReconnect, ADeviceTheUserConnectedElsewhereIsLeftAlone) {
    const Result<WiFiDisconnection> left = wifi_.disconnectInterface(QStringLiteral("wlan0"));
    ASSERT_TRUE(left.ok()) << left.error().message;
    userActivates(4, QStringLiteral("wlan0"));
    // Makes sure the other network is in place before reconnect looks at the device.
    ASSERT_TRUE(networkManager_.waitForLine(QStringLiteral("activate 4 wlan0"), 5000));

    const Result<bool> asked = wifi_.reconnect(*left);
    ASSERT_TRUE(asked.ok()) << asked.error().message;
    EXPECT_FALSE(*asked);
    EXPECT_EQ(wifi_.ssidForInterface(QStringLiteral("wlan0")), QStringLiteral("Home"));
    // The name alone would not reveal an activation that was asked for and came to nothing, so the
    // printed lines are searched too.
    EXPECT_FALSE(networkManager_.lines().contains(QStringLiteral("activate 1 wlan0")));
}

TEST_F(NetworkManagerReconnect, RefusalsAreErrorsThatSayWhy) {
    WiFiDisconnection stale;
    stale.devicePath = QStringLiteral("/org/freedesktop/NetworkManager/Devices/2");
    stale.connectionPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings/77");  // deleted since
    stale.canReconnect = true;
    // The device has to be free first: on a connected one reconnect could answer false without
    // trying the stale path.
    ASSERT_TRUE(wifi_.disconnectInterface(QStringLiteral("wlan0")).ok());
    const Result<bool> refused = wifi_.reconnect(stale);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("Settings/77"), std::string::npos) << refused.error().message;
    // The message must carry both the path that was asked for and the D-Bus error name that came
    // back.
    EXPECT_NE(refused.error().message.find("UnknownConnection"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(wifi_.reconnect(WiFiDisconnection{}).ok());  // nothing remembered
}

TEST(NetworkManagerWiFi, WithoutNetworkManagerThereIsNoNameAtOnce) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    BusConnection empty(bus.address(), QStringLiteral("nm-absent-test"));
    // The first use of the system bus in this process: it reads the address now.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-system-bus");
    // Two kinds of absence: a working bus on which nobody owns the NetworkManager name, then a
    // connection that could not be opened at all.
    for (const QDBusConnection& connection : {empty.get(), QDBusConnection::systemBus()}) {
        const NetworkManagerWiFi wifi(connection);
        // One timer covers all five calls. A single call left waiting for the usual D-Bus reply
        // timeout of 25 seconds would exceed the limit by far.
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(wifi.ssidForInterface(QStringLiteral("wlan0")), std::nullopt);
        EXPECT_FALSE(wifi.disconnectInterface(QStringLiteral("wlan0")).ok());
        EXPECT_EQ(wifi.deviceState(QStringLiteral("wlan0")), std::nullopt);
        EXPECT_FALSE(wifi.managesInterface(QStringLiteral("wlan0")));
        // All fields are filled and canReconnect is true, so the refusal comes from the missing
        // service and not from an empty value.
        EXPECT_FALSE(wifi.reconnect({QStringLiteral("Office 5G"), QStringLiteral("/d/2"), QStringLiteral("/s/1"), true})
                         .ok());
        EXPECT_LT(timer.elapsed(), 1000) << "the main thread waits for this";
    }

    // The interface then cannot promise to reconnect, and leaving a network still answers (this kernel has no
    // nl80211 either: there is nothing to leave, and nothing crashes).
    Nl80211InterfaceInfo info;
    info.ifindex = 999999;
    info.name = QStringLiteral("wlan0");
    // The rfkill paths lead nowhere, so a switch on the machine running the test cannot influence
    // powerOn below.
    WiFiInterfaceNl80211 interface(info, {}, RfkillPaths{QStringLiteral("/nonexistent/rfkill"), QStringLiteral("/nonexistent")});
    EXPECT_FALSE(interface.canReconnect());
    // disassociate returns no Result; that the network cannot be rejoined shows only in
    // canReconnect.
    const WiFiDisconnection left = interface.disassociate();
    EXPECT_FALSE(left.canReconnect);
    EXPECT_FALSE(interface.isAssociated());
    const Result<void> rejoined = interface.reconnect(left);
    ASSERT_FALSE(rejoined.ok());
    EXPECT_NE(rejoined.error().message.find("network settings"), std::string::npos) << rejoined.error().message;
    EXPECT_TRUE(interface.powerOn());  // no rfkill switch: on
}

}  // namespace
}  // namespace pallex
