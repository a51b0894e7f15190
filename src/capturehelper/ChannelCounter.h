// Frames per channel of a capture, by the frequency each frame's radiotap header gives: exact also for the
// frames of a hop that are read after the radio has moved on. Main thread of pallex-capture (the dispatch
// callback); the stats report reads it there too.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pallex::capturehelper {

class ChannelCounter {
public:
    // The frequencies the capture tunes to are listed from the start, so a channel where nothing was heard
    // shows as 0 rather than not at all.
    explicit ChannelCounter(const std::vector<std::uint16_t>& tuned = {});

    // One frame: its radiotap header and captured length.
    void count(const std::uint8_t* data, std::uint32_t capturedLength);

    // [{"frequency":2412,"frames":N},…] in the order the frequencies were first seen; frames without a
    // channel field count under frequency 0.
    std::string json() const;

    const std::vector<std::pair<std::uint16_t, std::uint64_t>>& counts() const { return counts_; }

private:
    // A hopping capture sees a few dozen frequencies at most: a short list, with the last one first to hand.
    std::vector<std::pair<std::uint16_t, std::uint64_t>> counts_;
    std::size_t last_ = 0;
};

}  // namespace pallex::capturehelper
