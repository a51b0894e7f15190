// The nl80211 backend: supported channels and interface state from attribute trees built as the kernel builds
// them, the choice of the default interface, the events notifications mean, the client on a kernel without
// nl80211, and the event thread against real link notifications of a TUN device. Test main thread, plus the
// client's event thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QTest>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "wifi/LinkState.h"
#include "wifi/Nl80211EventMonitor.h"
#include "wifi/Nl80211InterfaceInfo.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/Nl80211WiphyParser.h"
#include "wifi/PallexUtils.h"
#include "wifi/SSIDText.h"
#include "wifi/WiFiClientNl80211.h"

namespace pallex {
namespace {

// The tests build netlink messages in memory with libnl, pass them to the parsers and mapping
// functions, and compare the answers with tables of expected values. For channels, genericMessage
// writes the header, wiphyMessage nests bands and frequencies below it, the parser collects one or
// more such messages, and channelsOf and widthsOf pick single channels out of its list. The
// interface and event tests need only the header and a few flat attributes. The last two tests run
// a whole client: one without nl80211, the other with a TUN device whose up and down changes pass
// through the event thread to a recording delegate. They skip themselves where the kernel or the
// rights do not fit.
constexpr int kFamily = 0x1c;  // any id: the parsers never look at it
const WiFiBand B2 = WiFiBand::Band2GHz;
const WiFiBand B5 = WiFiBand::Band5GHz;
const WiFiBand B6 = WiFiBand::Band6GHz;
const WiFiWidth W20 = WiFiWidth::Width20MHz;
const WiFiWidth W40 = WiFiWidth::Width40MHz;
const WiFiWidth W80 = WiFiWidth::Width80MHz;
const WiFiWidth W160 = WiFiWidth::Width160MHz;

// Port and sequence number stay 0 because the message is never sent. There is no user header, so
// attributes appended by the caller follow the generic netlink header directly.
Nl80211Message genericMessage(std::uint8_t command) {
    Nl80211Message message(nlmsg_alloc());
    genlmsg_put(message.get(), 0, 0, kFamily, 0, 0, command, 1);
    return message;
}

// A flag is an attribute without a value: its presence is the whole statement, so a list of
// attribute numbers is enough to describe it.
struct Frequency {
    int megahertz;
    std::vector<int> flags;  // NL80211_FREQUENCY_ATTR_* flags: DISABLED, NO_IR, RADAR, NO_HT40_*, NO_80MHZ …
};

// Only the first byte of each PHY capability field varies between the cases, as the channel width
// bits lie there. Without ehtPhy0 the EHT attribute is left out, which is not the same as sending
// zeros.
struct IftypeData {
    int iftype;
    std::uint8_t hePhy0;
    std::optional<std::uint8_t> ehtPhy0;
};

// An empty optional leaves the attribute out of the message. The second part of a split band needs
// this, as it brings more frequencies but does not repeat the capabilities.
struct BandPart {
    int band;  // enum nl80211_band
    std::optional<std::uint16_t> ht;
    std::optional<std::uint32_t> vht;
    std::vector<IftypeData> iftypeData;
    std::vector<Frequency> frequencies;
    int firstIndex = 0;  // a split dump goes on numbering where the previous message stopped
};

// One NL80211_CMD_NEW_WIPHY message of a split dump, laid out as nl80211_send_wiphy() lays it out.
Nl80211Message wiphyMessage(std::uint32_t wiphy, const std::vector<BandPart>& parts) {
    Nl80211Message message = genericMessage(NL80211_CMD_NEW_WIPHY);
    nl_msg* m = message.get();
    nla_put_u32(m, NL80211_ATTR_WIPHY, wiphy);
    nla_put_string(m, NL80211_ATTR_WIPHY_NAME, ("phy" + std::to_string(wiphy)).c_str());
    nla_put_u32(m, NL80211_ATTR_GENERATION, 7);
    // nla_nest_start writes a header whose length is still unknown and nla_nest_end fills it in,
    // so nests must be closed from the inside out and after their last attribute.
    nlattr* bands = nla_nest_start(m, NL80211_ATTR_WIPHY_BANDS);
    for (const BandPart& part : parts) {
        // The attribute type is the band number itself. NL80211_BAND_2GHZ is 0, so type 0 is a
        // real entry here.
        nlattr* band = nla_nest_start(m, part.band);
        if (part.ht) {
            nla_put_u16(m, NL80211_BAND_ATTR_HT_CAPA, *part.ht);
            nla_put_u8(m, NL80211_BAND_ATTR_HT_AMPDU_FACTOR, 3);
        }
        if (part.vht) nla_put_u32(m, NL80211_BAND_ATTR_VHT_CAPA, *part.vht);
        // With no entries the attribute is missing altogether, not present and empty; the "no HE
        // data" case depends on this.
        if (!part.iftypeData.empty()) {
            nlattr* data = nla_nest_start(m, NL80211_BAND_ATTR_IFTYPE_DATA);
            // These entries are numbered from 1, the frequencies below from firstIndex. The
            // numbers only keep the entries apart.
            int index = 1;
            for (const IftypeData& entry : part.iftypeData) {
                nlattr* one = nla_nest_start(m, index++);
                nlattr* types = nla_nest_start(m, NL80211_BAND_IFTYPE_ATTR_IFTYPES);
                // The set of interface types is written as flags whose attribute number is the
                // type, so a station shows up as an empty attribute numbered
                // NL80211_IFTYPE_STATION.
                nla_put_flag(m, entry.iftype);
                nla_nest_end(m, types);
                const std::array<std::uint8_t, 6> heMac{};
                std::array<std::uint8_t, 11> hePhy{};
                hePhy[0] = entry.hePhy0;
                hePhy[1] = 0x60;
                nla_put(m, NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC, heMac.size(), heMac.data());
                nla_put(m, NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, hePhy.size(), hePhy.data());
                if (entry.ehtPhy0) {
                    std::array<std::uint8_t, 9> ehtPhy{};
                    ehtPhy[0] = *entry.ehtPhy0;
                    nla_put(m, NL80211_BAND_IFTYPE_ATTR_EHT_CAP_PHY, ehtPhy.size(), ehtPhy.data());
                }
                nla_nest_end(m, one);
            }
            nla_nest_end(m, data);
        }
        nlattr* frequencies = nla_nest_start(m, NL80211_BAND_ATTR_FREQS);
        int index = part.firstIndex;
        for (const Frequency& frequency : part.frequencies) {
            nlattr* entry = nla_nest_start(m, index++);
            nla_put_u32(m, NL80211_FREQUENCY_ATTR_FREQ, static_cast<std::uint32_t>(frequency.megahertz));
            nla_put_u32(m, NL80211_FREQUENCY_ATTR_OFFSET, 0);
            for (const int flag : frequency.flags) nla_put_flag(m, flag);
            // The unit is mBm, a hundredth of a dBm, so 2000 is 20 dBm.
            nla_put_u32(m, NL80211_FREQUENCY_ATTR_MAX_TX_POWER, 2000);
            nla_nest_end(m, entry);
        }
        nla_nest_end(m, frequencies);
        nla_nest_end(m, band);
    }
    nla_nest_end(m, bands);
    return message;
}

// Both ends are included and each frequency gets its own copy of the flags. range(5180, 5240)
// gives 5180, 5200, 5220 and 5240, which are channels 36, 40, 44 and 48.
std::vector<Frequency> range(int first, int last, std::vector<int> flags = {}) {
    std::vector<Frequency> frequencies;
    for (int megahertz = first; megahertz <= last; megahertz += 20) frequencies.push_back({megahertz, flags});
    return frequencies;
}

// The parser lists a channel once per width, so one number can match several entries. The band is
// part of the key because numbers repeat: channel 1 exists at 2.4 GHz and at 6 GHz.
std::vector<WiFiChannel> channelsOf(const std::vector<WiFiChannel>& all, WiFiBand band, std::int64_t number) {
    std::vector<WiFiChannel> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found),
                 [&](const WiFiChannel& c) { return c.channelBand == band && c.channelNumber == number; });
    return found;
}

