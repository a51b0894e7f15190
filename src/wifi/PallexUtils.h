// Arithmetic of Wi-Fi channels: channel numbers and frequencies in the 2.4, 5 and 6 GHz bands, the widths a
// frequency can carry, centre frequencies of wide channels and the menu marks of channel items. Pure and
// thread-safe: any thread.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include "wifi/ChannelArithmetic.h"
#include "wifi/WiFiChannel.h"

namespace pallex {

class PallexUtils final {
public:
    PallexUtils() = delete;

    // The width labels (ChannelArithmetic.h holds them, for the callers without Qt).
    static constexpr const auto& ChannelWidth20MHz = channels::kWidth20MHz;
    static constexpr const auto& ChannelWidth40MHz = channels::kWidth40MHz;
    static constexpr const auto& ChannelWidth80MHz = channels::kWidth80MHz;
    static constexpr const auto& ChannelWidth160MHz = channels::kWidth160MHz;
    static constexpr const auto& ChannelWidth320MHz5945 = channels::kWidth320MHz5945;
    static constexpr const auto& ChannelWidth320MHz6105 = channels::kWidth320MHz6105;
    static constexpr const auto& ChannelWidth320MHz6265 = channels::kWidth320MHz6265;
    static constexpr const auto& ChannelWidth320MHz6425 = channels::kWidth320MHz6425;
    static constexpr const auto& ChannelWidth320MHz6585 = channels::kWidth320MHz6585;
    static constexpr const auto& ChannelWidth320MHz6745 = channels::kWidth320MHz6745;
    // All ten labels, narrowest first.
    static const QStringList& allChannelWidths();

    // startingFrequency + 5 × channel; 2484 for channel 14 from 2407.
    static int channelToFrequency(int channel, int startingFrequency);
    // The channel number of a frequency; 0 when the frequency is in no band.
    static int frequencyToChannel(int frequency);
    // As above, and writes the band in GHz (2.4, 5.0, 6.0, or 0 for none) to *band when band is not null.
    static int frequencyToChannel(int frequency, double* band);

    // The width labels a frequency can carry, narrowest first (the two 320 MHz sets in their fixed order).
    static QStringList channelWidthsForFrequency(int frequency);
    // The same list, keeping only labels in includingChannelWidths.
    static QStringList channelWidthsForFrequency(int frequency, const QStringList& includingChannelWidths);
    // The centre of the channel of that width containing the 20 MHz channel at frequency; −1 when none.
    static int centerFrequencyForFrequency(int frequency, const QString& channelWidth);

    // Centre frequencies of the 6 GHz preferred scanning channels: 5975, 6055, …, 7095.
    static const QSet<int>& pscFrequencies();

    // The mark after a channel item's number in the menus: " (DFS)" for 5 GHz channels 52 to 144, " (PSC)"
    // for a 6 GHz preferred scanning channel, empty otherwise.
    static QString menuMarkForChannel(const WiFiChannel& channel);
};

}  // namespace pallex
