// Arithmetic of Wi-Fi channels: channel numbers and frequencies in the 2.4, 5 and 6 GHz bands, the widths a
// frequency can carry, centre frequencies of wide channels and the menu marks of channel items. Pure and
// thread-safe: any thread.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include "wifi/WiFiChannel.h"

namespace pallex {

class PallexUtils final {
public:
    PallexUtils() = delete;

    // The width labels: the vocabulary for channel widths between subsystems, also shown to the user.
    static constexpr char ChannelWidth20MHz[] = "20 MHz";
    static constexpr char ChannelWidth40MHz[] = "40 MHz";
    static constexpr char ChannelWidth80MHz[] = "80 MHz";
    static constexpr char ChannelWidth160MHz[] = "160 MHz";
    // The six 320 MHz channel sets of the 6 GHz band, named by their lower edge.
    static constexpr char ChannelWidth320MHz5945[] = "320 MHz (5945-6265 MHz)";
    static constexpr char ChannelWidth320MHz6105[] = "320 MHz (6105-6425 MHz)";
    static constexpr char ChannelWidth320MHz6265[] = "320 MHz (6265-6585 MHz)";
    static constexpr char ChannelWidth320MHz6425[] = "320 MHz (6425-6745 MHz)";
    static constexpr char ChannelWidth320MHz6585[] = "320 MHz (6585-6905 MHz)";
    static constexpr char ChannelWidth320MHz6745[] = "320 MHz (6745-7065 MHz)";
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
