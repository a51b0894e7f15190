// The progress panel's live chart: frames per second over the last minute, and for a capture that sees
// several channels, the frames of each channel as labelled bars. It takes the figures the panel is given
// (already throttled to ten a second) and only draws them. Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <vector>

#include "app/CaptureDisplay.h"

namespace pallex {

class CaptureRateChart final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSeconds = 60;

    explicit CaptureRateChart(QWidget* parent = nullptr);

    // The figures at one moment: the frames since the first sample go into the second they arrived in.
    void addSample(const CaptureProgress& progress);
    // Same, at a given time since the first sample (tests).
    void addSample(const CaptureProgress& progress, double seconds);

    // Frames per second of the last complete seconds, oldest first, at most kSeconds of them.
    std::vector<std::uint64_t> framesPerSecond() const;
    const std::vector<ChannelFrameCount>& channels() const { return channels_; }
    // Bars are drawn when the capture has seen more than one channel.
    bool showsChannels() const { return channels_.size() > 1; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawRate(QPainter& painter, const QRect& area) const;
    void drawChannels(QPainter& painter, const QRect& area) const;

    QElapsedTimer clock_;
    bool sampled_ = false;
    std::uint64_t lastFrames_ = 0;
    std::int64_t currentSecond_ = 0;
    // (second, frames in it); the current, incomplete second is the last entry.
    std::deque<std::pair<std::int64_t, std::uint64_t>> seconds_;
    std::vector<ChannelFrameCount> channels_;
};

}  // namespace pallex
