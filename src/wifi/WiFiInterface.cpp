// The answers every Wi-Fi interface derives from its platform state (association, network name, channel
// number, band and width), and reconnecting where the platform cannot. Any thread, as the operations they
// build on.
#include "wifi/WiFiInterface.h"

#include <cerrno>

namespace pallex {

bool WiFiInterface::isAssociated() const {
    return interfaceMode() == WiFiInterfaceMode::Station && ssid().has_value();
}

Result<void> WiFiInterface::reconnect(const WiFiDisconnection& left) {
    if (isAssociated()) return {};
    return Error{EOPNOTSUPP, "Pallex cannot rejoin " +
                                 (left.networkName.isEmpty() ? std::string("the Wi-Fi network")
                                                             : left.networkName.toStdString()) +
                                 " on " + interfaceName().toStdString() +
                                 ": join it again from the network settings."};
}

std::optional<QString> WiFiInterface::networkName() const {
    if (std::optional<QString> name = ssid()) return name;
    return systemSSID();
}

std::int64_t WiFiInterface::channelNumber() const {
    const std::optional<WiFiChannel> channel = wlanChannel();
    return channel ? channel->channelNumber : 0;
}

double WiFiInterface::channelBand() const {
    const std::optional<WiFiChannel> channel = wlanChannel();
    if (!channel) return -1.0;
    switch (static_cast<int>(channel->channelBand)) {
        case 0:
            return -1.0;
        case 2:
            return 5.0;
        case 3:
            return 6.0;
        default:  // band code 1, and any code the platform may add later
            return 2.4;
    }
}

int WiFiInterface::channelWidth() const {
    const std::optional<WiFiChannel> channel = wlanChannel();
    if (!channel) return -1;
    switch (static_cast<int>(channel->channelWidth)) {
        case 1:
            return 20;
        case 2:
            return 40;
        case 3:
            return 80;
        case 4:
            return 160;
        default:
            return -1;
    }
}

}  // namespace pallex
