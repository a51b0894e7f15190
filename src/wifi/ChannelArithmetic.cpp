// Arithmetic of Wi-Fi channels (see ChannelArithmetic.h). Pure and thread-safe: any thread.
#include "wifi/ChannelArithmetic.h"

#include <initializer_list>

namespace pallex::channels {
namespace {

// The first centre c of first, first + step, …, last with c − window ≤ frequency ≤ c + window; −1 when none.
int firstCentreInWindow(int frequency, int first, int last, int step, int window) {
    // Both window ends count, and the window is the distance from the centre to the outermost 20
    // MHz channel inside: half the width less 10. For 5220 MHz at 40 MHz, centre 5190 covers 5180
    // to 5200 and is passed over, then 5230 covers 5220 to 5240 and is returned. A frequency
    // between two windows, such as 5210, gives −1.
    for (int centre = first; centre <= last; centre += step) {
        if (centre - window <= frequency && frequency <= centre + window) return centre;
    }
    return -1;
}

bool within(int value, int low, int high) {
    return low <= value && value <= high;
}

// One irregular channel: both bounds are inclusive 20 MHz channel centres. The 5 GHz channels from
// 5745 MHz up need such rows because they leave the lower grid: 5190 + 14 × 40 is 5750, but the
// centre there is 5755.
struct FixedCentre {
    int low;
    int high;
    int centre;
};

int fixedCentre(int frequency, std::initializer_list<FixedCentre> ranges) {
    for (const FixedCentre& range : ranges) {
        if (within(frequency, range.low, range.high)) return range.centre;
    }
    return -1;
}

}  // namespace

const std::vector<std::string_view>& allWidths() {
    // Built once, on the first call, which the language makes thread-safe. The views point at
    // constants with static storage, so the reference and its elements stay valid for the whole
    // run.
    static const std::vector<std::string_view> widths{
        kWidth20MHz,      kWidth40MHz,      kWidth80MHz,      kWidth160MHz,     kWidth320MHz5945,
        kWidth320MHz6105, kWidth320MHz6265, kWidth320MHz6425, kWidth320MHz6585, kWidth320MHz6745};
    return widths;
}

int channelToFrequency(int channel, int startingFrequency) {
    // Channel 14 breaks the 5 MHz spacing: the formula would give 2407 + 70 = 2477. The start is
    // checked too, since channel 14 counted from 5950 is an ordinary 6020.
    if (startingFrequency == 2407 && channel == 14) return 2484;
    return startingFrequency + 5 * channel;
}

int frequencyToChannel(int frequency, double* band) {
    // Both values stay 0 when no branch below matches, as for 2477 MHz, and that pair is the "no
    // band" answer.
    double foundBand = 0;
    int channel = 0;
    if (frequency == 2484) {
        channel = 14;
        foundBand = 2.4;
    } else if (within(frequency, 2412, 2472)) {
        // Integer division maps a frequency slightly above a centre to that channel: 2437 and 2439
        // both give 25 / 5 + 1 = 6.
        channel = (frequency - 2412) / 5 + 1;
        foundBand = 2.4;
    } else if (within(frequency, 5160, 5885)) {
        // Counted from channel 36 at 5180 MHz, so the lower end of the range has a negative
        // difference: 5160 gives −20 / 5 + 36 = 32.
        channel = (frequency - 5180) / 5 + 36;
        foundBand = 5.0;
    } else if (within(frequency, 5935, 7115)) {
        foundBand = 6.0;
        if (frequency <= 5945) {
            // 6 GHz channel 2 is the odd one out, centred at 5935 MHz below channel 1; the formula below
            // would give numbers under 1 here, so report the 20 MHz channel whose span holds the frequency.
            channel = 2;
        } else if (frequency < 5955) {
            // Covers 5946 to 5954 MHz, just under channel 1's centre at 5955. For 5946 the formula
            // would give −9 / 5 + 1 = 0, which callers read as no band.
            channel = 1;
        } else {
            channel = (frequency - 5955) / 5 + 1;
        }
    }
    if (band != nullptr) *band = foundBand;
    return channel;
}

std::vector<std::string_view> widthsForFrequency(int frequency) {
    const std::vector<std::string_view> upTo160{kWidth20MHz, kWidth40MHz, kWidth80MHz, kWidth160MHz};
    // Appends to a copy of the common four labels, so the 320 MHz sets come last, in the order
    // given.
    const auto with = [&upTo160](std::initializer_list<std::string_view> sets320) {
        std::vector<std::string_view> widths = upTo160;
        widths.insert(widths.end(), sets320);
        return widths;
    };
    // The bounds are 20 MHz channel centres. The 160 MHz channel centred at 5570 ends with the one
    // at 5640, so 5660 to 5720 on the next line stops at 80 MHz.
    if (within(frequency, 5180, 5640) || within(frequency, 5745, 5885)) return upTo160;
    if (within(frequency, 5660, 5720)) return {kWidth20MHz, kWidth40MHz, kWidth80MHz};
    if (within(frequency, 5955, 6095)) return with({kWidth320MHz5945});
    // Neighbouring 320 MHz sets overlap by half, so a frequency in the overlap carries two labels:
    // 6115 lies in both 5945-6265 and 6105-6425.
    if (within(frequency, 6115, 6255)) return with({kWidth320MHz5945, kWidth320MHz6105});
    // The set that starts higher comes first here and in the rows below: the order is fixed as it stands.
    if (within(frequency, 6275, 6415)) return with({kWidth320MHz6265, kWidth320MHz6105});
    if (within(frequency, 6435, 6575)) return with({kWidth320MHz6265, kWidth320MHz6425});
    if (within(frequency, 6595, 6735)) return with({kWidth320MHz6585, kWidth320MHz6425});
    if (within(frequency, 6755, 6895)) return with({kWidth320MHz6585, kWidth320MHz6745});
    if (within(frequency, 6915, 7055)) return with({kWidth320MHz6745});
    if (within(frequency, 7075, 7095)) return {kWidth20MHz, kWidth40MHz};
    // The 2.4 GHz channels end up here, as does any frequency outside the ranges above. The band
    // is not checked, so even 0 gets the 20 MHz label.
    return {kWidth20MHz};
}

// Picks the channel layout by the text of the label, then finds the centre by regular grid or by
// fixed ranges. The 20 MHz case returns its input unchecked, and an unknown label falls through to
// −1. At 80 MHz, 5240 is still inside 5210 ± 30 and gives 5210, while 5745 is past the grid and
// gives 5775 from the fixed ranges.
int centerFrequencyForFrequency(int frequency, std::string_view width) {
    if (width == kWidth20MHz) return frequency;
    if (width == kWidth40MHz) {
        if (within(frequency, 5180, 5720)) return firstCentreInWindow(frequency, 5190, 5710, 40, 10);
        if (within(frequency, 5955, 7095)) return firstCentreInWindow(frequency, 5965, 7085, 40, 10);
        return fixedCentre(frequency,
                           {{5745, 5765, 5755}, {5785, 5805, 5795}, {5825, 5845, 5835}, {5865, 5885, 5875}});
    }
    if (width == kWidth80MHz) {
        if (within(frequency, 5180, 5720)) return firstCentreInWindow(frequency, 5210, 5690, 80, 30);
        if (within(frequency, 5955, 7055)) return firstCentreInWindow(frequency, 5985, 7025, 80, 30);
        return fixedCentre(frequency, {{5745, 5805, 5775}, {5825, 5885, 5855}});
    }
    if (width == kWidth160MHz) {
        if (within(frequency, 5180, 5640)) return firstCentreInWindow(frequency, 5250, 5570, 160, 70);
        if (within(frequency, 5955, 7055)) return firstCentreInWindow(frequency, 6025, 6985, 160, 70);
        return fixedCentre(frequency, {{5745, 5885, 5815}});
    }
    // Each 320 MHz set names one channel (31, 63, …, 191 counted from 5950 MHz), whatever the frequency.
    const char* const sets320[] = {kWidth320MHz5945, kWidth320MHz6105, kWidth320MHz6265,
                                   kWidth320MHz6425, kWidth320MHz6585, kWidth320MHz6745};
    // The array must stay in ascending order, because the channel advances by 32 (160 MHz) with
    // each label. The first gives 5950 + 5 × 31 = 6105, the middle of 5945-6265; the second gives
    // 6265.
    int channel = 31;
    for (const char* set : sets320) {
        if (width == set) return channelToFrequency(channel, 5950);
        channel += 32;
    }
    return -1;
}

}  // namespace pallex::channels