// The order of the input is kept, so comparing with a list also checks that widths come from
// narrow to wide.
std::vector<WiFiWidth> widthsOf(const std::vector<WiFiChannel>& all, WiFiBand band, std::int64_t number) {
    std::vector<WiFiWidth> widths;
    for (const WiFiChannel& c : channelsOf(all, band, number)) widths.push_back(c.channelWidth);
    return widths;
}

// Covers what a parser must join and what it must keep apart: one band spread over two messages,
// flags that narrow a channel, and a second adapter in the same dump.
TEST(Nl80211WiphyParser, DualBandAdapterOverASplitDump) {
    // The low digit 3 is binary 0011, and bit 1 is the one that announces 40 MHz.
    const std::uint16_t ht40 = 0x19e3;                       // includes "supported channel width set: 20/40"
    // The supported width set is bits 2 and 3. The low digit 6 is binary 0110, so they hold the
    // value 1: 160 MHz, but not 80+80.
    const std::uint32_t vht160 = 0x338b79b6 & ~0xC0000000u;  // "160 MHz" in the supported width set
    std::vector<Frequency> lowerFive = range(5180, 5240);    // 36–48
    lowerFive[3].flags = {NL80211_FREQUENCY_ATTR_NO_HT40_MINUS};  // 48 may not pair with 44 below it
    std::vector<Frequency> dfs =
        range(5260, 5320, {NL80211_FREQUENCY_ATTR_NO_IR, NL80211_FREQUENCY_ATTR_RADAR});
    // The limit counts for the flagged channel only: 60 loses 160 MHz, while 52, 56 and 64 keep it
    // although their block, 36–64, contains 60. NO_IR and RADAR take no width away.
    dfs[2].flags.push_back(NL80211_FREQUENCY_ATTR_NO_160MHZ);  // 60
    std::vector<Frequency> upper = range(5500, 5560);          // 100–112, with 104 disabled
    upper[1].flags = {NL80211_FREQUENCY_ATTR_DISABLED};
    upper.push_back({4920, {}});  // a 4.9 GHz public-safety channel the channel model cannot name
    upper.push_back({5825, {}});  // 165

    // The argument selects adapter 0. Adapter 1 also reports 5825 MHz, together with its
    // neighbours, so letting its message in would give channel 165 wider channels than expected
    // below.
    Nl80211WiphyParser parser(0);
    const std::vector<Nl80211Message> dump = [&] {
        std::vector<Nl80211Message> messages;
        messages.push_back(genericMessage(NL80211_CMD_NEW_WIPHY));  // a first part without bands or wiphy
        messages.push_back(wiphyMessage(
            0,
            {{NL80211_BAND_2GHZ,
              ht40,
              std::nullopt,
              {},
              {{2412, {}}, {2437, {}}, {2462, {}}, {2472, {NL80211_FREQUENCY_ATTR_DISABLED}}, {2484, {}}}}}));
        // The 5 GHz band: capabilities and the first frequencies, the rest in the next message.
        std::vector<Frequency> first = lowerFive;
        // Four frequencies and four more make eight, with indices 0 to 7; the next message
        // therefore starts at 8.
        first.insert(first.end(), dfs.begin(), dfs.end());
        messages.push_back(wiphyMessage(0, {{NL80211_BAND_5GHZ, ht40, vht160, {}, first}}));
        // This part has no HT or VHT attribute, yet 108 and 112 are expected to offer 40 MHz. The
        // parser has to keep a band's capabilities from one message to the next.
        messages.push_back(wiphyMessage(0, {{NL80211_BAND_5GHZ, std::nullopt, std::nullopt, {}, upper, 8}}));
        // Another adapter in the same dump.
        messages.push_back(wiphyMessage(1, {{NL80211_BAND_5GHZ, ht40, vht160, {}, range(5745, 5885)}}));
        return messages;
    }();
    // The channels are asked for only after the last message, because whether a wide channel
    // exists depends on neighbours that may arrive later.
    for (const Nl80211Message& message : dump) parser.addMessage(message.get());

    const std::vector<WiFiChannel> channels = parser.supportedWLANChannels();
    using Widths = std::vector<WiFiWidth>;
    // The 40 MHz pairs are 36+40 and 44+48, so 48 can only pair downwards and NO_HT40_MINUS costs
    // it that width. The 80 MHz block 36–48 is not touched by the flag, and 44, which pairs
    // upwards, keeps all its widths.
    const struct {
        WiFiBand band;
        std::int64_t number;
        Widths widths;
    } expected[] = {
        {B2, 1, {W20}},  // 2.4 GHz channels are 20 MHz only, HT40 capability or not
        {B2, 6, {W20}},
        {B2, 11, {W20}},
        {B2, 14, {W20}},
        {B5, 36, {W20, W40, W80, W160}},
        {B5, 40, {W20, W40, W80, W160}},
        {B5, 44, {W20, W40, W80, W160}},
        {B5, 48, {W20, W80, W160}},
        {B5, 52, {W20, W40, W80, W160}},
        {B5, 56, {W20, W40, W80, W160}},
        {B5, 60, {W20, W40, W80}},
        {B5, 64, {W20, W40, W80, W160}},
        {B5, 100, {W20}},       // its 40 and 80 MHz channels would span the disabled 104
        {B5, 108, {W20, W40}},  // 108+112 form a 40 MHz channel; 80 MHz would span 104
        {B5, 112, {W20, W40}},
        {B5, 165, {W20}},  // the wide channels around 165 span channels this adapter lacks
    };
    // The loop looks only at channels it knows. Adding up their widths, 40 in all, lets the final
    // size check catch an entry nobody listed.
    std::size_t listed = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE("channel " + std::to_string(e.number));
        EXPECT_EQ(widthsOf(channels, e.band, e.number), e.widths);
        listed += e.widths.size();
    }
    // Nothing else: not the disabled 13 and 104, not 4.9 GHz (channel 0 in the model), not the other
    // adapter's.
    EXPECT_EQ(channels.size(), listed);
}

