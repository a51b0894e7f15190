// The channel value type's derived answer without Qt: its 20 MHz centre frequency. Any thread.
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

}  // namespace pallex
