// Drawing of the live chart. Main thread only.
#include "app/ui/CaptureRateChart.h"

#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace pallex {
namespace {
// Heights in pixels. sizeHint() and paintEvent() both use them, so the room asked of the layout
// matches what is painted.
constexpr int kRateHeight = 56;
constexpr int kChannelsHeight = 64;
constexpr int kMargin = 4;
}  // namespace

CaptureRateChart::CaptureRateChart(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Frames per second"));
}

void CaptureRateChart::addSample(const CaptureProgress& progress) {
    // The clock starts with the first sample, which therefore lands at or near second 0.
    if (!clock_.isValid()) clock_.start();
    addSample(progress, static_cast<double>(clock_.elapsed()) / 1000.0);
}

void CaptureRateChart::addSample(const CaptureProgress& progress, double seconds) {
    const auto second = static_cast<std::int64_t>(std::floor(seconds));
    // Frames can go down: the folder of a capture was removed, and its files' counts with it.
    const std::uint64_t added =
        sampled_ && progress.sessionFrames > lastFrames_ ? progress.sessionFrames - lastFrames_ : 0;
    sampled_ = true;
    // Taken over even when the total fell, so counting resumes from the lower figure.
    lastFrames_ = progress.sessionFrames;
    if (seconds_.empty() || seconds_.back().first != second) {
        // Seconds without a sample had no frames.
        const std::int64_t from = seconds_.empty() ? second : seconds_.back().first + 1;
        // The lower bound keeps a long pause cheap: after second 5, a sample in second 500 adds
        // the entries 440 to 500, not all 495 missed ones.
        for (std::int64_t s = std::max(from, second - kSeconds); s <= second; ++s)
            seconds_.emplace_back(s, 0);
    }
    seconds_.back().second += added;
    currentSecond_ = second;
    while (seconds_.size() > static_cast<std::size_t>(kSeconds) + 1) seconds_.pop_front();
    // Read before channels_ is replaced. The preferred height depends only on whether bars are
    // shown, so the layout is told only when that changes.
    const bool hadChannels = showsChannels();
    channels_ = progress.channels;
    if (hadChannels != showsChannels()) updateGeometry();
    update();
}

// The current second is left out because its count is still growing and would look like a drop at
// the end of the line.
std::vector<std::uint64_t> CaptureRateChart::framesPerSecond() const {
    std::vector<std::uint64_t> rates;
    for (const auto& [second, frames] : seconds_) {
        if (second < currentSecond_) rates.push_back(frames);
    }
    if (rates.size() > static_cast<std::size_t>(kSeconds)) rates.erase(rates.begin());
    return rates;
}

QSize CaptureRateChart::sizeHint() const {
    return {360, kRateHeight + (showsChannels() ? kChannelsHeight + kMargin : 0)};
}

void CaptureRateChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One pixel less on the right and bottom, because drawRect() puts its outline just outside the
    // rectangle's width and height.
    const QRect all = rect().adjusted(0, 0, -1, -1);
    drawRate(painter, QRect(all.left(), all.top(), all.width(), kRateHeight));
    if (showsChannels()) {
        drawChannels(painter, QRect(all.left(), all.top() + kRateHeight + kMargin, all.width(),
                                    all.height() - kRateHeight - kMargin));
    }
}

