// A real Wi-Fi adapter as a capture radio, through nl80211: a monitor interface created on the adapter (or,
// when the driver refuses one, the interface itself switched to monitor mode), tuned with
// NL80211_CMD_SET_CHANNEL and read back with NL80211_CMD_GET_INTERFACE on the interface that captures.
// Everything is restored when the radio is destroyed. Main thread; each tuner has its own netlink socket for
// the thread that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capturehelper/CaptureRadio.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/Nl80211Wiphy.h"

namespace pallex::capturehelper {

// One network interface as nl80211 describes it.
struct WirelessInterface {
    std::string name;
    int ifindex = 0;
    std::uint32_t wiphy = 0;
    int iftype = 0;  // enum nl80211_iftype
    std::optional<int> frequency;
    std::optional<int> channelWidth;  // enum nl80211_chan_width
    std::optional<int> centerFrequency1;
};

// The interface by name; "no-interface" (exit 2) when it does not exist or is not a Wi-Fi interface.
std::variant<WirelessInterface, CaptureFailure> findWirelessInterface(const std::string& name);
// Every wireless interface; an empty list on a kernel without nl80211.
Result<std::vector<WirelessInterface>> listWirelessInterfaces();

class Nl80211CaptureRadio final : public CaptureRadio {
public:
    static std::variant<std::unique_ptr<Nl80211CaptureRadio>, CaptureFailure> create(
        const std::string& name, const WirelessInterface& interface);
    ~Nl80211CaptureRadio() override;

    const std::string& captureInterface() const override { return captureName_; }
    std::unique_ptr<ChannelTuner> newTuner() override;

private:
    Nl80211CaptureRadio(Nl80211Socket socket, WirelessInterface original)
        : socket_(std::move(socket)), original_(std::move(original)) {}

    Nl80211Socket socket_;
    const WirelessInterface original_;
    std::string captureName_;
    int captureIfindex_ = 0;
    bool createdMonitor_ = false;  // pmon<wiphy> is ours: deleted at the end
    bool switchedType_ = false;    // the interface itself was switched: type and up state restored
    bool wasUp_ = false;
};

}  // namespace pallex::capturehelper
