// Supported channels from nl80211 wiphy answers. Pure: the thread that reads the dump.
#include "wifi/Nl80211WiphyParser.h"

#include <linux/nl80211.h>

#include <array>

#include "wifi/Nl80211Attributes.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex {
namespace {

using nl80211::attributeValue;

// Capability bits, as IEEE 802.11 defines them.
constexpr std::uint16_t kHTSupportedWidth2040 = 0x0002;
// The field is two bits wide, and frequencies() takes a nonzero value in it as 160 MHz support:
// 0x00000004 and 0x00000008 both count.
constexpr std::uint32_t kVHTSupportedWidthSet = 0x0000000C;     // 160 or 80+80 MHz
constexpr std::uint32_t kVHTExtendedNSSBandwidth = 0xC0000000;  // 160 MHz at reduced spatial streams
constexpr std::uint8_t kHEWidth40And80In5And6GHz = 0x04;
constexpr std::uint8_t kHEWidth160In5And6GHz = 0x08;
constexpr std::uint8_t kEHTWidth320In6GHz = 0x02;

// Runs when results are built, not when messages arrive: addBand() stores a band under its raw
// index whatever it is, and frequencies() skips those that give nullopt here.
std::optional<WiFiBand> bandForNl80211(int band) {
    switch (band) {
        case NL80211_BAND_2GHZ:
            return WiFiBand::Band2GHz;
        case NL80211_BAND_5GHZ:
            return WiFiBand::Band5GHz;
        case NL80211_BAND_6GHZ:
            return WiFiBand::Band6GHz;
        default:  // 60 GHz, sub-1 GHz, light: the channel model has no names for them
            return std::nullopt;
    }
}

// A prefix test, because there are several 320 MHz labels, one for each channel set, while the
// narrower widths have a single label each and are compared whole.
bool is320Label(std::string_view label) {
    return label.starts_with("320 MHz");
}

// The comparison is by content, since one side is a string_view. A 320 MHz label matches no row
// and gives nullopt, which is how supportedWLANChannels() leaves those widths out.
std::optional<WiFiWidth> widthForLabel(std::string_view label) {
    static const std::array<std::pair<const char*, WiFiWidth>, 4> kWidths{{
        {channels::kWidth20MHz, WiFiWidth::Width20MHz},
        {channels::kWidth40MHz, WiFiWidth::Width40MHz},
        {channels::kWidth80MHz, WiFiWidth::Width80MHz},
        {channels::kWidth160MHz, WiFiWidth::Width160MHz},
    }};
    for (const auto& [name, width] : kWidths) {
        if (label == name) return width;
    }
    return std::nullopt;
}

}  // namespace

// Call it once for each answer of the dump; the results accumulate in bands_, so frequencies() is
// complete only after the last message. An answer without an adapter number is dropped because it
// cannot be matched to one.
void Nl80211WiphyParser::addMessage(nl_msg* message) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const std::optional<std::uint32_t> wiphy = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]);
    if (!wiphy) return;
    // Without a number from the constructor, the first answer fixes the adapter for the life of
    // the parser, so the bands of two adapters never mix in bands_.
    if (!wiphy_) wiphy_ = wiphy;
    if (*wiphy != *wiphy_) return;
    nl80211::forEachNested(attributes[NL80211_ATTR_WIPHY_BANDS],
                           [this](const nlattr* band) { addBand(nla_type(band), band); });
}

