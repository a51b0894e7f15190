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
#include "capturehelper/ReportWriter.h"
#include "wifi/Nl80211MonitorMessages.h"
#include "wifi/Nl80211Socket.h"

namespace pallex::capturehelper {

// The interface by name; "no-interface" (exit 2) when it does not exist or is not a Wi-Fi interface.
std::variant<WirelessInterface, CaptureFailure> findWirelessInterface(const std::string& name);
// Every wireless interface with a netdev; an empty list on a kernel without nl80211.
Result<std::vector<WirelessInterface>> listWirelessInterfaces();

class Nl80211CaptureRadio final : public CaptureRadio {
public:
    // Must be called with the adapter's radio lock held: it proves that a monitor interface of ours left on
    // the adapter belongs to no live helper, and removes it. Restoring problems go to `reports`.
    static std::variant<std::unique_ptr<Nl80211CaptureRadio>, CaptureFailure> create(
        const WirelessInterface& interface, ReportWriter& reports);
    ~Nl80211CaptureRadio() override;

    const std::string& captureInterface() const override { return captureName_; }
    std::unique_ptr<ChannelTuner> newTuner() override;

private:
    Nl80211CaptureRadio(Nl80211Socket socket, WirelessInterface original, ReportWriter& reports)
        : socket_(std::move(socket)), original_(std::move(original)), reports_(reports) {}

    std::optional<CaptureFailure> createMonitor(const std::string& monitorName);
    std::optional<CaptureFailure> switchToMonitor(const std::string& whyNotBeside);
    void reportRestoreFailure(const Error& error);

    // Owns the monitor interface it created (NL80211_ATTR_SOCKET_OWNER): open until the interface is deleted.
    Nl80211Socket socket_;
    const WirelessInterface original_;
    ReportWriter& reports_;
    std::string captureName_;
    int captureIfindex_ = 0;
    bool createdMonitor_ = false;    // pmon<wiphy> is ours: deleted at the end
    bool switchedType_ = false;      // the interface itself was switched: type and up state restored
    bool tookDown_ = false;          // the user's interface was up and taken down: brought up at the end
    bool broughtUpMonitor_ = false;  // a monitor interface of the user's that was down: taken down at the end
};

}  // namespace pallex::capturehelper
