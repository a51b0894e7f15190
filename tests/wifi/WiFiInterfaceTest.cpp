// The answers every Wi-Fi interface derives from its state: association, network name, channel number, band
// and width. Test main thread.
#include <gtest/gtest.h>

#include "wifi/WiFiInterface.h"

namespace pallex::test {
namespace {

// Holds whatever state a platform would report.
class StateInterface final : public WiFiInterface {
public:
    QString interfaceName() const override { return QStringLiteral("wlan0"); }
    std::optional<WiFiChannel> wlanChannel() const override { return channel; }
    std::vector<WiFiChannel> supportedWLANChannels() const override { return {}; }
    WiFiDisconnection disassociate() override { return {}; }
    bool powerOn() const override { return true; }
    std::optional<QString> ssid() const override { return frameworkSsid; }
    WiFiInterfaceMode interfaceMode() const override { return mode; }
    std::optional<QString> systemSSID() const override { return systemSsid; }

    std::optional<WiFiChannel> channel;
    std::optional<QString> frameworkSsid;
    std::optional<QString> systemSsid;
    WiFiInterfaceMode mode = WiFiInterfaceMode::Station;
};

WiFiChannel channelWithCodes(std::int64_t number, int band, int width) {
    return {number, static_cast<WiFiBand>(band), static_cast<WiFiWidth>(width)};
}

TEST(WiFiInterfaceTest, ChannelNumberBandAndWidthFollowTheCodes) {
    struct Case {
        std::optional<WiFiChannel> channel;
        std::int64_t number;
        double band;
        int width;
    };
    const Case cases[] = {
        {channelWithCodes(36, 2, 3), 36, 5.0, 80},
        {std::nullopt, 0, -1.0, -1},
        {channelWithCodes(6, 1, 1), 6, 2.4, 20},
        {channelWithCodes(37, 3, 4), 37, 6.0, 160},
        {channelWithCodes(40, 2, 2), 40, 5.0, 40},
        {channelWithCodes(11, 0, 0), 11, -1.0, -1},  // no band, no width
        {channelWithCodes(11, 9, 5), 11, 2.4, -1},   // codes the platform may add later
    };
    for (const Case& c : cases) {
        StateInterface wifi;
        wifi.channel = c.channel;
        SCOPED_TRACE(c.channel ? c.channel->channelNumber : -1);
        EXPECT_EQ(wifi.channelNumber(), c.number);
        EXPECT_DOUBLE_EQ(wifi.channelBand(), c.band);
        EXPECT_EQ(wifi.channelWidth(), c.width);
    }
}

TEST(WiFiInterfaceTest, AssociatedIsAStationThatHasJoinedANetwork) {
    // A managed interface is a station whether or not it has joined a network: the mode alone says nothing.
    StateInterface wifi;
    EXPECT_FALSE(wifi.isAssociated());
    wifi.frameworkSsid = QStringLiteral("Office 5G");
    EXPECT_TRUE(wifi.isAssociated());
    wifi.frameworkSsid = QString();  // a hidden network is still joined
    EXPECT_TRUE(wifi.isAssociated());
    for (WiFiInterfaceMode mode : {WiFiInterfaceMode::None, WiFiInterfaceMode::IBSS,
                                   WiFiInterfaceMode::HostAP, WiFiInterfaceMode::Monitor}) {
        wifi.mode = mode;
        EXPECT_FALSE(wifi.isAssociated()) << static_cast<int>(mode);
    }
}

TEST(WiFiInterfaceTest, APlatformThatCannotReconnectSaysSo) {
    StateInterface wifi;
    EXPECT_FALSE(wifi.canReconnect());
    const Result<void> rejoined = wifi.reconnect({QStringLiteral("Office 5G"), {}, {}, false});
    ASSERT_FALSE(rejoined.ok());
    EXPECT_NE(rejoined.error().message.find("join it again from the network settings"), std::string::npos)
        << rejoined.error().message;
    wifi.frameworkSsid = QStringLiteral("Home");  // the user joined a network meanwhile: nothing to do
    EXPECT_TRUE(wifi.reconnect({QStringLiteral("Office 5G"), {}, {}, false}).ok());
}

TEST(WiFiInterfaceTest, NetworkNameFallsBackToTheSystemsAnswer) {
    StateInterface wifi;
    wifi.frameworkSsid = QStringLiteral("Office 5G");
    wifi.systemSsid = QStringLiteral("Other");
    EXPECT_EQ(wifi.networkName(), QStringLiteral("Office 5G"));

    wifi.frameworkSsid.reset();
    EXPECT_EQ(wifi.networkName(), QStringLiteral("Other"));

    wifi.systemSsid.reset();
    EXPECT_EQ(wifi.networkName(), std::nullopt);

    // An empty name is still a name the platform gave (a hidden network): no fallback.
    wifi.frameworkSsid = QString();
    wifi.systemSsid = QStringLiteral("Other");
    EXPECT_EQ(wifi.networkName(), QString());
}

}  // namespace
}  // namespace pallex::test
