// Channel numbers, frequencies, width labels and centre frequencies of the 2.4, 5 and 6 GHz bands, without
// Qt, so the capture helper and the application share one copy (PallexUtils wraps it for Qt callers). Pure:
// any thread.
#pragma once

#include <string_view>
#include <vector>

namespace pallex::channels {

// The width labels: the vocabulary for channel widths between subsystems, also shown to the user.
inline constexpr char kWidth20MHz[] = "20 MHz";
inline constexpr char kWidth40MHz[] = "40 MHz";
inline constexpr char kWidth80MHz[] = "80 MHz";
inline constexpr char kWidth160MHz[] = "160 MHz";
// The six 320 MHz channel sets of the 6 GHz band, named by their lower edge.
inline constexpr char kWidth320MHz5945[] = "320 MHz (5945-6265 MHz)";
inline constexpr char kWidth320MHz6105[] = "320 MHz (6105-6425 MHz)";
inline constexpr char kWidth320MHz6265[] = "320 MHz (6265-6585 MHz)";
inline constexpr char kWidth320MHz6425[] = "320 MHz (6425-6745 MHz)";
inline constexpr char kWidth320MHz6585[] = "320 MHz (6585-6905 MHz)";
inline constexpr char kWidth320MHz6745[] = "320 MHz (6745-7065 MHz)";

// All ten labels, narrowest first.
const std::vector<std::string_view>& allWidths();

// startingFrequency + 5 × channel; 2484 for channel 14 from 2407.
int channelToFrequency(int channel, int startingFrequency);
// The channel number of a frequency; 0 when the frequency is in no band. Writes the band in GHz (2.4, 5.0,
// 6.0, or 0 for none) to *band when band is not null.
int frequencyToChannel(int frequency, double* band = nullptr);

// The width labels a frequency can carry, narrowest first (the two 320 MHz sets in their fixed order).
std::vector<std::string_view> widthsForFrequency(int frequency);
// The centre of the channel of that width containing the 20 MHz channel at frequency; −1 when none.
int centerFrequencyForFrequency(int frequency, std::string_view width);

}  // namespace pallex::channels