void CaptureRateChart::drawRate(QPainter& painter, const QRect& area) const {
    const QPalette& colors = palette();
    painter.setPen(colors.color(QPalette::Mid));
    painter.setBrush(colors.color(QPalette::Base));
    painter.drawRect(area);
    const std::vector<std::uint64_t> rates = framesPerSecond();
    const std::uint64_t peak = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
    const QLocale locale;
    const QString caption = rates.empty() ? tr("frames per second")
                                          : tr("%1 frames/s (peak %2)")
                                                .arg(locale.toString(static_cast<qulonglong>(rates.back())),
                                                     locale.toString(static_cast<qulonglong>(peak)));
    // With no frames in the window there is no line to draw, and the scaling below would divide by
    // zero.
    if (peak > 0) {
        // The newest second at the right edge; a minute spans the width.
        const QRectF plot = QRectF(area).adjusted(1, 14, -1, -1);
        // Sixty points have 59 gaps between them. On a plot 590 pixels wide a step is 10, so ten
        // rates begin 90 pixels left of the right edge and sixty fill the width.
        const double step = plot.width() / (kSeconds - 1);
        QPainterPath line;
        QPainterPath fill;
        const double x0 = plot.right() - step * static_cast<double>(rates.size() - 1);
        // The fill runs from the baseline through the points and back down, while the line stays
        // open so that only the curve itself is stroked.
        fill.moveTo(x0, plot.bottom());
        for (std::size_t k = 0; k < rates.size(); ++k) {
            const double x = x0 + step * static_cast<double>(k);
            const double y =
                plot.bottom() - plot.height() * static_cast<double>(rates[k]) / static_cast<double>(peak);
            if (k == 0) {
                line.moveTo(x, y);
            } else {
                line.lineTo(x, y);
            }
            fill.lineTo(x, y);
        }
        fill.lineTo(plot.right(), plot.bottom());
        fill.closeSubpath();
        QColor shade = colors.color(QPalette::Highlight);
        shade.setAlpha(60);
        painter.fillPath(fill, shade);
        painter.setPen(QPen(colors.color(QPalette::Highlight), 1.5));
        painter.drawPath(line);
    }
    painter.setPen(colors.color(QPalette::Text));
    painter.drawText(area.adjusted(kMargin, 1, -kMargin, 0), Qt::AlignLeft | Qt::AlignTop, caption);
}

// paintEvent() calls this only when showsChannels() holds, so there are at least two channels and
// the division by their count is sound.
void CaptureRateChart::drawChannels(QPainter& painter, const QRect& area) const {
    const QPalette& colors = palette();
    const QFontMetrics metrics(font());
    const int labelHeight = metrics.height();
    const QRect bars = area.adjusted(0, 0, 0, -labelHeight);
    std::uint64_t most = 0;
    for (const ChannelFrameCount& channel : channels_) most = std::max(most, channel.frames);
    const int count = static_cast<int>(channels_.size());
    const double slot = static_cast<double>(area.width()) / count;
    // Labels that would not fit their slot are left out, every other one at a time, so none overlap.
    int labelEvery = 1;
    for (const ChannelFrameCount& channel : channels_) {
        // With slots 20 pixels wide, a label of 45 needs 47, so labelEvery grows to 3 and the bars
        // 0, 3, 6 and so on are labelled.
        while (metrics.horizontalAdvance(channel.label()) + 2 > slot * labelEvery && labelEvery < count)
            ++labelEvery;
    }
    for (int k = 0; k < count; ++k) {
        const ChannelFrameCount& channel = channels_[static_cast<std::size_t>(k)];
        // Bars are scaled to the busiest channel; when no channel has frames they all get height
        // zero instead of dividing by zero.
        const double height =
            most == 0 ? 0
                      : (bars.height() - 2) * static_cast<double>(channel.frames) / static_cast<double>(most);
        const QRectF bar(area.left() + slot * k + slot * 0.15, bars.bottom() - height, slot * 0.7, height);
        painter.fillRect(bar, colors.color(QPalette::Highlight));
        if (k % labelEvery == 0) {
            painter.setPen(colors.color(QPalette::Text));
            // The text box spans labelEvery slots but stays centred on its own bar: with 3, it
            // starts one slot to the left and ends one to the right.
            painter.drawText(QRectF(area.left() + slot * k - slot * (labelEvery - 1) / 2.0, bars.bottom() + 1,
                                    slot * labelEvery, labelHeight),
                             Qt::AlignHCenter | Qt::AlignTop, channel.label());
        }
    }
}

}  // namespace pallex
