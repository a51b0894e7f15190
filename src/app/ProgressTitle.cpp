// The progress panel's title, message and percentage. Any thread.
#include "app/ProgressTitle.h"

#include <QCollator>
#include <QStringList>
#include <algorithm>

#include "devices/PallexCaptureDevice.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "wifi/PallexUtils.h"

namespace pallex {
namespace {

// "36@80", "5E@160": channel, "E" for the 6 GHz band, then the width as the source names it.
QString channelEntry(int frequency, const QString& width) {
    // Channel numbers of the 6 GHz band start again at 1 and so overlap with those of the other
    // bands; the E keeps such entries apart. 5180 MHz with width 80 reads 36@80.
    return QStringLiteral("%1%2@%3")
        .arg(PallexUtils::frequencyToChannel(frequency))
        .arg(frequency >= 5935 ? QStringLiteral("E") : QString())
        .arg(width);
}

QString bandText(double band) {
    // The default number format drops trailing zeros, so 2.4 stays 2.4 while 5.0 becomes 5.
    return QString::number(band);
}

}  // namespace

QString ProgressTitle::builtInWiFi(std::int64_t channelNumber, double bandGHz, int widthMHz) {
    return QStringLiteral("Wi-Fi: Capturing on Channel %1 (%2 GHz, %3 MHz)")
        .arg(channelNumber)
        .arg(bandText(bandGHz))
        .arg(widthMHz);
}

QString ProgressTitle::device(const QString& name, const CaptureDeviceDescription& d) {
    switch (d.family) {
        case CaptureDeviceFamily::IEEE80215:
            return QStringLiteral("%1 (%2): Capturing on Channel %3")
                .arg(PallexCaptureDeviceIEEE80215::nameForProtocol(d.protocol), name)
                .arg(d.channel);
        case CaptureDeviceFamily::Clip:
        case CaptureDeviceFamily::Nomad: {
            QStringList entries;
            for (const auto& [frequency, width] : d.onsiteChannels) {
                // The entry takes the bare number, as the unit is added once at the end of the
                // title: a width of CW80 becomes 80. The copy is needed because remove changes the
                // string in place.
                entries << channelEntry(frequency, QString(width).remove(QStringLiteral("CW")));
            }
            const QString channels =
                entries.size() == 1
                    ? QStringLiteral("Channel %1 MHz").arg(entries.front())
                    : QStringLiteral("Channels %1 MHz").arg(entries.join(QStringLiteral(", ")));
            return QStringLiteral("%1: Capturing on %2").arg(name, channels);
        }
        case CaptureDeviceFamily::iOS:
            return QStringLiteral("%1: Capturing Packet Trace").arg(name);
        case CaptureDeviceFamily::WiFiCoconut:
            // Channel 0 stands for all channels here, the same value that the menu's "All
            // Channels" entry carries as its tag.
            if (d.channel == 0) return QStringLiteral("%1: Capturing on All Channels").arg(name);
            return QStringLiteral("%1: Capturing on Channel %2").arg(name).arg(d.channel);
    }
    // Reached when the family holds none of the values listed above.
    return {};
}

QString ProgressTitle::multiSource(const std::vector<std::pair<int, QString>>& sources) {
    QStringList entries;
    for (const auto& [frequency, width] : sources) {
        const QString entry = channelEntry(frequency, QString(width).remove(QStringLiteral("MHz")).trimmed());
        // Duplicates are dropped by their finished text and before the count, so two sources on
        // the same channel and width get the singular title.
        if (!entries.contains(entry)) entries << entry;
    }
    if (entries.size() == 1) {
        return QStringLiteral("Multi-Source: Capturing on Channel %1 MHz").arg(entries.front());
    }
    // Numeric mode compares runs of digits as numbers, which puts 36@80 before 100@20; a plain
    // string sort would put 100 first.
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(entries.begin(), entries.end(), collator);
    return QStringLiteral("Multi-Source: Capturing on Channels %1 MHz")
        .arg(entries.join(QStringLiteral(", ")));
}

QString ProgressTitle::sensor(const QString& name, int frequency, const QString& userChannelWidth) {
    double band = 0;
    // One call yields both the channel and, through the pointer, the band in GHz.
    const int channel = PallexUtils::frequencyToChannel(frequency, &band);
    // The width goes in as given, with no unit added, so userChannelWidth has to bring its own, as
    // in "80 MHz".
    return QStringLiteral("%1: Capturing on Channel %2 (%3 GHz, %4)")
        .arg(name)
        .arg(channel)
        .arg(bandText(band), userChannelWidth);
}

QString ProgressTitle::message(bool running, bool multipleFiles, std::int64_t fileNumber,
                               std::int64_t maxFiles, std::uint64_t frames, const QString& sizeText) {
    if (!running) return QStringLiteral("Starting capture...");
    if (multipleFiles) {
        return QStringLiteral("File %1 out of %2, frames: %3 (%4)")
            .arg(fileNumber)
            .arg(maxFiles)
            .arg(frames)
            .arg(sizeText);
    }
    return QStringLiteral("Frames: %1 (%2)").arg(frames).arg(sizeText);
}

double progressPercent(const CaptureLimit& limit, double elapsedSeconds, std::uint64_t frames,
                       std::uint64_t bytes) {
    // A negative result stands apart from real percentages, which start at 0.
    if (!limit.enabled) return -1;
    const auto value = static_cast<double>(limit.value);
    double numerator = 0;
    double divisor = 0;
    switch (limit.units) {
        case 0:
            // Sizes are decimal: a limit of 500 KB is 500,000 bytes, so 125,000 bytes give 25
            // percent.
            numerator = static_cast<double>(bytes), divisor = value * 1000;
            break;
        case 1:
            numerator = static_cast<double>(bytes), divisor = value * 1000 * 1000;
            break;
        case 2:
            numerator = elapsedSeconds, divisor = value;
            break;
        case 3:
            numerator = elapsedSeconds, divisor = value * 60;
            break;
        case 4:
            numerator = static_cast<double>(frames), divisor = value;
            break;
        default:
            return -1;
    }
    // Catches a negative limit as well as zero, and keeps the division below from producing
    // infinity or NaN.
    if (divisor <= 0) return -1;
    // Not capped: 90 seconds against a limit of one minute give 150, so a caller that draws a bar
    // has to expect values above 100.
    return 100.0 * numerator / divisor;
}

}  // namespace pallex
