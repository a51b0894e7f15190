// Hopping lists: one band's list (widest variant first, U-NII sub-bands the user turned off left out) and the
// lists of the capture commands, on preferences in a temporary file. Test main thread.
#include "wifi/HoppingChannels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Short names for the channel tables below. show() prints them as 1, 2 and 3, so 2:36@80 is
// channel 36 of the 5 GHz band at 80 MHz.
constexpr WiFiBand b2 = WiFiBand::Band2GHz;
constexpr WiFiBand b5 = WiFiBand::Band5GHz;
constexpr WiFiBand b6 = WiFiBand::Band6GHz;

// "5:36@80": band code, number and width in MHz, so a failure shows which variant was picked.
std::string show(const WiFiChannel& c) {
    // Indexed by the number behind WiFiWidth: 1 is 20 MHz and 4 is 160 MHz. Zero and values
    // outside the table print as a question mark.
    static const char* const widths[] = {"?", "20", "40", "80", "160"};
    const int width = static_cast<int>(c.channelWidth);
    return std::to_string(static_cast<int>(c.channelBand)) + ":" + std::to_string(c.channelNumber) + "@" +
           (width >= 0 && width <= 4 ? widths[width] : "?");
}

std::vector<std::string> show(const std::vector<WiFiChannel>& channels) {
    std::vector<std::string> shown;
    for (const WiFiChannel& c : channels) shown.push_back(show(c));
    return shown;
}

std::vector<std::int64_t> numbers(const std::vector<WiFiChannel>& channels) {
    std::vector<std::int64_t> result;
    for (const WiFiChannel& c : channels) result.push_back(c.channelNumber);
    return result;
}

// Every variant from 20 MHz up to widest for each number.
void addVariants(std::vector<WiFiChannel>& to, WiFiBand band, std::vector<std::int64_t> channelNumbers,
                 WiFiWidth widest) {
    for (std::int64_t n : channelNumbers) {
        // Relies on the width values being consecutive from 1 for 20 MHz, as in the table of
        // show(): Width80MHz adds 1, 2 and 3, that is 20, 40 and 80 MHz.
        for (int w = 1; w <= static_cast<int>(widest); ++w)
            to.push_back({n, band, static_cast<WiFiWidth>(w)});
    }
}

// Both ends are included, but last appears only if a step lands on it: range(36, 64, 4) gives
// eight numbers, 36 to 64.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last, std::int64_t step) {
    std::vector<std::int64_t> result;
    for (std::int64_t n = first; n <= last; n += step) result.push_back(n);
    return result;
}

// An adapter with every channel of all three bands at 20 MHz and, on a few, wider variants.
std::vector<WiFiChannel> everyChannel() {
    // Each number gets all widths up to the widest of its band, so the lists under test have
    // duplicates to drop: 13 numbers at 2 widths, 28 at 3 and 59 at 4.
    std::vector<WiFiChannel> supported;
    addVariants(supported, b2, range(1, 13, 1), WiFiWidth::Width40MHz);
    std::vector<std::int64_t> fiveGHz = range(36, 64, 4);
    for (std::int64_t n : range(100, 144, 4)) fiveGHz.push_back(n);
    for (std::int64_t n : range(149, 177, 4)) fiveGHz.push_back(n);
    addVariants(supported, b5, fiveGHz, WiFiWidth::Width80MHz);
    addVariants(supported, b6, range(1, 233, 4), WiFiWidth::Width160MHz);
    return supported;
}

class HoppingChannelsTest : public ::testing::Test {
protected:
    HoppingChannelsTest() {
        prefs_.registerDefaults(MachineDefaults{"/home/ada/Desktop", std::nullopt, false});
    }

    // Declared before prefs_, whose initializer takes the file path from it; the folder is also
    // removed only after prefs_ is destroyed.
    QTemporaryDir dir_;
    Preferences prefs_{dir_.filePath("pallex.conf")};
};

