// Watches the USB bus and the serial ports, recognises the capture hardware Pallex supports (the table in
// UsbDeviceIdentification), creates one device object per recognised unit, initialises it in the background
// and keeps the list of present devices, telling its delegate (the capture controller) as devices come, become
// ready, fail to initialise and go.
//
// Recognition reads sysfs only (no device is opened). The RapidConnect stick is the serial port whose USB
// parent is 10C4:88A4; its key (the device's path) is the port, /dev/ttyUSBn. Hot-plug comes from a udev
// netlink monitor on the main loop; without udev (no udevd running, no monitor) the tree is polled every 2 s.
// Requests for a scan are coalesced: a burst of them brings one scan 2 s after the first, and a request that
// arrives while a scan runs brings one more scan after it.
//
// Threads: construction, startMonitoring, the accessors and every delegate call on the main thread; scans on
// the manager's thread "pallex-devscan"; initialize on "pallex-devinit", one device after another. The device
// list is changed on the main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/PallexCaptureDevice.h"
#include "devices/UsbDeviceIdentification.h"

class QSocketNotifier;
class QTimer;

namespace pallex {

class NamedThread;
class PallexCaptureDeviceManager;
class Preferences;
class SerialQueue;
class UdevMonitor;

// The capture controller's side. Main thread, all four.
class PallexCaptureDeviceManagerDelegate {
public:
    virtual ~PallexCaptureDeviceManagerDelegate() = default;
    virtual void didAddDevice(PallexCaptureDeviceManager& manager,
                              const std::shared_ptr<PallexCaptureDevice>& device) = 0;
    virtual void didInitializeDevice(PallexCaptureDeviceManager& manager,
                                     const std::shared_ptr<PallexCaptureDevice>& device) = 0;
    virtual void didFailToInitializeDevice(PallexCaptureDeviceManager& manager,
                                           const std::shared_ptr<PallexCaptureDevice>& device,
                                           const QString& reason) = 0;
    virtual void didRemoveDevice(PallexCaptureDeviceManager& manager,
                                 const std::shared_ptr<PallexCaptureDevice>& device) = 0;
};

class PallexCaptureDeviceManager final : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString sysfsRoot = QStringLiteral("/");
        std::chrono::milliseconds coalesceDelay{2000};
        std::chrono::milliseconds pollInterval{2000};
        bool useUdev = true;  // false: poll even where udev runs (tests)
        // Where the devices that run tools (WiFi Coconut, phones) find them; null: Preferences::standard().
        Preferences* preferences = nullptr;
    };

    explicit PallexCaptureDeviceManager(Options options, QObject* parent = nullptr);
    PallexCaptureDeviceManager() : PallexCaptureDeviceManager(Options{}) {}
    // Main thread: stops the scan thread and waits for the initialisations under way.
    ~PallexCaptureDeviceManager() override;

    // Main thread: watch for hot-plug (udev, or polling) and scan at once.
    void startMonitoring();
    // True when hot-plug comes from udev; false when the tree is polled.
    bool watchesUdev() const { return notifier_ != nullptr; }
    // Any thread: ask for a scan (coalesced, see above).
    void rescan();
    // Main thread: scan now on this thread and apply the result (the CLI's one-shot listing).
    void rescanNow();

    // Main thread: the devices present, in the order they were found; owned by the manager.
    const std::vector<std::shared_ptr<PallexCaptureDevice>>& devices() const { return devices_; }
    // Main thread: every unit the table recognised in the last scan, with or without a device class, by key.
    const std::map<QString, IdentifiedUnit>& units() const { return units_; }
    // Main thread. Not owned.
    void setDelegate(PallexCaptureDeviceManagerDelegate* delegate) { delegate_ = delegate; }
    PallexCaptureDeviceManagerDelegate* delegate() const { return delegate_; }

    // Scans run so far (any thread), and a hook run on the scan thread as each scan begins (tests).
    int scanCount() const;
    void setScanStartedHook(std::function<void()> hook);

signals:
    // Main thread, after each scan's result has been applied (whether or not anything changed).
    void scanApplied();

private:
    using ScanResult = std::map<QString, IdentifiedUnit>;
    ScanResult scan() const;                   // scan thread (or the main thread for rescanNow)
    void apply(const ScanResult& result);      // main thread
    void addAndInitializeDevice(std::shared_ptr<PallexCaptureDevice> device);  // main thread
    std::shared_ptr<PallexCaptureDevice> makeDevice(const IdentifiedUnit& unit) const;
    Preferences& preferences() const;
    void request(std::chrono::milliseconds delay);
    void runScans(std::stop_token stop);       // scan thread
    bool isListed(const PallexCaptureDevice* device) const;

    const Options options_;
    PallexCaptureDeviceManagerDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<PallexCaptureDevice>> devices_;
    std::map<QString, IdentifiedUnit> units_;

    mutable std::mutex mutex_;  // guards the scan schedule below and the hook
    std::condition_variable wake_;
    bool pending_ = false;
    bool running_ = false;
    bool again_ = false;
    std::chrono::steady_clock::time_point dueAt_;
    int scans_ = 0;
    std::function<void()> scanStartedHook_;

    std::unique_ptr<UdevMonitor> udev_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> poll_;
    std::unique_ptr<SerialQueue> initQueue_;
    std::unique_ptr<NamedThread> scanThread_;
};

}  // namespace pallex
