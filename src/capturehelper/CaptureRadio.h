// What a capture needs from a radio, whatever it is (an nl80211 adapter or the simulated one): the interface
// libpcap opens, the channels it supports, and tuners that set and read back its channel. The radio restores
// whatever it changed when it is destroyed. Threads: the radio belongs to the main thread; each tuner belongs
// to the thread that uses it (main thread, hopper), with its own netlink socket where there is one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capturehelper/CaptureFailure.h"
#include "platform/Result.h"
#include "wifi/WiFiChannel.h"

namespace pallex::capturehelper {

class ChannelTuner {
public:
    virtual ~ChannelTuner() = default;
    // Asks for the channel; success says the request was taken, not that the radio is there.
    virtual Result<void> setChannel(const WiFiChannel& channel) = 0;
    // The channel the capturing interface is on, read back from it; none when it cannot say.
    virtual std::optional<WiFiChannel> currentChannel() = 0;
    // Why the capturing interface is not on `wanted`, from what it reports; none when it is there. A radio
    // that reports more than a channel (or can fail to read it) says so here.
    virtual std::optional<std::string> checkChannel(const WiFiChannel& wanted) {
        const std::optional<WiFiChannel> current = currentChannel();
        if (current == wanted) return std::nullopt;
        if (!current) return "the interface reports no channel";
        return "the interface reports channel " + std::to_string(current->channelNumber) + "/" +
               std::to_string(static_cast<int>(current->channelBand)) + "/" +
               std::to_string(static_cast<int>(current->channelWidth)) + " instead";
    }
};

class CaptureRadio {
public:
    virtual ~CaptureRadio() = default;
    // The interface libpcap captures on (a monitor interface of the radio).
    virtual const std::string& captureInterface() const = 0;
    virtual std::unique_ptr<ChannelTuner> newTuner() = 0;
};

}  // namespace pallex::capturehelper