TEST_F(HoppingChannelsTest, BandListTakesTheWidestVariantOfEachNumberWidestFirst) {
    std::vector<WiFiChannel> supported;
    addVariants(supported, b5, {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128},
                WiFiWidth::Width160MHz);
    addVariants(supported, b5, {132, 136, 140, 144, 149, 153, 157, 161}, WiFiWidth::Width80MHz);
    addVariants(supported, b5, {165}, WiFiWidth::Width20MHz);
    addVariants(supported, b2, {1, 6}, WiFiWidth::Width40MHz);
    std::shuffle(supported.begin(), supported.end(), std::mt19937(7));

    const std::vector<WiFiChannel> list = hoppingChannelsForBand(supported, b5, prefs_);
    // The 89 variants of 5 GHz shrink to 25 entries, one for each number. The list looks sorted by
    // number alone only because here no higher number is wider than a lower one.
    EXPECT_THAT(numbers(list), ElementsAre(36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124,
                                           128, 132, 136, 140, 144, 149, 153, 157, 161, 165));
    for (const WiFiChannel& c : list) {
        const WiFiWidth expected = c.channelNumber <= 128   ? WiFiWidth::Width160MHz
                                   : c.channelNumber <= 161 ? WiFiWidth::Width80MHz
                                                            : WiFiWidth::Width20MHz;
        EXPECT_EQ(c.channelWidth, expected) << show(c);
    }
}

TEST_F(HoppingChannelsTest, WiderChannelsComeBeforeLowerNumbersOfNarrowerWidth) {
    const std::vector<WiFiChannel> supported{
        {36, b5, WiFiWidth::Width20MHz}, {149, b5, WiFiWidth::Width20MHz}, {149, b5, WiFiWidth::Width80MHz},
        {40, b5, WiFiWidth::Width40MHz}, {37, b6, WiFiWidth::Width160MHz}, {1, b6, WiFiWidth::Width20MHz}};
    // Width decides before number: 149 at 80 MHz leads 40 at 40 MHz and 36 at 20 MHz. The 20 MHz
    // variant of 149 is dropped in favour of the wider one.
    EXPECT_THAT(show(hoppingChannelsForBand(supported, b5, prefs_)),
                ElementsAre("2:149@80", "2:40@40", "2:36@20"));
    EXPECT_THAT(show(hoppingChannelsForBand(supported, b6, prefs_)), ElementsAre("3:37@160", "3:1@20"));
    EXPECT_THAT(hoppingChannelsForBand(supported, b2, prefs_), IsEmpty());
    EXPECT_THAT(hoppingChannelsForBand(supported, WiFiBand::None, prefs_), IsEmpty());
}

