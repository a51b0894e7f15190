// Frames seen on one channel of a Wi-Fi capture, as the capture helper counts them by each frame's radiotap
// channel. A value: made on "pallex-wifi", read on the main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace pallex {

struct ChannelFrameCount {
    int frequency = 0;      // MHz; 0 for frames that carried no channel
    int channelNumber = 0;  // 0 when the frequency is in no band
    bool band6GHz = false;  // a 6 GHz number (channel 1 there is not channel 1 at 2.4 GHz)
    std::uint64_t frames = 0;

    // "6", "1 (6 GHz)", "2300 MHz" for a frequency in no band, "none" for frames without a channel.
    QString label() const {
        if (frequency == 0) return QStringLiteral("none");
        if (channelNumber == 0) return QStringLiteral("%1 MHz").arg(frequency);
        if (band6GHz) return QStringLiteral("%1 (6 GHz)").arg(channelNumber);
        return QString::number(channelNumber);
    }
};

// "1: 1200, 6: 3400, 11: 2200", in the order given.
inline QString describeChannelFrameCounts(const std::vector<ChannelFrameCount>& counts) {
    QString text;
    for (const ChannelFrameCount& count : counts) {
        if (!text.isEmpty()) text += QStringLiteral(", ");
        text += QStringLiteral("%1: %2").arg(count.label()).arg(count.frames);
    }
    return text;
}

}  // namespace pallex
