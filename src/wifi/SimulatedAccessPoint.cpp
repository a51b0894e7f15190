// The default neighbourhood and adapter of the simulated radio. Pure: any thread.
#include "wifi/SimulatedAccessPoint.h"

#include "wifi/ChannelArithmetic.h"

namespace pallex {

// Builds the fixed data behind a simulated radio: a list of access points and the list of channels
// an adapter can tune to. The access points are filled in by position, so every row depends on the
// field order of SimulatedAccessPoint. In the channel list the 2.4 GHz entries are written
// directly, while 5 and 6 GHz numbers are turned into a frequency first and then expanded into the
// widths that exist there. Each call returns a new vector.
std::vector<SimulatedAccessPoint> defaultSimulatedAccessPoints() {
    // Locally administered addresses (0x02 in the first byte): they can belong to no real device.
    return {
        {std::string("Office 5G"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x01},
         {36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz},
         100,
         40.0,
         1400,
         -52},
        {std::string("Neighbour 5G"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x02},
         {36, WiFiBand::Band5GHz, WiFiWidth::Width40MHz},
         100,
         5.0,
         600,
         -78},
        {std::string("Office"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x03},
         {6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
         100,
         20.0,
         1200,
         -47},
        {std::string("Guest"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x04},
         {1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
         100,
         5.0,
         400,
         -66},
        {std::string("Warehouse"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x05},
         {149, WiFiBand::Band5GHz, WiFiWidth::Width80MHz},
         100,
         10.0,
         1400,
         -71},
        {std::string("Lab 6E"),
         {0x02, 0x50, 0x41, 0x00, 0x00, 0x06},
         {37, WiFiBand::Band6GHz, WiFiWidth::Width160MHz},
         100,
         30.0,
         1400,
         -60},
    };
}

namespace {

// None tells addWidthsOf() to skip the label, so a width without a line here silently drops out of
// the adapter's list.
WiFiWidth widthForLabel(std::string_view label) {
    if (label == channels::kWidth20MHz) return WiFiWidth::Width20MHz;
    if (label == channels::kWidth40MHz) return WiFiWidth::Width40MHz;
    if (label == channels::kWidth80MHz) return WiFiWidth::Width80MHz;
    if (label == channels::kWidth160MHz) return WiFiWidth::Width160MHz;
    return WiFiWidth::None;  // 320 MHz: no width code
}

void addWidthsOf(std::vector<WiFiChannel>& channels, int number, WiFiBand band, int frequency) {
    for (const std::string_view label : channels::widthsForFrequency(frequency)) {
        // The condition below tests None first, so no centre frequency is looked up for a label
        // without a width code.
        const WiFiWidth width = widthForLabel(label);
        // A width is offered only where a channel of that width exists around the frequency.
        if (width == WiFiWidth::None || channels::centerFrequencyForFrequency(frequency, label) < 0) continue;
        channels.push_back({number, band, width});
    }
}

}  // namespace

std::vector<WiFiChannel> defaultSimulatedAdapterChannels() {
    std::vector<WiFiChannel> channels;
    // Gives 13 × 2 = 26 entries ahead of the other bands. The first, channel 1 at 20 MHz, is where
    // plugIn() starts when a config with this list names neither an associated access point nor an
    // initial channel.
    for (int number = 1; number <= 13; ++number) {
        channels.push_back({number, WiFiBand::Band2GHz, WiFiWidth::Width20MHz});
        channels.push_back({number, WiFiBand::Band2GHz, WiFiWidth::Width40MHz});
    }
    std::vector<int> numbers5GHz;
    // Three runs, as the numbers do not share one grid of four: 149 is five above 144. They give
    // 8, 12 and 5 channels.
    for (int number = 36; number <= 64; number += 4) numbers5GHz.push_back(number);
    for (int number = 100; number <= 144; number += 4) numbers5GHz.push_back(number);
    for (int number = 149; number <= 165; number += 4) numbers5GHz.push_back(number);
    for (int number : numbers5GHz) {
        addWidthsOf(channels, number, WiFiBand::Band5GHz, channels::channelToFrequency(number, 5000));
    }
    // 1, 5, 9 and so on to 233 make 59 channels. Some numbers, such as 149, also occur in 5 GHz,
    // so a number identifies a channel only together with its band.
    for (int number = 1; number <= 233; number += 4) {
        addWidthsOf(channels, number, WiFiBand::Band6GHz, channels::channelToFrequency(number, 5950));
    }
    return channels;
}

}  // namespace pallex