TEST_F(HoppingChannelsTest, SubBandsTurnedOffAreLeftOutAtTheNextCall) {
    struct Case {
        std::vector<const char*> keys;
        WiFiBand band;
        // Ranges of channel numbers, both ends included, that the keys remove; empty where the
        // keys must change nothing. {52, 144} can cover two sub-bands because everyChannel() has
        // no numbers between 64 and 100.
        std::vector<std::pair<std::int64_t, std::int64_t>> leftOut;
    };
    const std::vector<Case> cases{
        {{Key::CaptureUNII1}, b5, {{36, 48}}},
        {{Key::CaptureUNII2}, b5, {{52, 64}}},
        {{Key::CaptureUNII2e}, b5, {{100, 144}}},
        {{Key::CaptureUNII3}, b5, {{149, 165}}},
        {{Key::CaptureUNII4}, b5, {{169, 177}}},
        {{Key::CaptureUNII2, Key::CaptureUNII2e}, b5, {{52, 144}}},
        {{Key::CaptureUNII5}, b6, {{1, 93}}},
        {{Key::CaptureUNII6}, b6, {{97, 113}}},
        {{Key::CaptureUNII7}, b6, {{117, 181}}},
        {{Key::CaptureUNII8}, b6, {{185, 233}}},
        // A 5 GHz key never touches 6 GHz numbers in the same range, nor the other way round.
        {{Key::CaptureUNII3, Key::CaptureUNII4}, b6, {}},
        {{Key::CaptureUNII5}, b5, {}},
    };
    const std::vector<WiFiChannel> supported = everyChannel();
    for (const Case& c : cases) {
        const std::vector<WiFiChannel> full = hoppingChannelsForBand(supported, c.band, prefs_);
        for (const char* key : c.keys) prefs_.setBool(key, false);
        const std::vector<WiFiChannel> filtered = hoppingChannelsForBand(supported, c.band, prefs_);

        std::vector<WiFiChannel> expected;
        // Copying in the order of the full list also checks that the remaining channels keep their
        // places. With CaptureUNII1 off, 36, 40, 44 and 48 go and 24 of 28 entries remain.
        std::copy_if(full.begin(), full.end(), std::back_inserter(expected), [&](const WiFiChannel& channel) {
            return std::none_of(c.leftOut.begin(), c.leftOut.end(), [&](const auto& r) {
                return channel.channelNumber >= r.first && channel.channelNumber <= r.second;
            });
        });
        EXPECT_THAT(show(filtered), ElementsAreArray(show(expected))) << c.keys.front();
        // Guards against a case that proves nothing: if its range matched no channel, expected
        // would equal full and a key without effect would pass.
        if (!c.leftOut.empty()) {
            EXPECT_LT(filtered.size(), full.size()) << c.keys.front();
        }

        // Turned on again because the next case takes its full list from the same preferences.
        for (const char* key : c.keys) prefs_.setBool(key, true);
        EXPECT_THAT(show(hoppingChannelsForBand(supported, c.band, prefs_)), ElementsAreArray(show(full)))
            << c.keys.front();
    }
}

TEST_F(HoppingChannelsTest, TwoPointFourGHzIgnoresEverySubBandKey) {
    const std::vector<WiFiChannel> supported = everyChannel();
    const std::vector<WiFiChannel> full = hoppingChannelsForBand(supported, b2, prefs_);
    ASSERT_EQ(full.size(), 13u);
    for (const char* key :
         {Key::CaptureUNII1, Key::CaptureUNII2, Key::CaptureUNII2e, Key::CaptureUNII3, Key::CaptureUNII4,
          Key::CaptureUNII5, Key::CaptureUNII6, Key::CaptureUNII7, Key::CaptureUNII8}) {
        prefs_.setBool(key, false);
    }
    // Numbers 1 to 13 also lie in the range that CaptureUNII5 removes at 6 GHz, so a filter that
    // ignored the band would empty this list.
    EXPECT_THAT(show(hoppingChannelsForBand(supported, b2, prefs_)), ElementsAreArray(show(full)));
    EXPECT_THAT(hoppingChannelsForMode(supported, HoppingMode::All, {}, prefs_).size(), 13u);
}

