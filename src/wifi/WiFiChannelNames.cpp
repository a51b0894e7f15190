// The channel value type's names for menus and messages (Qt side of WiFiChannel). Any thread.
#include <QString>

#include "wifi/WiFiChannel.h"

namespace pallex {

QString WiFiChannel::channelDescription() const {
    switch (channelWidth) {
        case WiFiWidth::Width20MHz:
        case WiFiWidth::Width40MHz:
        case WiFiWidth::Width80MHz:
        case WiFiWidth::Width160MHz:
            // The first arg() fills %1 and the second %2, so channel 36 with width code 3 gives
            // "36 (80 MHz)".
            return QStringLiteral("%1 (%2)").arg(channelNumber).arg(widthLabelForCode(channelWidth));
        case WiFiWidth::None:
            break;
    }
    return QString::number(channelNumber);
}

QString widthLabelForCode(WiFiWidth width) {
    // There is no default case, so a compiler can warn when a new width is not handled here. A
    // value outside the enumerators, such as 5, matches no case, leaves the switch and gets
    // "Unknown".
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
