// The channels a Wi-Fi adapter supports, read from the kernel's NL80211_CMD_GET_WIPHY answers (a split dump
// spreads one adapter's bands, and even one band's frequencies, over several messages). Pure: fed and read by
// one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wifi/WiFiChannel.h"

struct nl_msg;
struct nlattr;

namespace pallex {

// One usable 20 MHz channel and the width labels the adapter can tune it to, narrowest first; 320 MHz channel
// sets appear here only, as width codes stop at 160 MHz.
struct Nl80211SupportedFrequency {
    int frequency = 0;    // MHz
    WiFiChannel channel;  // number and band; width 20 MHz
    std::vector<std::string> widthLabels;
};

class Nl80211WiphyParser {
public:
    // Reads only answers about this adapter (NL80211_ATTR_WIPHY); none: the first adapter seen.
    explicit Nl80211WiphyParser(std::optional<std::uint32_t> wiphy = std::nullopt) : wiphy_(wiphy) {}

    // One NL80211_CMD_NEW_WIPHY message; answers about other adapters and messages without bands are ignored.
    void addMessage(nl_msg* message);

    // Every enabled frequency of the 2.4, 5 and 6 GHz bands that the channel model names, in band then
    // frequency order, with each width where both the adapter's capabilities and the channel grid allow it.
    std::vector<Nl80211SupportedFrequency> frequencies() const;
    // The same as channels: one entry per (number, band, width) for widths 20 to 160 MHz.
    std::vector<WiFiChannel> supportedWLANChannels() const;

private:
    struct Frequency {
        bool noHT40Minus = false;
        bool noHT40Plus = false;
        bool no80MHz = false;
        bool no160MHz = false;
        bool no320MHz = false;
    };
    struct Band {
        std::optional<std::uint16_t> htCapabilities;
        std::optional<std::uint32_t> vhtCapabilities;
        std::uint8_t hePhyCapabilities0 = 0;   // channel width set, of every interface type's HE data
        std::uint8_t ehtPhyCapabilities0 = 0;  // likewise for EHT
        std::map<int, Frequency> frequencies;  // enabled frequencies only (MHz)
    };

    void addBand(int nl80211Band, const nlattr* attributes);

    std::optional<std::uint32_t> wiphy_;
    std::map<int, Band> bands_;  // by nl80211 band index
};

}  // namespace pallex
