// A Wi-Fi channel as the adapter reports it: number, band and width. A plain value, used on every thread.
// Qt-free, so the capture helper shares it: the names (QString) are defined on the Qt side, in
// WiFiChannelNames.cpp, and only Qt callers use them.
#pragma once

#include <cstdint>
#include <functional>

class QString;

namespace pallex {

// Band codes: 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz; 0 = no band.
enum class WiFiBand : int { None = 0, Band2GHz = 1, Band5GHz = 2, Band6GHz = 3 };
// Width codes: 1 = 20 MHz … 4 = 160 MHz; 0 = no width. 320 MHz channels are only named by width labels.
enum class WiFiWidth : int { None = 0, Width20MHz = 1, Width40MHz = 2, Width80MHz = 3, Width160MHz = 4 };

struct WiFiChannel {
    std::int64_t channelNumber = 0;
    WiFiBand channelBand = WiFiBand::None;
    WiFiWidth channelWidth = WiFiWidth::None;

    // Centre frequency of the 20 MHz channel with this number in this band (MHz); 0 for no band.
    int channelFrequency() const;
    // "36 (80 MHz)" for width codes 1–4, else the number alone.
    QString channelDescription() const;

    bool isEqualToChannel(const WiFiChannel& other) const { return *this == other; }
    friend bool operator==(const WiFiChannel&, const WiFiChannel&) = default;
};

// The menu label of a width code: "20 MHz" … "160 MHz", "Unknown" for anything else.
QString widthLabelForCode(WiFiWidth width);

}  // namespace pallex

template <>
struct std::hash<pallex::WiFiChannel> {
    std::size_t operator()(const pallex::WiFiChannel& c) const noexcept {
        return std::hash<std::int64_t>()(c.channelNumber * 64 + static_cast<int>(c.channelBand) * 8 +
                                         static_cast<int>(c.channelWidth));
    }
};