// A 6 GHz band has neither HT nor VHT attributes here, so everything wider than 20 MHz has to come
// from the data given per interface type.
TEST(Nl80211WiphyParser, SixGigahertzWidthsFollowHeAndEhtCapabilities) {
    // Sixteen channels of 20 MHz, with numbers from (5955 − 5950) / 5 = 1 to (6255 − 5950) / 5 =
    // 61. Their outer edges are 5945 and 6265 MHz, the range named in the 320 MHz label.
    std::vector<Frequency> sixGHz = range(5955, 6255);  // channels 1–61: one whole 320 MHz set
    sixGHz.insert(sixGHz.begin(), {5935, {}});          // channel 2, off the 6 GHz numbering
    // 0x04 yields 40 and 80 MHz, and the further bit in 0x0c adds 160 MHz. In the first case only
    // the access point entry has EHT data, yet 320 MHz is expected: the capabilities of all
    // interface types are put together.
    const struct {
        const char* name;
        std::vector<IftypeData> iftypeData;
        std::vector<std::string> channel1;
        std::vector<std::string> channel33;
    } cases[] = {
        {"HE 160 MHz, and EHT 320 MHz on another interface type",
         {{NL80211_IFTYPE_STATION, 0x0c, std::nullopt}, {NL80211_IFTYPE_AP, 0x0c, 0x02}},
         {"20 MHz", "40 MHz", "80 MHz", "160 MHz", "320 MHz (5945-6265 MHz)"},
         // The second 320 MHz set of channel 33 reaches past the channels reported.
         {"20 MHz", "40 MHz", "80 MHz", "160 MHz", "320 MHz (5945-6265 MHz)"}},
        {"HE 80 MHz only",
         {{NL80211_IFTYPE_STATION, 0x04, std::nullopt}},
         {"20 MHz", "40 MHz", "80 MHz"},
         {"20 MHz", "40 MHz", "80 MHz"}},
        {"no HE data", {}, {"20 MHz"}, {"20 MHz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because a parser keeps what earlier messages told it and the HE
        // bits of one case would leak into the next.
        Nl80211WiphyParser parser;
        const Nl80211Message message =
            wiphyMessage(3, {{NL80211_BAND_6GHZ, std::nullopt, std::nullopt, c.iftypeData, sixGHz}});
        parser.addMessage(message.get());
        const std::vector<Nl80211SupportedFrequency> frequencies = parser.frequencies();
        // Fatal, since front() and index 8 below need the entries to exist.
        ASSERT_EQ(frequencies.size(), 16u) << "channel 2 is left out";
        EXPECT_EQ(frequencies.front().frequency, 5955);
        EXPECT_EQ(frequencies.front().channel, (WiFiChannel{1, B6, W20}));
        EXPECT_EQ(frequencies.front().widthLabels, c.channel1);
        // Index 8 is 5955 + 8 × 20 = 6115 MHz, and (6115 − 5950) / 5 is channel 33.
        EXPECT_EQ(frequencies[8].channel.channelNumber, 33);
        EXPECT_EQ(frequencies[8].widthLabels, c.channel33);
        // 320 MHz has no width code: only the labels carry it.
        const std::vector<WiFiChannel> channels = parser.supportedWLANChannels();
        // The first case has five labels but only four channel entries. The other cases stay below
        // the limit, so there both numbers agree.
        EXPECT_EQ(channelsOf(channels, B6, 1).size(),
                  static_cast<std::size_t>(std::min<std::size_t>(c.channel1.size(), 4)));
    }
}

TEST(Nl80211InterfaceInfo, ReadsTheInterfaceAsTheKernelDescribesIt) {
    Nl80211Message message = genericMessage(NL80211_CMD_NEW_INTERFACE);
    nl_msg* m = message.get();
    nla_put_u32(m, NL80211_ATTR_IFINDEX, 3);
    nla_put_string(m, NL80211_ATTR_IFNAME, "wlp2s0");
    nla_put_u32(m, NL80211_ATTR_WIPHY, 1);
    nla_put_u32(m, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
    nla_put_u64(m, NL80211_ATTR_WDEV, 0x100000001ull);
    const std::array<std::uint8_t, 6> mac{0x02, 0, 0, 0, 0, 1};
    nla_put(m, NL80211_ATTR_MAC, mac.size(), mac.data());
    // Nine bytes without a terminating zero: an SSID is a counted run of bytes, unlike the
    // interface name, which is written as a string.
    nla_put(m, NL80211_ATTR_SSID, 9, "Office 5G");
    // The control frequency names the channel, (5180 − 5000) / 5 = 36. The centre, 5210 MHz, is
    // the middle of the 80 MHz block and would give 42, so it must not be used for the number.
    nla_put_u32(m, NL80211_ATTR_WIPHY_FREQ, 5180);
    nla_put_u32(m, NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80);
    nla_put_u32(m, NL80211_ATTR_CENTER_FREQ1, 5210);
    nla_put_u32(m, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2200);

    const std::optional<Nl80211InterfaceInfo> info = Nl80211InterfaceInfo::fromMessage(m);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ifindex, 3);
    EXPECT_EQ(info->name, QStringLiteral("wlp2s0"));
    EXPECT_EQ(info->wiphy, 1u);
    EXPECT_EQ(info->interfaceMode(), WiFiInterfaceMode::Station);
    EXPECT_EQ(info->channel(), (WiFiChannel{36, B5, W80}));
    EXPECT_EQ(ssidText(info->ssid), QStringLiteral("Office 5G"));

    // A P2P device has no network interface; an untuned interface has no channel.
    Nl80211Message p2p = genericMessage(NL80211_CMD_NEW_INTERFACE);
    nla_put_u32(p2p.get(), NL80211_ATTR_WIPHY, 1);
    nla_put_u32(p2p.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_P2P_DEVICE);
    EXPECT_FALSE(Nl80211InterfaceInfo::fromMessage(p2p.get()));
    // Index, name and type are enough for a valid result. Wiphy, frequency and SSID are missing
    // and must lead to empty answers, not to a rejected message.
    Nl80211Message idle = genericMessage(NL80211_CMD_NEW_INTERFACE);
    nla_put_u32(idle.get(), NL80211_ATTR_IFINDEX, 4);
    nla_put_string(idle.get(), NL80211_ATTR_IFNAME, "mon0");
    nla_put_u32(idle.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR);
    const auto monitor = Nl80211InterfaceInfo::fromMessage(idle.get());
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->interfaceMode(), WiFiInterfaceMode::Monitor);
    EXPECT_FALSE(monitor->channel());
    EXPECT_FALSE(ssidText(monitor->ssid));
}

TEST(Nl80211InterfaceInfo, MapsKernelValuesToTheChannelModel) {
    // Two degrees of not knowing: a width without a code keeps the channel and sets
    // WiFiWidth::None, while a frequency outside the channel model gives no channel at all.
    const struct {
        int frequency;
        int width;
        std::optional<WiFiChannel> channel;
    } channels[] = {
        {2412, NL80211_CHAN_WIDTH_20_NOHT, WiFiChannel{1, B2, W20}},
        {2484, NL80211_CHAN_WIDTH_20, WiFiChannel{14, B2, W20}},
        {5500, NL80211_CHAN_WIDTH_40, WiFiChannel{100, B5, W40}},
        {5955, NL80211_CHAN_WIDTH_160, WiFiChannel{1, B6, W160}},
        {6115, NL80211_CHAN_WIDTH_320, WiFiChannel{33, B6, WiFiWidth::None}},
        {5180, NL80211_CHAN_WIDTH_80P80, WiFiChannel{36, B5, WiFiWidth::None}},
        {4920, NL80211_CHAN_WIDTH_20, std::nullopt},
        {58320, NL80211_CHAN_WIDTH_20, std::nullopt},  // 60 GHz
    };
    for (const auto& c : channels) {
        SCOPED_TRACE(c.frequency);
        EXPECT_EQ(channelForNl80211(c.frequency, c.width), c.channel);
    }
    // 5180 MHz serves for the round trip because channel 36 can be the control channel at all four
    // widths.
    for (const WiFiWidth width : {W20, W40, W80, W160}) {
        const std::optional<int> kernel = nl80211WidthForWidth(width);
        ASSERT_TRUE(kernel);
        EXPECT_EQ(channelForNl80211(5180, *kernel)->channelWidth, width) << "round trip";
    }
    // Both 320 MHz and 80+80 MHz map to None, so there is no single kernel value to go back to.
    EXPECT_FALSE(nl80211WidthForWidth(WiFiWidth::None));

    // A P2P group owner counts as an access point. A mesh point has no counterpart and becomes
    // None instead of being taken for something similar.
    EXPECT_EQ(interfaceModeForNl80211Type(NL80211_IFTYPE_ADHOC), WiFiInterfaceMode::IBSS);
    EXPECT_EQ(interfaceModeForNl80211Type(NL80211_IFTYPE_P2P_GO), WiFiInterfaceMode::HostAP);
    EXPECT_EQ(interfaceModeForNl80211Type(NL80211_IFTYPE_MESH_POINT), WiFiInterfaceMode::None);

    // 0xe9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that does not follow here.
    // The bytes c3 a9 on the next line are é in UTF-8.
    EXPECT_FALSE(ssidText(QByteArray("caf\xe9", 4))) << "not UTF-8";
    EXPECT_EQ(ssidText(QByteArray("caf\xc3\xa9")), QString::fromUtf8("café"));
}

// The type ranks before the link state, and the index decides last: wlan0 wins over mon0 although
// only mon0 is up, and among two stations that are up index 3 wins over 7, whatever their order in
// the list.
TEST(Nl80211InterfaceInfo, ChoosesAStationThatIsUp) {
    const auto interface = [](int ifindex, const char* name, int iftype) {
        Nl80211InterfaceInfo info;
        info.ifindex = ifindex;
        info.name = QString::fromLatin1(name);
        info.iftype = iftype;
        return info;
    };
    const struct {
        const char* name;
        std::vector<Nl80211InterfaceInfo> interfaces;
        QStringList up;
        std::optional<QString> chosen;
    } cases[] = {
        {"none", {}, {}, std::nullopt},
        {"station up over monitor up and station down",
         {interface(5, "mon0", NL80211_IFTYPE_MONITOR), interface(3, "wlan0", NL80211_IFTYPE_STATION),
          interface(4, "wlan1", NL80211_IFTYPE_STATION)},
         {"mon0", "wlan1"},
         QStringLiteral("wlan1")},
        {"a station that is down over a monitor that is up",
         {interface(5, "mon0", NL80211_IFTYPE_MONITOR), interface(3, "wlan0", NL80211_IFTYPE_STATION)},
         {"mon0"},
         QStringLiteral("wlan0")},
        {"lowest index among equals",
         {interface(7, "wlan1", NL80211_IFTYPE_STATION), interface(3, "wlan0", NL80211_IFTYPE_STATION)},
         {"wlan0", "wlan1"},
         QStringLiteral("wlan0")},
        {"an access point when nothing else",
         {interface(2, "ap0", NL80211_IFTYPE_AP)},
         {},
         QStringLiteral("ap0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a position in the vector, not an ifindex. The link state comes from a
        // callback, so the cases need no real interfaces.
        const std::optional<std::size_t> chosen =
            chooseDefaultInterface(c.interfaces, [&](const QString& name) { return c.up.contains(name); });
        EXPECT_EQ(chosen ? std::optional(c.interfaces[*chosen].name) : std::nullopt, c.chosen);
    }
}

TEST(Nl80211EventMonitor, NotificationsMeanTheseEvents) {
    using Events = std::vector<WiFiEventType>;
    // Joining, roaming and leaving all report the same pair. The events say only that something
    // may have changed; the new values have to be read from the interface.
    const Events association{WiFiEventType::BSSID, WiFiEventType::SSID};
    // Interface 3 is the one being watched. A status of 0 means the connection succeeded and 17
    // that it was refused, so the latter changes nothing; the other commands carry no status.
    const struct {
        const char* name;
        std::uint8_t command;
        std::uint32_t ifindex;
        std::optional<std::uint16_t> status;
        Events events;
    } cases[] = {
        {"connected", NL80211_CMD_CONNECT, 3, 0, association},
        {"a failed connection attempt", NL80211_CMD_CONNECT, 3, 17, {}},
        {"roamed", NL80211_CMD_ROAM, 3, std::nullopt, association},
        {"disconnected", NL80211_CMD_DISCONNECT, 3, std::nullopt, association},
        {"another interface disconnected", NL80211_CMD_DISCONNECT, 4, std::nullopt, {}},
        {"mode changed", NL80211_CMD_SET_INTERFACE, 3, std::nullopt, {WiFiEventType::ModeChange}},
        {"interface removed",
         NL80211_CMD_DEL_INTERFACE,
         3,
         std::nullopt,
         {WiFiEventType::Power, WiFiEventType::ModeChange}},
        {"channel switch", NL80211_CMD_CH_SWITCH_NOTIFY, 3, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nl80211Message message = genericMessage(c.command);
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY, 0);
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, c.ifindex);
        if (c.status) nla_put_u16(message.get(), NL80211_ATTR_STATUS_CODE, *c.status);
        EXPECT_EQ(Nl80211EventMonitor::eventsForNl80211Message(message.get(), 3), c.events);
    }

    // Link notifications: only a change of IFF_UP is a power event.
    const auto link = [](int type, int ifindex, unsigned flags) {
        // A link message is plain rtnetlink: the header is followed by an ifinfomsg and not by a
        // generic netlink header. nlmsg_append copies the struct, so the local one may go.
        Nl80211Message message(nlmsg_alloc_simple(type, 0));
        ifinfomsg info{};
        info.ifi_index = ifindex;
        info.ifi_flags = flags;
        nlmsg_append(message.get(), &info, sizeof info, NLMSG_ALIGNTO);
        return message;
    };
    // Carries the last known link state from call to call and starts as unknown, so the first
    // message counts as a change. IFF_RUNNING then leaves it true and brings no event, and
    // clearing IFF_UP brings the next one.
    std::optional<bool> up;
    EXPECT_EQ(Nl80211EventMonitor::eventsForLinkMessage(link(RTM_NEWLINK, 3, IFF_UP).get(), 3, up),
              Events{WiFiEventType::Power});
    EXPECT_EQ(
        Nl80211EventMonitor::eventsForLinkMessage(link(RTM_NEWLINK, 3, IFF_UP | IFF_RUNNING).get(), 3, up),
        Events{});
    // Index 9 is down, but it is not the watched interface; it must neither raise an event nor
    // alter the remembered state.
    EXPECT_EQ(Nl80211EventMonitor::eventsForLinkMessage(link(RTM_NEWLINK, 9, 0).get(), 3, up), Events{});
    EXPECT_EQ(Nl80211EventMonitor::eventsForLinkMessage(link(RTM_NEWLINK, 3, 0).get(), 3, up),
              Events{WiFiEventType::Power});
    // The remembered state is down by now, so reading this address message as a link message would
    // produce a false power event.
    EXPECT_EQ(Nl80211EventMonitor::eventsForLinkMessage(link(RTM_NEWADDR, 3, IFF_UP).get(), 3, up), Events{});
    // Removal counts as a change only from up. The RTM_DELLINK message still carries IFF_UP, so
    // its type has to decide and not its flags.
    up = true;
    EXPECT_EQ(Nl80211EventMonitor::eventsForLinkMessage(link(RTM_DELLINK, 3, IFF_UP).get(), 3, up),
              Events{WiFiEventType::Power});
}

TEST(WiFiClientNl80211, WithoutNl80211ThereIsNoInterfaceAndNothingFails) {
    if (Nl80211Socket::open()) GTEST_SKIP() << "this kernel has nl80211";
    std::vector<std::string> lines;
    setLogSinkForTesting([&lines](std::string_view line) { lines.emplace_back(line); });
    std::unique_ptr<WiFiClient> client = makeWiFiClient();
    // Taken out before the first ASSERT, which could leave the test while the sink still refers to
    // the local lines.
    setLogSinkForTesting({});
    ASSERT_TRUE(client);
    // The client itself exists; a missing adapter shows as a null interface, which callers have to
    // check for.
    EXPECT_EQ(client->interface(), nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"no Wi-Fi support (nl80211 not available)"});
    for (const WiFiEventType type :
         {WiFiEventType::BSSID, WiFiEventType::Power, WiFiEventType::ModeChange, WiFiEventType::SSID}) {
        EXPECT_TRUE(client->startMonitoringEventWithType(type).ok());
    }
    // Accepting the known types without an adapter does not mean accepting every number: 5 is
    // refused even here.
    EXPECT_FALSE(client->startMonitoringEventWithType(static_cast<WiFiEventType>(5)).ok());
}

// A TUN device: a real network interface whose link state the kernel reports, removed when the object goes.
class TunDevice {
public:
    // A failure is not thrown; it leaves ifindex_ at 0, which valid() reports. Typical causes are
    // a missing /dev/net/tun or missing rights, and the test then skips.
    TunDevice() {
        fd_.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!fd_.valid()) return;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The kernel replaces %d with a free number and writes the final name back into the
        // request, so two devices can exist side by side. Copying one byte less than the zeroed
        // field holds keeps the terminating zero.
        std::strncpy(request.ifr_name, "pallexnl%d", IFNAMSIZ - 1);
        if (::ioctl(fd_.get(), TUNSETIFF, &request) < 0) {
            fd_.reset();
            return;
        }
        // Read only after the ioctl, when the pattern has become a real name. if_nametoindex
        // answers 0 on failure, so valid() covers that as well.
        name_ = request.ifr_name;
        ifindex_ = static_cast<int>(::if_nametoindex(name_.c_str()));
    }
    bool valid() const { return ifindex_ > 0; }
    int ifindex() const { return ifindex_; }
    QString name() const { return QString::fromStdString(name_); }

    bool setUp(bool up) const {
        // The socket is only a handle for the interface ioctls; nothing is sent through it, and it
        // closes on return.
        const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        // The current flags are read first because SIOCSIFFLAGS sets the whole word; writing
        // IFF_UP alone would clear the others.
        if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) < 0) return false;
        request.ifr_flags =
            static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
    }

