// The Wi-Fi client and interface over the simulated radio, for tests and for trying the product without Wi-Fi
// hardware: a managed (station mode) adapter with a list of supported channels, association to one of the
// simulated access points, power, tuning that refuses what the adapter cannot do, and interface events. Like a
// Linux station under NetworkManager, it never rejoins a network by itself after a disconnect: only when
// asked to reconnect.
// Threads: the client is created and used on the main thread and its delegate is called there; the
// interface's operations may be called from any thread (main, capture, hopper).
#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Result.h"
#include "wifi/SimulatedAccessPoint.h"
#include "wifi/SimulatedRadio.h"
#include "wifi/WiFiClient.h"

namespace pallex {

struct SimulatedRadioConfig {
    QString interfaceName = QStringLiteral("pallexsim0");
    std::vector<SimulatedAccessPoint> accessPoints = defaultSimulatedAccessPoints();
    // What the adapter can tune to, one entry per (number, band, width).
    std::vector<WiFiChannel> supportedChannels = defaultSimulatedAdapterChannels();
    // Index into accessPoints of the network the interface is associated with at start; none: not associated.
    std::optional<std::size_t> associatedAccessPoint = 0;
    // The channel of an interface that starts unassociated; none: the first supported channel.
    std::optional<WiFiChannel> initialChannel;
    // Whether the system's network service (NetworkManager) manages the interface, so a disconnect can be
    // undone by reconnect(); false models iwd or a plain wpa_supplicant.
    bool networkManager = true;

    // The default adapter of SimulatedAccessPoint.h.
    static std::vector<WiFiChannel> defaultSimulatedAdapterChannels();
};

class SimulatedWiFiClient;

class SimulatedWiFiInterface final : public WiFiInterface {
public:
    QString interfaceName() const override;
    std::optional<WiFiChannel> wlanChannel() const override;
    std::vector<WiFiChannel> supportedWLANChannels() const override;
    // Refuses, like an adapter, a channel it does not support, any channel while powered off, and a channel
    // change while associated (the network decides the channel then).
    Result<void> setWLANChannel(const WiFiChannel& channel) override;
    // Leaves the network; the network service then leaves the interface alone until reconnect().
    WiFiDisconnection disassociate() override;
    // Joins the network that was left again, unless the interface has joined one meanwhile; refused without
    // the network service, or while powered off.
    Result<void> reconnect(const WiFiDisconnection& left) override;
    bool canReconnect() const override { return networkManager_; }
    bool isAssociated() const override;
    bool powerOn() const override;
    std::optional<QString> ssid() const override;
    // Station, joined to a network or not.
    WiFiInterfaceMode interfaceMode() const override;
    bool isMonitorInterface() const override { return true; }

    // What the system or the user would do to a real adapter. Any thread.
    // Joins the simulated network with this SSID: tuned to its channel, station mode.
    Result<void> associate(const QString& ssid);
    // Powering off leaves the network and silences the radio; powering on tunes it back.
    void setPower(bool on);

    SimulatedRadio& radio() { return *radio_; }
    // How many times reconnect() has joined a network.
    int reconnections() const;

private:
    friend Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig&);
    SimulatedWiFiInterface(std::unique_ptr<SimulatedRadio> radio, std::vector<WiFiChannel> supportedChannels,
                           WiFiChannel channel, std::optional<std::size_t> associatedAccessPoint,
                           bool networkManager, std::function<void(WiFiEventType)> postEvent);

    const std::unique_ptr<SimulatedRadio> radio_;
    const std::vector<WiFiChannel> supportedChannels_;
    const bool networkManager_;
    const std::function<void(WiFiEventType)> postEvent_;  // any thread; delivers on the main thread

    // Held while the radio retunes, so concurrent callers (hopper, main thread) leave the radio and the
    // state in agreement. The radio's generator never takes it.
    mutable std::mutex mutex_;
    WiFiChannel channel_;                    // guarded by mutex_
    std::optional<std::size_t> associated_;  // guarded by mutex_
    bool powerOn_ = true;                    // guarded by mutex_
    int reconnections_ = 0;                  // guarded by mutex_
};

class SimulatedWiFiClient final : public WiFiClient {
public:
    ~SimulatedWiFiClient() override;
    SimulatedWiFiInterface* interface() override { return interface_.get(); }
    void setDelegate(WiFiClientDelegate* delegate) override;
    Result<void> startMonitoringEventWithType(WiFiEventType type) override;

private:
    struct Events;
    friend Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig&);
    SimulatedWiFiClient() = default;

    std::shared_ptr<Events> events_;  // main thread; posted events hold it weakly
    std::unique_ptr<SimulatedWiFiInterface> interface_;
};

// Creates the radio's TUN device (needs CAP_NET_ADMIN) and the client over it; an error when the device
// cannot be created or the configuration is inconsistent. Main thread.
Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig& config);

}  // namespace pallex
