// Hopping channel lists (see HoppingChannels.h). Any thread: preferences are read through their thread-safe
// getters.
#include "wifi/HoppingChannels.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/PallexUtils.h"

namespace pallex {
namespace {

// Turns the channels an adapter supports into the ordered list a capture hops over. One band's
// list is made by sorting wide variants to the front, keeping the first of each number and
// dropping sub-bands switched off in the preferences. The mode function joins such band lists in a
// fixed order, or filters one further for preferred scanning channels. Custom mode bypasses them
// and picks from the supported channels directly, so neither the sorting nor the sub-band
// preferences affect it. Nothing is kept between calls.
struct SubBand {
    WiFiBand band;
    std::int64_t first;
    std::int64_t last;
    const char* key;
};

// Bounds are inclusive, and the band is part of the match because numbers repeat: 149 is in a 5
// GHz row and in a 6 GHz row. A channel that matches no row, such as any in 2.4 GHz, is never left
// out.
constexpr SubBand kSubBands[] = {
    {WiFiBand::Band5GHz, 36, 48, PreferenceKey::CaptureUNII1},
    {WiFiBand::Band5GHz, 52, 64, PreferenceKey::CaptureUNII2},
    {WiFiBand::Band5GHz, 100, 144, PreferenceKey::CaptureUNII2e},
    {WiFiBand::Band5GHz, 149, 165, PreferenceKey::CaptureUNII3},
    {WiFiBand::Band5GHz, 169, 177, PreferenceKey::CaptureUNII4},
    {WiFiBand::Band6GHz, 1, 93, PreferenceKey::CaptureUNII5},
    {WiFiBand::Band6GHz, 97, 113, PreferenceKey::CaptureUNII6},
    {WiFiBand::Band6GHz, 117, 181, PreferenceKey::CaptureUNII7},
    {WiFiBand::Band6GHz, 185, 233, PreferenceKey::CaptureUNII8},
};

// The keys are read at every call so that a change in the settings applies to the next capture.
bool leftOutBySubBand(const WiFiChannel& channel, const Preferences& preferences) {
    for (const SubBand& subBand : kSubBands) {
        // The rows do not overlap, so at most one preference is read per channel, and only after
        // band and number have matched.
        if (channel.channelBand == subBand.band && channel.channelNumber >= subBand.first &&
            channel.channelNumber <= subBand.last &&
            !preferences.boolForKey(QString::fromLatin1(subBand.key))) {
            return true;
        }
    }
    return false;
}

void append(std::vector<WiFiChannel>& to, const std::vector<WiFiChannel>& from) {
    // The two vectors must be different objects: inserting a vector's own range into itself is
    // undefined.
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::vector<WiFiChannel> hoppingChannelsForBand(const std::vector<WiFiChannel>& supported, WiFiBand band,
                                                const Preferences& preferences) {
    std::vector<WiFiChannel> sorted = supported;
    // The negated width puts larger width values first, and the loop below relies on this to keep
    // the widest variant. With 36 at 20 MHz, 40 at 20 MHz and 36 at 80 MHz, the order becomes
    // 36/80, 36/20, 40/20, and 36/80 and 40/20 are kept. Being stable, the sort leaves equal
    // entries in the adapter's order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const WiFiChannel& a, const WiFiChannel& b) {
        return std::tuple(static_cast<int>(a.channelBand), -static_cast<int>(a.channelWidth),
                          a.channelNumber) < std::tuple(static_cast<int>(b.channelBand),
                                                        -static_cast<int>(b.channelWidth), b.channelNumber);
    });
    std::vector<WiFiChannel> kept;
    std::set<std::int64_t> keptNumbers;
    for (const WiFiChannel& channel : sorted) {
        // Other bands are skipped before the number is looked up, so the set can hold bare numbers
        // although bands share them.
        if (channel.channelBand != band || keptNumbers.count(channel.channelNumber) != 0) continue;
        if (leftOutBySubBand(channel, preferences)) continue;
        keptNumbers.insert(channel.channelNumber);
        kept.push_back(channel);
    }
    return kept;
}

std::vector<WiFiChannel> hoppingChannelsForMode(const std::vector<WiFiChannel>& supported, int mode,
                                                const std::vector<std::int64_t>& customChannels,
                                                const Preferences& preferences) {
    // Captures by reference, which is fine as long as the lambda is not used beyond this call.
    const auto bandList = [&](WiFiBand band) { return hoppingChannelsForBand(supported, band, preferences); };
    std::vector<WiFiChannel> channels;
    switch (mode) {
        case HoppingMode::All2GHz:
            return bandList(WiFiBand::Band2GHz);
        case HoppingMode::All5GHz:
            return bandList(WiFiBand::Band5GHz);
        case HoppingMode::All2GHz5GHz:
            channels = bandList(WiFiBand::Band2GHz);
            append(channels, bandList(WiFiBand::Band5GHz));
            return channels;
        case HoppingMode::All2GHz6GHz:
            channels = bandList(WiFiBand::Band2GHz);
            append(channels, bandList(WiFiBand::Band6GHz));
            return channels;
        case HoppingMode::All5GHz6GHz:
            channels = bandList(WiFiBand::Band5GHz);
            append(channels, bandList(WiFiBand::Band6GHz));
            return channels;
        case HoppingMode::All6GHz:
            return bandList(WiFiBand::Band6GHz);
        case HoppingMode::All6GHzPSC:
            // The band list has already been reduced to one variant per number, so the frequency
            // test sees only the widest one.
            for (const WiFiChannel& channel : bandList(WiFiBand::Band6GHz)) {
                if (PallexUtils::pscFrequencies().contains(channel.channelFrequency()))
                    channels.push_back(channel);
            }
            return channels;
        case HoppingMode::All:
            channels = bandList(WiFiBand::Band2GHz);
            append(channels, bandList(WiFiBand::Band5GHz));
            append(channels, bandList(WiFiBand::Band6GHz));
            return channels;
        case HoppingMode::Custom:
            // Numbers only: a number used in two bands selects the channel in both.
            for (const WiFiChannel& channel : supported) {
                // Walking the supported channels rather than the custom list makes order and
                // repeats in the latter irrelevant: {40, 36, 36} with 36 and 40 supported gives
                // 36, 40. Unsupported numbers are silently absent.
                if (channel.channelWidth == WiFiWidth::Width20MHz &&
                    std::find(customChannels.begin(), customChannels.end(), channel.channelNumber) !=
                        customChannels.end()) {
                    channels.push_back(channel);
                }
            }
            return channels;
        default:
            return {};
    }
}

}  // namespace pallex
