// Channel arithmetic: frequencies and channel numbers, widths per frequency, centre frequencies, marks and
// the channel value type's names. Test main thread.
#include "wifi/PallexUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wifi/WiFiChannel.h"

namespace pallex {
namespace {

using ::testing::ElementsAre;

const QString w20 = PallexUtils::ChannelWidth20MHz;
const QString w40 = PallexUtils::ChannelWidth40MHz;
const QString w80 = PallexUtils::ChannelWidth80MHz;
const QString w160 = PallexUtils::ChannelWidth160MHz;
// The six 320 MHz ranges start 160 MHz apart, so neighbours overlap by half: w320a covers
// 5945-6265 and w320b covers 6105-6425. A frequency such as 6115 therefore lies in two of them,
// and the width tests below expect both.
const QString w320a = PallexUtils::ChannelWidth320MHz5945;
const QString w320b = PallexUtils::ChannelWidth320MHz6105;
const QString w320c = PallexUtils::ChannelWidth320MHz6265;
const QString w320d = PallexUtils::ChannelWidth320MHz6425;
const QString w320e = PallexUtils::ChannelWidth320MHz6585;
const QString w320f = PallexUtils::ChannelWidth320MHz6745;

TEST(PallexUtilsTest, WidthLabelsAreTheTenNamesNarrowestFirst) {
    // The labels are spelled out here instead of using the constants above, so a reworded constant
    // fails this test. The list comparison also pins the order.
    EXPECT_EQ(PallexUtils::allChannelWidths(),
              QStringList({"20 MHz", "40 MHz", "80 MHz", "160 MHz", "320 MHz (5945-6265 MHz)",
                           "320 MHz (6105-6425 MHz)", "320 MHz (6265-6585 MHz)", "320 MHz (6425-6745 MHz)",
                           "320 MHz (6585-6905 MHz)", "320 MHz (6745-7065 MHz)"}));
}

TEST(PallexUtilsTest, ChannelToFrequency) {
    struct Case {
        int channel, start, frequency;
    };
    // The rule is start + 5 * channel: 31 from 5950 gives 5950 + 155 = 6105. Channel 14 from 2407
    // is the exception, since the rule would give 2477 and 2484 is expected. The exception depends
    // on the start as well as the number: 14 from 5000 stays on the rule at 5070.
    for (const Case& c : std::vector<Case>{{1, 2407, 2412},
                                           {13, 2407, 2472},
                                           {14, 2407, 2484},
                                           {14, 5000, 5070},
                                           {36, 5000, 5180},
                                           {1, 5950, 5955},
                                           {31, 5950, 6105},
                                           {191, 5950, 6905}}) {
        EXPECT_EQ(PallexUtils::channelToFrequency(c.channel, c.start), c.frequency)
            << c.channel << " from " << c.start;
    }
}

TEST(PallexUtilsTest, FrequencyToChannelAndBand) {
    struct Case {
        int frequency, channel;
        double band;
    };
    // A frequency between two channels rounds down, so 2414 is still channel 1. Number 0 with band
    // 0 means no channel, and the rows sit on both sides of each edge: 5159 fails where 5160 gives
    // 32, and 7116 fails where 7115 gives 233. 2477 must fail although (2477 - 2407) / 5 is 14,
    // because channel 14 is at 2484.
    for (const Case& c : std::vector<Case>{
             {2412, 1, 2.4},
             {2414, 1, 2.4},
             {2437, 6, 2.4},
             {2472, 13, 2.4},
             {2477, 0, 0},
             {2484, 14, 2.4},
             {2411, 0, 0},
             {4900, 0, 0},
             {5159, 0, 0},
             {5160, 32, 5.0},
             {5500, 100, 5.0},
             {5825, 165, 5.0},
             {5885, 177, 5.0},
             {5886, 0, 0},
             {5934, 0, 0},
             // 6 GHz channel 2 sits below channel 1; up to the end of its span it is reported as 2.
             {5935, 2, 6.0},
             {5945, 2, 6.0},
             {5946, 1, 6.0},
             {5950, 1, 6.0},
             {5955, 1, 6.0},
             {6000, 10, 6.0},
             {7115, 233, 6.0},
             {7116, 0, 0},
             {1000, 0, 0},
             {-5, 0, 0}}) {
        // Starts at a value no row expects, so a call that left the band unwritten would fail even
        // in the rows that expect 0.
        double band = -1;
        EXPECT_EQ(PallexUtils::frequencyToChannel(c.frequency, &band), c.channel) << c.frequency;
        EXPECT_EQ(band, c.band) << c.frequency;
        // The band pointer is optional: leaving it out or passing null must give the same number
        // as the call that fills it in.
        EXPECT_EQ(PallexUtils::frequencyToChannel(c.frequency), c.channel) << c.frequency;
        EXPECT_EQ(PallexUtils::frequencyToChannel(c.frequency, nullptr), c.channel) << c.frequency;
    }
}

TEST(PallexUtilsTest, EveryChannelFrequencyConvertsBackToItsNumber) {
    std::vector<WiFiChannel> channels;
    // Channel 14 is included, so its irregular 2484 MHz has to survive both directions. One width
    // is enough here because the frequency comes from the band and the number.
    for (int n = 1; n <= 14; ++n) channels.push_back({n, WiFiBand::Band2GHz, WiFiWidth::Width20MHz});
    for (int n = 32; n <= 177; n += 4) channels.push_back({n, WiFiBand::Band5GHz, WiFiWidth::Width20MHz});
    // Steps of 4 from 1 reach 233 exactly. Channel 1 is the delicate one: its 5955 MHz must come
    // back as 1, although 5945 MHz is reported as channel 2.
    for (int n = 1; n <= 233; n += 4) channels.push_back({n, WiFiBand::Band6GHz, WiFiWidth::Width20MHz});
    for (const WiFiChannel& channel : channels) {
        EXPECT_EQ(PallexUtils::frequencyToChannel(channel.channelFrequency()), channel.channelNumber)
            << channel.channelDescription().toStdString() << " band "
            << static_cast<int>(channel.channelBand);
    }
}

TEST(PallexUtilsTest, WidthsAFrequencyCanCarry) {
    // The common prefix of the longer expectations. In the 6 GHz rows the 320 MHz labels are
    // appended after it, so they come last in the expected order.
    const QStringList upTo160{w20, w40, w80, w160};
    struct Case {
        int frequency;
        QStringList widths;
    };
    // When two 320 MHz ranges apply, the expected order is not by frequency: w320a, w320c and
    // w320e, which tile the band without overlapping, come before w320b, w320d and w320f. Hence
    // 6275 expects w320c, then w320b. The other rows follow block edges: 5640 is the last channel
    // of a 160 MHz block, 5660 to 5720 fit only an 80 MHz one, and 5650 lies between channels and
    // keeps 20 MHz alone. Above 7065, where w320f ends, 40 MHz is the widest, and 7115 has no
    // partner even for that.
    for (const Case& c : std::vector<Case>{{2437, {w20}},
                                           {2484, {w20}},
                                           {5160, {w20}},
                                           {5180, upTo160},
                                           {5640, upTo160},
                                           {5650, {w20}},
                                           {5660, {w20, w40, w80}},
                                           {5700, {w20, w40, w80}},
                                           {5720, {w20, w40, w80}},
                                           {5745, upTo160},
                                           {5885, upTo160},
                                           {5935, {w20}},
                                           {5955, upTo160 + QStringList{w320a}},
                                           {6095, upTo160 + QStringList{w320a}},
                                           {6115, upTo160 + QStringList{w320a, w320b}},
                                           {6255, upTo160 + QStringList{w320a, w320b}},
                                           {6275, upTo160 + QStringList{w320c, w320b}},
                                           {6300, upTo160 + QStringList{w320c, w320b}},
                                           {6415, upTo160 + QStringList{w320c, w320b}},
                                           {6435, upTo160 + QStringList{w320c, w320d}},
                                           {6575, upTo160 + QStringList{w320c, w320d}},
                                           {6595, upTo160 + QStringList{w320e, w320d}},
                                           {6735, upTo160 + QStringList{w320e, w320d}},
                                           {6755, upTo160 + QStringList{w320e, w320f}},
                                           {6895, upTo160 + QStringList{w320e, w320f}},
                                           {6915, upTo160 + QStringList{w320f}},
                                           {7055, upTo160 + QStringList{w320f}},
                                           {7075, {w20, w40}},
                                           {7085, {w20, w40}},
                                           {7095, {w20, w40}},
                                           {7115, {w20}}}) {
        EXPECT_EQ(PallexUtils::channelWidthsForFrequency(c.frequency), c.widths) << c.frequency;
    }
}

TEST(PallexUtilsTest, AllowedWidthsFilterButKeepTheFrequencysOrder) {
    // The allowed list is out of order and holds an unknown label. The result follows the
    // frequency's own order, w320c before w320b, and the unknown label is dropped without an
    // error.
    EXPECT_EQ(PallexUtils::channelWidthsForFrequency(6300, {w320b, w40, w320c, "10 MHz"}),
              QStringList({w40, w320c, w320b}));
    // 160 MHz is allowed but 5700 cannot carry it, so being allowed never adds a width.
    EXPECT_EQ(PallexUtils::channelWidthsForFrequency(5700, {w160, w80}), QStringList({w80}));
    // With nothing in common the result is empty; there is no fallback to 20 MHz.
    EXPECT_TRUE(PallexUtils::channelWidthsForFrequency(2437, {w40}).isEmpty());
    // An empty allowed list permits nothing. That differs from leaving the argument out, which
    // returns all the widths of the frequency.
    EXPECT_TRUE(PallexUtils::channelWidthsForFrequency(5180, {}).isEmpty());
}

TEST(PallexUtilsTest, CentreFrequencies) {
    struct Case {
        int frequency;
        QString width;
        int centre;
    };
    // For 40, 80 and 160 MHz the channel's block decides: 5180 and 5200 share the 40 MHz centre
    // 5190, while 5210 lies between channels and gives -1. A 320 MHz label already names its
    // block, so the frequency is ignored: w320a gives 5945 + 160 = 6105 even for 2412. A centre is
    // thus no proof that the frequency can carry the width. Labels must match exactly, so "20MHz"
    // without the space and "320 MHz" without its range give -1.
    for (const Case& c : std::vector<Case>{
             {2412, w20, 2412},   {5935, w20, 5935},   {2412, w40, -1},       {5180, w40, 5190},
             {5200, w40, 5190},   {5210, w40, -1},     {5220, w40, 5230},     {5720, w40, 5710},
             {5745, w40, 5755},   {5765, w40, 5755},   {5775, w40, -1},       {5785, w40, 5795},
             {5825, w40, 5835},   {5885, w40, 5875},   {5955, w40, 5965},     {7095, w40, 7085},
             {7115, w40, -1},     {5180, w80, 5210},   {5700, w80, 5690},     {5250, w80, -1},
             {5745, w80, 5775},   {5805, w80, 5775},   {5815, w80, -1},       {5825, w80, 5855},
             {5955, w80, 5985},   {7055, w80, 7025},   {7075, w80, -1},       {5180, w160, 5250},
             {5500, w160, 5570},  {5640, w160, 5570},  {5660, w160, -1},      {5745, w160, 5815},
             {5885, w160, 5815},  {5955, w160, 6025},  {7055, w160, 6985},    {7075, w160, -1},
             {2412, w320a, 6105}, {5180, w320b, 6265}, {6300, w320c, 6425},   {1, w320d, 6585},
             {7095, w320e, 6745}, {6000, w320f, 6905}, {5180, "320 MHz", -1}, {5180, "", -1},
             {5180, "20MHz", -1}}) {
        EXPECT_EQ(PallexUtils::centerFrequencyForFrequency(c.frequency, c.width), c.centre)
            << c.frequency << " at " << c.width.toStdString();
    }
}

// Every width offered for a 20 MHz channel must have a centre whose channel spans that 20 MHz channel.
TEST(PallexUtilsTest, EveryOfferedWidthHasACentreSpanningTheChannel) {
    std::vector<int> frequencies;
    for (int f = 5180; f <= 5720; f += 20) frequencies.push_back(f);
    // The 20 MHz grid restarts here: 5720 + 20 would be 5740, but the upper channels begin at
    // 5745. One loop across both runs would test frequencies that are not channels.
    for (int f = 5745; f <= 5885; f += 20) frequencies.push_back(f);
    for (int f = 5955; f <= 7115; f += 20) frequencies.push_back(f);
    for (int f : frequencies) {
        for (const QString& width : PallexUtils::channelWidthsForFrequency(f)) {
            const int centre = PallexUtils::centerFrequencyForFrequency(f, width);
            // Takes the number before the first space, which also works for the long labels: "320
            // MHz (5945-6265 MHz)" gives 320 and a half span of 160.
            const int halfSpan = width.section(' ', 0, 0).toInt() / 2;
            // Stops the test here, because the distance below means nothing when the centre is -1.
            ASSERT_NE(centre, -1) << f << " at " << width.toStdString();
            // The 10 is half of the 20 MHz channel itself, which must fit whole and not just by
            // its middle. For 5180 at 80 MHz the centre is 5210: the distance of 30 equals 40 -
            // 10, so the channel touches the block's lower edge.
            EXPECT_LE(std::abs(centre - f), halfSpan - 10) << f << " at " << width.toStdString();
        }
    }
}

TEST(PallexUtilsTest, PreferredScanningChannelsAreFifteenEvery80MHz) {
    const QSet<int>& psc = PallexUtils::pscFrequencies();
    EXPECT_EQ(psc.size(), 15);
    // The series runs from 5975, channel 5, to 5975 + 80 * 14 = 7095, channel 229.
    for (int k = 0; k <= 14; ++k) EXPECT_TRUE(psc.contains(5975 + 80 * k)) << k;
    EXPECT_FALSE(psc.contains(5955));
    // 7175 is the next step of the series, k = 15, and must not be in the set.
    EXPECT_FALSE(psc.contains(7175));
    // Comparing addresses shows that both calls return the same set and that none is built per
    // call.
    EXPECT_EQ(&psc, &PallexUtils::pscFrequencies());
}

TEST(PallexUtilsTest, MenuMarks) {
    struct Case {
        WiFiChannel channel;
        const char* mark;
    };
    // The mark depends on band and number together: 52 is marked on 5 GHz but not with band None.
    // 48 and 149 are the unmarked neighbours of the marked run from 52 to 144. Channel 53 is at
    // 5950 + 265 = 6215, which is 5975 + 80 * 3, hence its mark. The leading space belongs to the
    // mark.
    for (const Case& c : std::vector<Case>{{{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, ""},
                                           {{13, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, ""},
                                           {{48, WiFiBand::Band5GHz, WiFiWidth::Width20MHz}, ""},
                                           {{52, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, " (DFS)"},
                                           {{144, WiFiBand::Band5GHz, WiFiWidth::Width20MHz}, " (DFS)"},
                                           {{149, WiFiBand::Band5GHz, WiFiWidth::Width20MHz}, ""},
                                           {{1, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, ""},
                                           {{5, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, " (PSC)"},
                                           {{53, WiFiBand::Band6GHz, WiFiWidth::Width160MHz}, " (PSC)"},
                                           {{229, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, " (PSC)"},
                                           {{233, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, ""},
                                           {{52, WiFiBand::None, WiFiWidth::Width20MHz}, ""}}) {
        EXPECT_EQ(PallexUtils::menuMarkForChannel(c.channel), QString(c.mark))
            << c.channel.channelNumber << " band " << static_cast<int>(c.channel.channelBand);
    }
}

TEST(WiFiChannelTest, ChannelFrequency) {
    struct Case {
        WiFiChannel channel;
        int frequency;
    };
    // The band picks the start of the count, so number 1 is 2412 on one band and 5955 on another.
    // The width plays no part. A band that is None or outside the enumeration gives 0.
    for (const Case& c : std::vector<Case>{{{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, 2412},
                                           {{13, WiFiBand::Band2GHz, WiFiWidth::Width40MHz}, 2472},
                                           {{14, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, 2484},
                                           {{36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, 5180},
                                           {{165, WiFiBand::Band5GHz, WiFiWidth::Width20MHz}, 5825},
                                           {{1, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, 5955},
                                           {{233, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, 7115},
                                           {{36, WiFiBand::None, WiFiWidth::Width20MHz}, 0},
                                           {{36, static_cast<WiFiBand>(7), WiFiWidth::Width20MHz}, 0}}) {
        EXPECT_EQ(c.channel.channelFrequency(), c.frequency)
            << c.channel.channelNumber << " band " << static_cast<int>(c.channel.channelBand);
    }
}

TEST(WiFiChannelTest, DescriptionsAndWidthLabels) {
    struct Case {
        WiFiChannel channel;
        const char* description;
    };
    // A width of None, or a code outside the enumeration, leaves the bare number; the "Unknown"
    // that widthLabelForCode returns for such codes must not appear in the description.
    for (const Case& c :
         std::vector<Case>{{{36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, "36 (80 MHz)"},
                           {{149, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, "149 (80 MHz)"},
                           {{149, WiFiBand::Band5GHz, WiFiWidth::None}, "149"},
                           {{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, "1 (20 MHz)"},
                           {{6, WiFiBand::Band2GHz, WiFiWidth::Width40MHz}, "6 (40 MHz)"},
                           {{100, WiFiBand::Band5GHz, WiFiWidth::Width160MHz}, "100 (160 MHz)"},
                           {{37, WiFiBand::Band6GHz, static_cast<WiFiWidth>(5)}, "37"}}) {
        EXPECT_EQ(c.channel.channelDescription(), QString(c.description));
    }
    EXPECT_EQ(widthLabelForCode(WiFiWidth::None), "Unknown");
    EXPECT_EQ(widthLabelForCode(WiFiWidth::Width20MHz), w20);
    EXPECT_EQ(widthLabelForCode(WiFiWidth::Width160MHz), w160);
    EXPECT_EQ(widthLabelForCode(static_cast<WiFiWidth>(5)), "Unknown");
}

}  // namespace
}  // namespace pallex