// Merges one message's share of a band into what earlier messages gave. An attribute missing from
// this message leaves the stored value as it was, so capabilities and frequencies may arrive in
// separate messages and in either order.
void Nl80211WiphyParser::addBand(int nl80211Band, const nlattr* attributes) {
    nlattr* table[NL80211_BAND_ATTR_MAX + 1] = {};
    nl80211::parseNested(table, NL80211_BAND_ATTR_MAX, attributes);
    Band& band = bands_[nl80211Band];
    if (const auto ht = attributeValue<std::uint16_t>(table[NL80211_BAND_ATTR_HT_CAPA]))
        band.htCapabilities = ht;
    if (const auto vht = attributeValue<std::uint32_t>(table[NL80211_BAND_ATTR_VHT_CAPA]))
        band.vhtCapabilities = vht;
    // The bits are combined with OR, so a width counts as soon as one interface type reports it,
    // and a later message can add bits but not clear them.
    nl80211::forEachNested(table[NL80211_BAND_ATTR_IFTYPE_DATA], [&band](const nlattr* entry) {
        nlattr* data[NL80211_BAND_IFTYPE_ATTR_MAX + 1] = {};
        nl80211::parseNested(data, NL80211_BAND_IFTYPE_ATTR_MAX, entry);
        // Any interface type's capabilities count: monitor mode has no entry of its own.
        if (const auto he = attributeValue<std::uint8_t>(data[NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY])) {
            band.hePhyCapabilities0 |= *he;
        }
        if (const auto eht = attributeValue<std::uint8_t>(data[NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY])) {
            band.ehtPhyCapabilities0 |= *eht;
        }
    });
    nl80211::forEachNested(table[NL80211_BAND_ATTR_FREQS], [&band](const nlattr* entry) {
        nlattr* frequency[NL80211_FREQUENCY_ATTR_MAX + 1] = {};
        nl80211::parseNested(frequency, NL80211_FREQUENCY_ATTR_MAX, entry);
        const auto megahertz = attributeValue<std::uint32_t>(frequency[NL80211_FREQUENCY_ATTR_FREQ]);
        // The upper limit also keeps the cast to int below within range.
        if (!megahertz || *megahertz > 100000) return;
        // Fractional frequencies (kHz offsets) belong to sub-1 GHz channels only.
        if (attributeValue<std::uint32_t>(frequency[NL80211_FREQUENCY_ATTR_OFFSET]).value_or(0) != 0) return;
        const int key = static_cast<int>(*megahertz);
        // Erasing, not just skipping, removes an entry that an earlier message may have stored as
        // enabled. The map must hold enabled frequencies only, because the span check in
        // frequencies() takes presence as permission.
        if (frequency[NL80211_FREQUENCY_ATTR_DISABLED] != nullptr) {
            band.frequencies.erase(key);
            return;
        }
        // The whole entry is replaced, so the flags of the last message about a frequency win.
        band.frequencies[key] = Frequency{
            .noHT40Minus = frequency[NL80211_FREQUENCY_ATTR_NO_HT40_MINUS] != nullptr,
            .noHT40Plus = frequency[NL80211_FREQUENCY_ATTR_NO_HT40_PLUS] != nullptr,
            .no80MHz = frequency[NL80211_FREQUENCY_ATTR_NO_80MHZ] != nullptr,
            .no160MHz = frequency[NL80211_FREQUENCY_ATTR_NO_160MHZ] != nullptr,
            .no320MHz = frequency[NL80211_FREQUENCY_ATTR_NO_320MHZ] != nullptr,
        };
    });
}

