// The channel value type's derived answers: its 20 MHz centre frequency and its names. Any thread.
#include "wifi/WiFiChannel.h"

namespace pallex {

int WiFiChannel::channelFrequency() const {
    const int number = static_cast<int>(channelNumber);
    switch (channelBand) {
        case WiFiBand::Band2GHz:
            return number == 14 ? 2484 : 2407 + 5 * number;
        case WiFiBand::Band5GHz:
            return 5000 + 5 * number;
        case WiFiBand::Band6GHz:
            return 5950 + 5 * number;
        case WiFiBand::None:
            break;
    }
    return 0;
}

QString WiFiChannel::channelDescription() const {
    switch (channelWidth) {
        case WiFiWidth::Width20MHz:
        case WiFiWidth::Width40MHz:
        case WiFiWidth::Width80MHz:
        case WiFiWidth::Width160MHz:
            return QStringLiteral("%1 (%2)").arg(channelNumber).arg(widthLabelForCode(channelWidth));
        case WiFiWidth::None:
            break;
    }
    return QString::number(channelNumber);
}

QString widthLabelForCode(WiFiWidth width) {
    switch (width) {
        case WiFiWidth::Width20MHz:
            return QStringLiteral("20 MHz");
        case WiFiWidth::Width40MHz:
            return QStringLiteral("40 MHz");
        case WiFiWidth::Width80MHz:
            return QStringLiteral("80 MHz");
        case WiFiWidth::Width160MHz:
            return QStringLiteral("160 MHz");
        case WiFiWidth::None:
            break;
    }
    return QStringLiteral("Unknown");
}

}  // namespace pallex
