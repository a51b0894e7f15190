// The progress panel's live chart: frames per second by whole seconds over the last minute, and the bars per
// channel shown only when a capture sees more than one channel.
#include "app/ui/CaptureRateChart.h"

#include <gtest/gtest.h>

#include <QImage>

namespace pallex {
namespace {

CaptureProgress frames(std::uint64_t sessionFrames, std::vector<ChannelFrameCount> channels = {}) {
    CaptureProgress progress;
    progress.sessionFrames = sessionFrames;
    progress.channels = std::move(channels);
    return progress;
}

TEST(CaptureRateChart, CountsFramesIntoTheSecondTheyArrivedInAndKeepsOneMinute) {
    CaptureRateChart chart;
    chart.addSample(frames(0), 0.0);
    chart.addSample(frames(100), 0.5);
    chart.addSample(frames(300), 1.2);
    chart.addSample(frames(400), 3.5);  // nothing arrived in second 2
    chart.addSample(frames(350), 3.9);  // a removed folder took its files' counts: no negative rate
    chart.addSample(frames(450), 4.1);
    EXPECT_EQ(chart.framesPerSecond(), (std::vector<std::uint64_t>{100, 200, 0, 100}));

    for (int s = 5; s < 200; ++s) chart.addSample(frames(450 + 10 * static_cast<std::uint64_t>(s - 4)), s);
    const std::vector<std::uint64_t> lastMinute = chart.framesPerSecond();
    ASSERT_EQ(lastMinute.size(), static_cast<std::size_t>(CaptureRateChart::kSeconds));
    EXPECT_EQ(lastMinute.front(), 10u);
    EXPECT_EQ(lastMinute.back(), 10u);
}

TEST(CaptureRateChart, DrawsChannelBarsOnlyForSeveralChannels) {
    CaptureRateChart chart;
    chart.resize(360, chart.sizeHint().height());
    chart.addSample(frames(10, {{2412, 1, false, 10}}), 0.0);
    EXPECT_FALSE(chart.showsChannels());
    const int rateOnly = chart.sizeHint().height();

    // A full 2.4 + 5 GHz hop: more labels than fit, none overlapping, and every count drawn.
    std::vector<ChannelFrameCount> many;
    for (int k = 0; k < 40; ++k)
        many.push_back({5180 + 20 * k, 36 + 4 * k, false, static_cast<std::uint64_t>(k)});
    many.push_back({0, 0, false, 3});
    chart.addSample(frames(20, many), 1.5);
    EXPECT_TRUE(chart.showsChannels());
    EXPECT_GT(chart.sizeHint().height(), rateOnly);
    chart.resize(360, chart.sizeHint().height());
    const QImage drawn = chart.grab().toImage();
    EXPECT_FALSE(drawn.isNull());
    EXPECT_EQ(many.back().label(), "none");
    EXPECT_EQ((ChannelFrameCount{5955, 1, true, 0}.label()), "1 (6 GHz)");
}

}  // namespace
}  // namespace pallex