private:
    // Holds the device in existence: the kernel removes a TUN device that is not persistent when
    // its descriptor closes.
    UniqueFd fd_;
    std::string name_;
    int ifindex_ = 0;
};

// Writes all callbacks into one list, so their order and number can be compared at once. It has no
// lock, as the callbacks are to arrive on the main thread, which also reads the list.
class RecordingDelegate final : public WiFiClientDelegate {
public:
    void bssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << "bssid " + name; }
    void powerStateDidChangeForWiFiInterfaceWithName(const QString& name) override {
        calls << "power " + name;
    }
    void ssidDidChangeForWiFiInterfaceWithName(const QString& name) override { calls << "ssid " + name; }
    QStringList calls;
};

TEST(WiFiClientNl80211, ReportsPowerChangesOfItsInterfaceOnTheMainThread) {
    TunDevice tun;
    if (!tun.valid()) GTEST_SKIP() << "cannot create a TUN device (needs CAP_NET_ADMIN)";
    // A second device on the same kernel sends its link notifications to the same listener, which
    // has to sort them out by index.
    TunDevice other;
    Nl80211InterfaceInfo info;
    info.ifindex = tun.ifindex();
    info.name = tun.name();
    info.iftype = NL80211_IFTYPE_STATION;
    std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces;
    interfaces.push_back(std::make_unique<WiFiInterfaceNl80211>(info, std::vector<WiFiChannel>{}));
    auto client = std::make_unique<WiFiClientNl80211>(std::move(interfaces));
    RecordingDelegate delegate;
    client->setDelegate(&delegate);
    // Started before the link is touched, since a change made earlier would not be notified.
    ASSERT_TRUE(client->startMonitoringEventWithType(WiFiEventType::Power).ok());
    WiFiInterface* interface = client->interface();
    ASSERT_NE(interface, nullptr);
    // A link that is down is not a radio that is off: rfkill decides that, and this device has no switch.
    EXPECT_TRUE(interface->powerOn());

    ASSERT_TRUE(tun.setUp(true));
    // qWaitFor keeps the event loop running, and events handed over by the event thread need that
    // loop to reach the delegate. A plain sleep would wait in vain.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.calls.isEmpty(); }, 5000));
    EXPECT_TRUE(interface->powerOn());
    // Placed between the two changes of the watched device, so a wrongly reported event would show
    // up as an extra entry in the list.
    ASSERT_TRUE(other.valid() && other.setUp(true));  // not ours
    ASSERT_TRUE(tun.setUp(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls.size() >= 2; }, 5000));
    // The wait above ends at the second call; this extra time lets a surplus one arrive before the
    // exact comparison.
    QTest::qWait(200);
    // Up and down give the same text, because the callback names only the interface and not the
    // new state. A receiver has to ask powerOn itself, and here the answer stays true throughout.
    EXPECT_EQ(delegate.calls, (QStringList{"power " + tun.name(), "power " + tun.name()}));
    EXPECT_TRUE(interface->powerOn());

    // The kernel has no nl80211 here: the interface answers "unknown".
    if (!Nl80211Socket::open()) {
        EXPECT_FALSE(interface->wlanChannel());
        EXPECT_FALSE(interface->ssid());
        EXPECT_EQ(interface->interfaceMode(), WiFiInterfaceMode::None);
        EXPECT_FALSE(interface->isAssociated());
    }

    // Events already posted when the client goes are dropped, not delivered to a gone delegate.
    ASSERT_TRUE(tun.setUp(true));
    // Gives the event thread time to notice the change and post it while the client still exists.
    QTest::qWait(50);
    client.reset();
    // Cleared after the client has gone, so calls delivered properly during the wait before do not
    // count.
    delegate.calls.clear();
    // The loop has to run once more: an event left in the queue would only now be delivered, and
    // so be seen.
    QTest::qWait(100);
    EXPECT_TRUE(delegate.calls.isEmpty());
}

}  // namespace
}  // namespace pallex
