// Channel values between nl80211 and the channel model. Pure: any thread.
#include "wifi/Nl80211Channel.h"

#include <linux/nl80211.h>

#include "wifi/ChannelArithmetic.h"

namespace pallex {

// Frequency and width fail differently. A frequency without a known band or a channel number of at
// least 1 gives no channel at all, while a missing or unmapped width still gives a channel, with
// WiFiWidth::None.
std::optional<WiFiChannel> channelForNl80211(int frequency, std::optional<int> nl80211Width) {
    double bandGHz = 0;
    const int number = channels::frequencyToChannel(frequency, &bandGHz);
    WiFiBand band = WiFiBand::None;
    // The comparison is exact, so the values 2.4, 5.0 and 6.0 alone select a band. Anything else,
    // including the initial 0, leaves None and ends in nullopt below.
    if (bandGHz == 2.4)
        band = WiFiBand::Band2GHz;
    else if (bandGHz == 5.0)
        band = WiFiBand::Band5GHz;
    else if (bandGHz == 6.0)
        band = WiFiBand::Band6GHz;
    if (band == WiFiBand::None || number < 1) return std::nullopt;

    WiFiWidth width = WiFiWidth::None;
    // -1 marks a missing width. 0 would not do: it is NL80211_CHAN_WIDTH_20_NOHT and would read as
    // 20 MHz.
    switch (nl80211Width.value_or(-1)) {
        case NL80211_CHAN_WIDTH_20_NOHT:
        case NL80211_CHAN_WIDTH_20:
            width = WiFiWidth::Width20MHz;
            break;
        case NL80211_CHAN_WIDTH_40:
            width = WiFiWidth::Width40MHz;
            break;
        case NL80211_CHAN_WIDTH_80:
            width = WiFiWidth::Width80MHz;
            break;
        case NL80211_CHAN_WIDTH_160:
            width = WiFiWidth::Width160MHz;
            break;
        default:  // 5, 10, 80+80, 320 MHz and sub-1 GHz widths have no width code
            break;
    }
    return WiFiChannel{number, band, width};
}

// Not an exact inverse: a NL80211_CHAN_WIDTH_20_NOHT read by channelForNl80211 comes back from
// here as NL80211_CHAN_WIDTH_20.
std::optional<int> nl80211WidthForWidth(WiFiWidth width) {
    switch (width) {
        case WiFiWidth::Width20MHz:
            return NL80211_CHAN_WIDTH_20;
        case WiFiWidth::Width40MHz:
            return NL80211_CHAN_WIDTH_40;
        case WiFiWidth::Width80MHz:
            return NL80211_CHAN_WIDTH_80;
        case WiFiWidth::Width160MHz:
            return NL80211_CHAN_WIDTH_160;
        case WiFiWidth::None:
            break;
    }
    return std::nullopt;
}

}  // namespace pallex
