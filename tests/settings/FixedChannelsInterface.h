// A Wi-Fi interface test double that reports a fixed list of supported channels, the way an adapter lists
// them: one entry per (number, band, width). Nothing here tunes a radio. Thread-safe (constant after set-up).
#pragma once

#include <vector>

#include "wifi/WiFiInterface.h"

namespace pallex::test {

class FixedChannelsInterface final : public WiFiInterface {
public:
    explicit FixedChannelsInterface(std::vector<WiFiChannel> channels) : channels_(std::move(channels)) {}

    QString interfaceName() const override { return QStringLiteral("wlan0"); }
    std::optional<WiFiChannel> wlanChannel() const override { return std::nullopt; }
    std::vector<WiFiChannel> supportedWLANChannels() const override { return channels_; }
    WiFiDisconnection disassociate() override { return {}; }
    bool powerOn() const override { return true; }
    std::optional<QString> ssid() const override { return std::nullopt; }
    WiFiInterfaceMode interfaceMode() const override { return WiFiInterfaceMode::None; }

private:
    std::vector<WiFiChannel> channels_;
};

}  // namespace pallex::test