TEST_F(HoppingChannelsTest, CommandListsConcatenateBandsInOrder) {
    const std::vector<WiFiChannel> supported{
        {33, b6, WiFiWidth::Width20MHz}, {21, b6, WiFiWidth::Width20MHz},  {5, b6, WiFiWidth::Width160MHz},
        {1, b6, WiFiWidth::Width20MHz},  {36, b5, WiFiWidth::Width20MHz},  {52, b5, WiFiWidth::Width20MHz},
        {36, b5, WiFiWidth::Width80MHz}, {6, b2, WiFiWidth::Width20MHz},   {1, b2, WiFiWidth::Width20MHz},
        {6, b2, WiFiWidth::Width40MHz},  {229, b6, WiFiWidth::Width20MHz}, {233, b6, WiFiWidth::Width20MHz},
    };
    const std::vector<std::string> band2{"1:6@40", "1:1@20"};
    const std::vector<std::string> band5{"2:36@80", "2:52@20"};
    const std::vector<std::string> band6{"3:5@160", "3:1@20", "3:21@20", "3:33@20", "3:229@20", "3:233@20"};
    // Appends whole bands and does not sort again: in the list for all bands 2:52@20 stays ahead
    // of the wider 3:5@160.
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        int mode;
        std::vector<std::string> expected;
    };
    // The preferred list keeps 5, 21 and 229, which are 5 plus a multiple of 16, and drops 1, 33
    // and 233. Modes 0, 10 and -1 match no command and give an empty list.
    for (const Case& c : std::vector<Case>{{HoppingMode::All2GHz, band2},
                                           {HoppingMode::All5GHz, band5},
                                           {HoppingMode::All2GHz5GHz, join({band2, band5})},
                                           {HoppingMode::All2GHz6GHz, join({band2, band6})},
                                           {HoppingMode::All5GHz6GHz, join({band5, band6})},
                                           {HoppingMode::All6GHz, band6},
                                           {HoppingMode::All6GHzPSC, {"3:5@160", "3:21@20", "3:229@20"}},
                                           {HoppingMode::All, join({band2, band5, band6})},
                                           {0, {}},
                                           {10, {}},
                                           {-1, {}}}) {
        // The custom numbers {1, 36} go along with each mode to show that none of these modes
        // looks at them.
        EXPECT_THAT(show(hoppingChannelsForMode(supported, c.mode, {1, 36}, prefs_)),
                    ElementsAreArray(c.expected))
            << "mode " << c.mode;
    }
}

TEST_F(HoppingChannelsTest, PreferredScanningListHonoursSubBandKeys) {
    const std::vector<WiFiChannel> supported = everyChannel();
    EXPECT_THAT(numbers(hoppingChannelsForMode(supported, HoppingMode::All6GHzPSC, {}, prefs_)),
                ElementsAreArray(range(5, 229, 16)));
    prefs_.setBool(Key::CaptureUNII5, false);
    // CaptureUNII5 covers 1 to 93, so 5, 21, 37, 53, 69 and 85 go and nine numbers from 101
    // remain.
    EXPECT_THAT(numbers(hoppingChannelsForMode(supported, HoppingMode::All6GHzPSC, {}, prefs_)),
                ElementsAreArray(range(101, 229, 16)));
}

TEST_F(HoppingChannelsTest, CustomListTakesTwentyMHzChannelsInTheAdaptersOrderUnfiltered) {
    const std::vector<WiFiChannel> supported{
        {1, b6, WiFiWidth::Width20MHz},  {40, b5, WiFiWidth::Width20MHz}, {36, b5, WiFiWidth::Width80MHz},
        {36, b5, WiFiWidth::Width20MHz}, {36, b5, WiFiWidth::Width40MHz}, {1, b2, WiFiWidth::Width20MHz},
        {1, b2, WiFiWidth::Width40MHz},  {52, b5, WiFiWidth::Width80MHz}, {6, b2, WiFiWidth::Width20MHz},
    };
    // Both keys cover channels the custom list asks for, 36 at 5 GHz and 1 at 6 GHz, which must
    // come through all the same.
    prefs_.setBool(Key::CaptureUNII1, false);
    prefs_.setBool(Key::CaptureUNII5, false);
    // 52 is offered at 80 MHz only; 99 not at all.
    EXPECT_THAT(show(hoppingChannelsForMode(supported, HoppingMode::Custom, {36, 1, 52, 99}, prefs_)),
                ElementsAre("3:1@20", "2:36@20", "1:1@20"));
    EXPECT_THAT(hoppingChannelsForMode(supported, HoppingMode::Custom, {}, prefs_), IsEmpty());

    // The band list of the same adapter holds 36 once, at its widest.
    prefs_.setBool(Key::CaptureUNII1, true);
    // CaptureUNII1 had to be on again for 36 and 40. CaptureUNII5 is still off, which does not
    // matter at 5 GHz. 40 comes after 52 because it is narrower.
    EXPECT_THAT(show(hoppingChannelsForBand(supported, b5, prefs_)),
                ElementsAre("2:36@80", "2:52@80", "2:40@20"));
}

}  // namespace
}  // namespace pallex