// Derives everything anew from bands_ at each call. The band's capabilities decide which widths
// are possible at all; then each frequency's own flags and its enabled neighbours narrow them. The
// order of the result is that of the two maps' keys.
std::vector<Nl80211SupportedFrequency> Nl80211WiphyParser::frequencies() const {
    std::vector<Nl80211SupportedFrequency> result;
    for (const auto& [nl80211Band, band] : bands_) {
        const std::optional<WiFiBand> wifiBand = bandForNl80211(nl80211Band);
        if (!wifiBand) continue;
        const bool vht = band.vhtCapabilities.has_value();
        const std::uint32_t vhtBits = band.vhtCapabilities.value_or(0);
        // Any one source is enough. The mere presence of VHT data grants 40 and 80 MHz, since VHT
        // devices must support both; a band with HE data alone, as at 6 GHz, depends on the HE
        // bit.
        const bool can40 = (band.htCapabilities.value_or(0) & kHTSupportedWidth2040) != 0 || vht ||
                           (band.hePhyCapabilities0 & kHEWidth40And80In5And6GHz) != 0;
        const bool can80 = vht || (band.hePhyCapabilities0 & kHEWidth40And80In5And6GHz) != 0;
        // Either VHT field will do: vhtBits of 0x40000000 has no supported-width bits, yet the
        // extended NSS mask makes the result nonzero.
        const bool can160 = (vhtBits & (kVHTSupportedWidthSet | kVHTExtendedNSSBandwidth)) != 0 ||
                            (band.hePhyCapabilities0 & kHEWidth160In5And6GHz) != 0;
        const bool can320 = (band.ehtPhyCapabilities0 & kEHTWidth320In6GHz) != 0;

        for (const auto& [frequency, flags] : band.frequencies) {
            const WiFiChannel channel{channels::frequencyToChannel(frequency), *wifiBand,
                                      WiFiWidth::Width20MHz};
            // Only channels the model can name and tune back to the same frequency (not 4.9 GHz public-safety
            // channels, nor 6 GHz channel 2 at 5935 MHz, which lies off the 6 GHz numbering).
            if (channel.channelNumber < 1 || channel.channelFrequency() != frequency) continue;

            // A wide channel needs every 20 MHz channel it spans enabled, which regulatory flags alone do not
            // say (a disabled channel 144 rules out 80 MHz on 132 to 140 as well).
            // Clang 14 cannot capture a structured binding by name, so the frequency is copied into the lambda.
            const auto spansEnabledChannels = [&frequencies = band.frequencies, primary = frequency](
                                                  std::string_view label, int widthMHz) {
                // The centre depends on the label as well as the primary, so the same frequency is
                // checked against a different block for each width.
                const int centre = channels::centerFrequencyForFrequency(primary, label);
                if (centre <= 0) return false;
                // Steps through the centres of the 20 MHz channels in the block. With centre 5210
                // and width 80 it starts at 5210 - 40 + 10 = 5180 and visits 5200, 5220 and 5240,
                // stopping before 5250; one missing entry rejects the width.
                for (int sub = centre - widthMHz / 2 + 10; sub < centre + widthMHz / 2; sub += 20) {
                    if (!frequencies.contains(sub)) return false;
                }
                return true;
            };

            Nl80211SupportedFrequency supported{frequency, channel, {}};
            // The channel grid proposes the labels and the tests below only remove some. A label
            // that matches no branch stays disallowed.
            for (const std::string_view label : channels::widthsForFrequency(frequency)) {
                bool allowed = false;
                if (label == channels::kWidth20MHz) {
                    allowed = true;
                } else if (label == channels::kWidth40MHz) {
                    // The secondary channel lies on the side of the 40 MHz centre.
                    const int centre = channels::centerFrequencyForFrequency(frequency, label);
                    // Only the flag for the side in use matters: primary 5180 with centre 5190
                    // extends upwards and looks at noHT40Plus, while primary 5200 with the same
                    // centre looks at noHT40Minus.
                    allowed = can40 && centre > 0 &&
                              !(centre > frequency ? flags.noHT40Plus : flags.noHT40Minus) &&
                              spansEnabledChannels(label, 40);
                } else if (label == channels::kWidth80MHz) {
                    allowed = can80 && !flags.no80MHz && spansEnabledChannels(label, 80);
                } else if (label == channels::kWidth160MHz) {
                    allowed = can160 && !flags.no160MHz && spansEnabledChannels(label, 160);
                } else if (is320Label(label)) {
                    // Where a frequency has two overlapping 320 MHz sets, each label is tested
                    // with its own centre, so one can be kept while the other is dropped.
                    allowed = can320 && !flags.no320MHz && spansEnabledChannels(label, 320);
                }
                // Copies the text into a std::string, so the result does not depend on the storage
                // behind the label.
                if (allowed) supported.widthLabels.emplace_back(label);
            }
            result.push_back(std::move(supported));
        }
    }
    return result;
}

// Flattens the result of frequencies(): a frequency with labels for 20, 40 and 80 MHz becomes
// three channels that share number and band.
std::vector<WiFiChannel> Nl80211WiphyParser::supportedWLANChannels() const {
    std::vector<WiFiChannel> channels;
    for (const Nl80211SupportedFrequency& supported : frequencies()) {
        for (const std::string& label : supported.widthLabels) {
            if (const std::optional<WiFiWidth> width = widthForLabel(label)) {
                channels.push_back(
                    WiFiChannel{supported.channel.channelNumber, supported.channel.channelBand, *width});
            }
        }
    }
    return channels;
}

}  // namespace pallex
