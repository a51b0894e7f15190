// Counting by the radiotap Channel field. Main thread of pallex-capture.
#include "capturehelper/ChannelCounter.h"

#include <algorithm>

#include "capture/RadiotapIterator.h"

namespace pallex::capturehelper {
namespace {

// Tallies captured frames by the frequency in their radiotap header and renders the tally as JSON.
// Each frame's bytes are reduced to one frequency, with 0 standing for a header that cannot be
// walked or gives no usable channel, and that number picks the entry to raise. Entries are
// appended and never removed or reordered, so the remembered index of the last match stays valid.
std::uint16_t frequencyOf(const std::uint8_t* data, std::uint32_t capturedLength) {
    std::optional<RadiotapIterator> walk = RadiotapIterator::start(data, capturedLength);
    if (!walk) return 0;
    RadiotapIterator::Field field;
    // Fields come in number order, and Channel is the fourth: the walk stops early.
    while (walk->next(field) && field.index <= RadiotapIterator::kChannel) {
        if (field.index == RadiotapIterator::kChannel && field.size >= 2) {
            // Radiotap is little-endian: bytes 0x6C 0x09 give 0x096C, which is 2412.
            return static_cast<std::uint16_t>(field.data[0] | (field.data[1] << 8));
        }
    }
    return 0;
}

}  // namespace

ChannelCounter::ChannelCounter(const std::vector<std::uint16_t>& tuned) {
    for (const std::uint16_t frequency : tuned) {
        // A frequency tuned to twice gets one entry, since a second would stay at 0.
        if (std::none_of(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == frequency; }))
            counts_.emplace_back(frequency, 0);
    }
}

void ChannelCounter::count(const std::uint8_t* data, std::uint32_t capturedLength) {
    const std::uint16_t frequency = frequencyOf(data, capturedLength);
    // The bounds check matters while the list is still empty and last_ is 0.
    if (last_ < counts_.size() && counts_[last_].first == frequency) {
        ++counts_[last_].second;
        return;
    }
    for (std::size_t k = 0; k < counts_.size(); ++k) {
        if (counts_[k].first == frequency) {
            ++counts_[k].second;
            last_ = k;
            return;
        }
    }
    counts_.emplace_back(frequency, 1);
    last_ = counts_.size() - 1;
}

std::string ChannelCounter::json() const {
    std::string text = "[";
    for (const auto& [frequency, frames] : counts_) {
        // Longer than the opening bracket means an entry is already there.
        if (text.size() > 1) text += ',';
        text += "{\"frequency\":" + std::to_string(frequency) + ",\"frames\":" + std::to_string(frames) + "}";
    }
    return text + "]";
}

}  // namespace pallex::capturehelper
