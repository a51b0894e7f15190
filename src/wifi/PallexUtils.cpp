// Arithmetic of Wi-Fi channels (see PallexUtils.h). Pure and thread-safe: any thread.
#include "wifi/PallexUtils.h"

#include <initializer_list>

namespace pallex {
namespace {

// The first centre c of first, first + step, …, last with c − window ≤ frequency ≤ c + window; −1 when none.
int firstCentreInWindow(int frequency, int first, int last, int step, int window) {
    for (int centre = first; centre <= last; centre += step) {
        if (centre - window <= frequency && frequency <= centre + window) return centre;
    }
    return -1;
}

bool within(int value, int low, int high) {
    return low <= value && value <= high;
}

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

const QStringList& PallexUtils::allChannelWidths() {
    static const QStringList widths{ChannelWidth20MHz,      ChannelWidth40MHz,      ChannelWidth80MHz,
                                    ChannelWidth160MHz,     ChannelWidth320MHz5945, ChannelWidth320MHz6105,
                                    ChannelWidth320MHz6265, ChannelWidth320MHz6425, ChannelWidth320MHz6585,
                                    ChannelWidth320MHz6745};
    return widths;
}

int PallexUtils::channelToFrequency(int channel, int startingFrequency) {
    if (startingFrequency == 2407 && channel == 14) return 2484;
    return startingFrequency + 5 * channel;
}

int PallexUtils::frequencyToChannel(int frequency) {
    return frequencyToChannel(frequency, nullptr);
}

int PallexUtils::frequencyToChannel(int frequency, double* band) {
    double foundBand = 0;
    int channel = 0;
    if (frequency == 2484) {
        channel = 14;
        foundBand = 2.4;
    } else if (within(frequency, 2412, 2472)) {
        channel = (frequency - 2412) / 5 + 1;
        foundBand = 2.4;
    } else if (within(frequency, 5160, 5885)) {
        channel = (frequency - 5180) / 5 + 36;
        foundBand = 5.0;
    } else if (within(frequency, 5935, 7115)) {
        foundBand = 6.0;
        if (frequency <= 5945) {
            // 6 GHz channel 2 is the odd one out, centred at 5935 MHz below channel 1; the formula below
            // would give numbers under 1 here, so report the 20 MHz channel whose span holds the frequency.
            channel = 2;
        } else if (frequency < 5955) {
            channel = 1;
        } else {
            channel = (frequency - 5955) / 5 + 1;
        }
    }
    if (band != nullptr) *band = foundBand;
    return channel;
}

QStringList PallexUtils::channelWidthsForFrequency(int frequency) {
    return channelWidthsForFrequency(frequency, allChannelWidths());
}

QStringList PallexUtils::channelWidthsForFrequency(int frequency, const QStringList& includingChannelWidths) {
    const QStringList upTo160{ChannelWidth20MHz, ChannelWidth40MHz, ChannelWidth80MHz, ChannelWidth160MHz};
    QStringList widths;
    if (within(frequency, 5180, 5640) || within(frequency, 5745, 5885)) {
        widths = upTo160;
    } else if (within(frequency, 5660, 5720)) {
        widths = {ChannelWidth20MHz, ChannelWidth40MHz, ChannelWidth80MHz};
    } else if (within(frequency, 5955, 6095)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz5945};
    } else if (within(frequency, 6115, 6255)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz5945, ChannelWidth320MHz6105};
    } else if (within(frequency, 6275, 6415)) {
        // The set that starts higher comes first here and in the rows below: the order is fixed as it stands.
        widths = upTo160 + QStringList{ChannelWidth320MHz6265, ChannelWidth320MHz6105};
    } else if (within(frequency, 6435, 6575)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz6265, ChannelWidth320MHz6425};
    } else if (within(frequency, 6595, 6735)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz6585, ChannelWidth320MHz6425};
    } else if (within(frequency, 6755, 6895)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz6585, ChannelWidth320MHz6745};
    } else if (within(frequency, 6915, 7055)) {
        widths = upTo160 + QStringList{ChannelWidth320MHz6745};
    } else if (within(frequency, 7075, 7095)) {
        widths = {ChannelWidth20MHz, ChannelWidth40MHz};
    } else {
        widths = {ChannelWidth20MHz};
    }
    QStringList kept;
    for (const QString& width : widths) {
        if (includingChannelWidths.contains(width)) kept.append(width);
    }
    return kept;
}

int PallexUtils::centerFrequencyForFrequency(int frequency, const QString& channelWidth) {
    if (channelWidth == QLatin1String(ChannelWidth20MHz)) return frequency;
    if (channelWidth == QLatin1String(ChannelWidth40MHz)) {
        if (within(frequency, 5180, 5720)) return firstCentreInWindow(frequency, 5190, 5710, 40, 10);
        if (within(frequency, 5955, 7095)) return firstCentreInWindow(frequency, 5965, 7085, 40, 10);
        return fixedCentre(frequency,
                           {{5745, 5765, 5755}, {5785, 5805, 5795}, {5825, 5845, 5835}, {5865, 5885, 5875}});
    }
    if (channelWidth == QLatin1String(ChannelWidth80MHz)) {
        if (within(frequency, 5180, 5720)) return firstCentreInWindow(frequency, 5210, 5690, 80, 30);
        if (within(frequency, 5955, 7055)) return firstCentreInWindow(frequency, 5985, 7025, 80, 30);
        return fixedCentre(frequency, {{5745, 5805, 5775}, {5825, 5885, 5855}});
    }
    if (channelWidth == QLatin1String(ChannelWidth160MHz)) {
        if (within(frequency, 5180, 5640)) return firstCentreInWindow(frequency, 5250, 5570, 160, 70);
        if (within(frequency, 5955, 7055)) return firstCentreInWindow(frequency, 6025, 6985, 160, 70);
        return fixedCentre(frequency, {{5745, 5885, 5815}});
    }
    // Each 320 MHz set names one channel (31, 63, …, 191 counted from 5950 MHz), whatever the frequency.
    const char* const sets320[] = {ChannelWidth320MHz5945, ChannelWidth320MHz6105, ChannelWidth320MHz6265,
                                   ChannelWidth320MHz6425, ChannelWidth320MHz6585, ChannelWidth320MHz6745};
    int channel = 31;
    for (const char* set : sets320) {
        if (channelWidth == QLatin1String(set)) return channelToFrequency(channel, 5950);
        channel += 32;
    }
    return -1;
}

const QSet<int>& PallexUtils::pscFrequencies() {
    static const QSet<int> frequencies = [] {
        QSet<int> built;
        for (int k = 0; k <= 14; ++k) built.insert(5975 + 80 * k);
        return built;
    }();
    return frequencies;
}

QString PallexUtils::menuMarkForChannel(const WiFiChannel& channel) {
    if (channel.channelBand == WiFiBand::Band5GHz && channel.channelNumber >= 52 &&
        channel.channelNumber <= 144) {
        return QStringLiteral(" (DFS)");
    }
    if (channel.channelBand == WiFiBand::Band6GHz && pscFrequencies().contains(channel.channelFrequency())) {
        return QStringLiteral(" (PSC)");
    }
    return {};
}

}  // namespace pallex
