// Arithmetic of Wi-Fi channels for Qt callers, over ChannelArithmetic. Pure and thread-safe: any thread.
#include "wifi/PallexUtils.h"

namespace pallex {
namespace {

// Passes the length explicitly, because a string_view need not end in a null character.
QString labelText(std::string_view width) {
    return QString::fromLatin1(width.data(), static_cast<qsizetype>(width.size()));
}

}  // namespace

const QStringList& PallexUtils::allChannelWidths() {
    // Built on the first call; the language makes that initialization safe between threads, and
    // the returned reference stays valid until static destruction.
    static const QStringList widths = [] {
        QStringList built;
        for (const std::string_view width : channels::allWidths()) built << labelText(width);
        return built;
    }();
    return widths;
}

int PallexUtils::channelToFrequency(int channel, int startingFrequency) {
    return channels::channelToFrequency(channel, startingFrequency);
}

int PallexUtils::frequencyToChannel(int frequency) {
    return channels::frequencyToChannel(frequency);
}

int PallexUtils::frequencyToChannel(int frequency, double* band) {
    return channels::frequencyToChannel(frequency, band);
}

QStringList PallexUtils::channelWidthsForFrequency(int frequency) {
    return channelWidthsForFrequency(frequency, allChannelWidths());
}

// The order comes from the channel grid, not from includingChannelWidths. The filter compares
// whole labels, and entries the frequency cannot carry have no effect.
QStringList PallexUtils::channelWidthsForFrequency(int frequency, const QStringList& includingChannelWidths) {
    QStringList kept;
    for (const std::string_view width : channels::widthsForFrequency(frequency)) {
        const QString label = labelText(width);
        if (includingChannelWidths.contains(label)) kept.append(label);
    }
    return kept;
}

int PallexUtils::centerFrequencyForFrequency(int frequency, const QString& channelWidth) {
    return channels::centerFrequencyForFrequency(frequency, channelWidth.toStdString());
}

const QSet<int>& PallexUtils::pscFrequencies() {
    static const QSet<int> frequencies = [] {
        QSet<int> built;
        // Every fourth 20 MHz channel, hence steps of 80 MHz: k = 0 gives 5975 and k = 14 gives
        // 5975 + 1120 = 7095.
        for (int k = 0; k <= 14; ++k) built.insert(5975 + 80 * k);
        return built;
    }();
    return frequencies;
}

QString PallexUtils::menuMarkForChannel(const WiFiChannel& channel) {
    // The band is tested along with the number because numbers repeat between bands: channel 69
    // exists at 6 GHz too, where it is a preferred scanning channel (6295 = 5975 + 4 × 80) and
    // must not be marked as DFS.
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
