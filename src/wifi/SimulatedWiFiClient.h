// The Wi-Fi client and interfaces of simulated adapters, for tests and for trying the product without Wi-Fi
// hardware: managed (station mode) adapters with a list of supported channels, association to one of the
// simulated access points, power, tuning that refuses what the adapter cannot do, adapters plugged in and
// out, and interface events. Like a Linux station under NetworkManager, an adapter never rejoins a network by
// itself after a disconnect: only when asked to reconnect. What is heard is the capture helper's business: it
// creates the simulated radio (SimulatedRadio.h) with the same access points when it captures.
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
    // Whether the adapter can be put into monitor mode.
    bool supportsMonitor = true;

    // The default adapter of SimulatedAccessPoint.h.
    static std::vector<WiFiChannel> defaultSimulatedAdapterChannels();
};

class SimulatedWiFiClient;

class SimulatedWiFiInterface final : public WiFiInterface {
public:
    QString interfaceName() const override;
    std::optional<WiFiChannel> wlanChannel() const override;
    std::vector<WiFiChannel> supportedWLANChannels() const override;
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
    bool isSimulated() const override { return true; }
    bool supportsMonitorMode() const override { return supportsMonitor_; }

    // What the system or the user would do to a real adapter. Any thread.
    // Joins the simulated network with this SSID: tuned to its channel, station mode.
    Result<void> associate(const QString& ssid);
    // Powering off leaves the network.
    void setPower(bool on);

    // How many times reconnect() has joined a network.
    int reconnections() const;

private:
    friend class SimulatedWiFiClient;
    SimulatedWiFiInterface(const SimulatedRadioConfig& config, WiFiChannel channel,
                           std::function<void(WiFiEventType)> postEvent);

    const QString interfaceName_;
    const std::vector<SimulatedAccessPoint> accessPoints_;
    const std::vector<WiFiChannel> supportedChannels_;
    const bool networkManager_;
    const bool supportsMonitor_;
    const std::function<void(WiFiEventType)> postEvent_;  // any thread; delivers on the main thread

    mutable std::mutex mutex_;
    WiFiChannel channel_;                    // guarded by mutex_
    std::optional<std::size_t> associated_;  // guarded by mutex_
    bool powerOn_ = true;                    // guarded by mutex_
    int reconnections_ = 0;                  // guarded by mutex_
};

class SimulatedWiFiClient final : public WiFiClient {
public:
    ~SimulatedWiFiClient() override;
    // The first adapter plugged in and still there; null when there is none.
    SimulatedWiFiInterface* interface() override;
    std::vector<WiFiInterface*> interfaces() override;
    void setDelegate(WiFiClientDelegate* delegate) override;
    Result<void> startMonitoringEventWithType(WiFiEventType type) override;

    // Main thread: what the user does with a USB adapter. An error for an inconsistent configuration or a
    // name already present. The delegate hears InterfacesChanged.
    Result<SimulatedWiFiInterface*> plugIn(const SimulatedRadioConfig& config);
    // The adapter goes from the list (its object stays until the client goes).
    void unplug(const QString& interfaceName);

private:
    struct Events;
    friend Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig&);
    SimulatedWiFiClient();
    void post(WiFiEventType type, const QString& interfaceName);

    std::shared_ptr<Events> events_;  // main thread; posted events hold it weakly
    std::vector<std::unique_ptr<SimulatedWiFiInterface>> interfaces_;  // plugged in, in that order
    std::vector<std::unique_ptr<SimulatedWiFiInterface>> unplugged_;   // kept alive for holders of pointers
};

// The client with one adapter; an error when the configuration is inconsistent. Main thread.
Result<std::unique_ptr<SimulatedWiFiClient>> makeSimulatedWiFiClient(const SimulatedRadioConfig& config);

}  // namespace pallex
