// The device manager: main thread for the list and the delegate, "pallex-devscan" for scans, "pallex-devinit"
// for initialisation (see the header).
#include "devices/PallexCaptureDeviceManager.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#include "devices/PallexCaptureDeviceIEEE80215CC2531.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2540.h"
#include "devices/PallexCaptureDeviceIEEE80215RapidConnect.h"
#include "devices/PallexCaptureDeviceIEEE80215Ubertooth.h"
#include "devices/PallexCaptureDeviceWiFiCoconut.h"
#include "devices/PallexCaptureDeviceiOS.h"
#include "devices/SysfsDeviceTree.h"
#include "devices/UdevMonitor.h"
#include "platform/Log.h"
#include "platform/NamedThread.h"
#include "platform/Preferences.h"
#include "platform/SerialQueue.h"

namespace pallex {

// Keeps the list of attached capture units in step with the hardware by comparing snapshots. Udev
// events, a timer or rescan lead to request, which sets the schedule under mutex_; runScans waits
// for the due time, takes a snapshot with scan and posts it to the main thread. There apply
// compares it with units_, drops devices whose key is gone and creates objects for new keys, which
// are then initialised one by one on a queue. A device's path must equal its key, because apply
// finds devices that way.
PallexCaptureDeviceManager::PallexCaptureDeviceManager(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

PallexCaptureDeviceManager::~PallexCaptureDeviceManager() {
    // Nothing may post to this object once its QObject part is going: the threads end first.
    scanThread_.reset();
    // QObject's destructor discards calls still queued to this object, so results posted before
    // the threads ended are not run on a destroyed manager.
    initQueue_.reset();
    // The notifier watches a descriptor that belongs to udev_, so it has to go first.
    notifier_.reset();
    udev_.reset();
}

void PallexCaptureDeviceManager::startMonitoring() {
    // The scan thread doubles as the mark that monitoring has started; a second call changes
    // nothing.
    if (scanThread_) return;
    scanThread_ = std::make_unique<NamedThread>("pallex-devscan", [this](std::stop_token stop) { runScans(stop); });
    if (options_.useUdev) {
        Result<std::unique_ptr<UdevMonitor>> monitor = UdevMonitor::create();
        if (monitor) {
            udev_ = std::move(*monitor);
            notifier_ = std::make_unique<QSocketNotifier>(udev_->fileDescriptor(), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
                // The notifier keeps firing while its socket has unread data, so the events are
                // drained before a scan is asked for.
                if (udev_->drain() > 0) rescan();
            });
        } else {
            logFormat("Capture devices are looked for every %lld s: %s",
                      static_cast<long long>(options_.pollInterval.count() / 1000),
                      monitor.error().message.c_str());
        }
    }
    if (!notifier_) {
        poll_ = std::make_unique<QTimer>();
        // The timer already spaces these requests out, so they need no coalescing delay of their
        // own.
        connect(poll_.get(), &QTimer::timeout, this, [this] { request(std::chrono::milliseconds(0)); });
        poll_->start(static_cast<int>(options_.pollInterval.count()));
    }
    request(std::chrono::milliseconds(0));
}

void PallexCaptureDeviceManager::rescan() {
    request(options_.coalesceDelay);
}

// The first request fixes the due time and later ones join it: with a 2 s delay, requests at 0,
// 0.5 and 1.9 s bring one scan at 2 s. A request with a shorter delay does not bring a pending
// scan forward.
void PallexCaptureDeviceManager::request(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (running_) {
        // What changed may have been read already, or not: one more scan after this one makes sure.
        again_ = true;
        return;
    }
    if (pending_) return;
    pending_ = true;
    dueAt_ = std::chrono::steady_clock::now() + delay;
    wake_.notify_all();
}

void PallexCaptureDeviceManager::runScans(std::stop_token stop) {
    // Built before the lock below is taken, because a stop that has already been requested runs
    // the callback right here, and it locks mutex_ itself. Being declared first, it is also
    // destroyed after the lock is released, so waiting for a running callback cannot deadlock. The
    // callback takes the mutex so that its wake-up cannot fall between a waiter's check and its
    // sleep.
    std::stop_callback wakeOnStop(stop, [this] {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop.stop_requested() || pending_; });
        if (stop.stop_requested()) return;
        if (std::chrono::steady_clock::now() < dueAt_) {
            // Sleeps out the delay, broken only by a stop; going round the loop then checks both
            // the stop and the due time again.
            wake_.wait_until(lock, dueAt_, [&] { return stop.stop_requested(); });
            continue;
        }
        // Both flags change under one lock, so a request either joins the scan about to start or
        // sets again_.
        pending_ = false;
        running_ = true;
        ++scans_;
        // Copied under the lock and called without it, so the hook can be replaced meanwhile and
        // may itself call rescan or scanCount.
        const std::function<void()> hook = scanStartedHook_;
        lock.unlock();
        if (hook) hook();
        ScanResult result = scan();
        // The device list belongs to the main thread, so the snapshot is moved into a queued call
        // instead of being applied here.
        QMetaObject::invokeMethod(this, [this, result = std::move(result)] { apply(result); },
                                  Qt::QueuedConnection);
        lock.lock();
        running_ = false;
        // However many requests came in during the scan, they become one more, due a full
        // coalescing delay after this one ended.
        if (std::exchange(again_, false) && !pending_) {
            pending_ = true;
            dueAt_ = std::chrono::steady_clock::now() + options_.coalesceDelay;
        }
    }
}

// Bypasses the schedule: pending requests stay pending, and devices() is up to date on return,
// although initialisation may still be under way.
void PallexCaptureDeviceManager::rescanNow() {
    {
        std::lock_guard lock(mutex_);
        ++scans_;
    }
    apply(scan());
}

int PallexCaptureDeviceManager::scanCount() const {
    std::lock_guard lock(mutex_);
    return scans_;
}

void PallexCaptureDeviceManager::setScanStartedHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    scanStartedHook_ = std::move(hook);
}

PallexCaptureDeviceManager::ScanResult PallexCaptureDeviceManager::scan() const {
    const SysfsDeviceTree tree(options_.sysfsRoot);
    ScanResult result;
    for (const UsbDeviceInfo& usb : tree.usbDevices()) {
        // Units the table does not know give an empty optional and are left out.
        std::optional<IdentifiedUnit> unit = UsbDeviceIdentification::identify(usb);
        // The RapidConnect stick is captured through its serial port: it is listed under the port's path,
        // once the port is there.
        if (unit && unit->kind != UsbDeviceKind::RapidConnect) result.emplace(unit->key, std::move(*unit));
    }
    for (const SerialPortInfo& port : tree.serialPorts()) {
        if (!port.usbParent) continue;
        const std::optional<IdentifiedUnit> parent = UsbDeviceIdentification::identify(*port.usbParent);
        if (!parent || parent->kind != UsbDeviceKind::RapidConnect) continue;
        // The name comes from the USB parent but the key is the port's path, which makeDevice
        // passes on as the device's path.
        result.emplace(port.devicePath, IdentifiedUnit{UsbDeviceKind::RapidConnect, parent->name, port.devicePath});
    }
    return result;
}

std::shared_ptr<PallexCaptureDevice> PallexCaptureDeviceManager::makeDevice(const IdentifiedUnit& unit) const {
    switch (unit.kind) {
        case UsbDeviceKind::RapidConnect:
            return std::make_shared<PallexCaptureDeviceIEEE80215RapidConnect>(unit.name, unit.key);
        case UsbDeviceKind::WiFiCoconut:
            return std::make_shared<PallexCaptureDeviceWiFiCoconut>(unit.name, unit.key, preferences());
        // The TI dongles are looked up again on the bus by their ids when a capture starts.
        case UsbDeviceKind::CC2531:
            return std::make_shared<PallexCaptureDeviceIEEE80215CC2531>(unit.name, unit.key);
        case UsbDeviceKind::CC2540:
            return std::make_shared<PallexCaptureDeviceIEEE80215CC2540>(unit.name, unit.key);
        case UsbDeviceKind::iOS:
            return std::make_shared<PallexCaptureDeviceiOS>(unit.name, unit.key, preferences());
        case UsbDeviceKind::UbertoothZero:
            // Both models share one class, and the product id passed here decides which of them a
            // capture looks for on the bus.
            return std::make_shared<PallexCaptureDeviceIEEE80215Ubertooth>(
                unit.name, unit.key, PallexCaptureDeviceIEEE80215Ubertooth::kProductIdZero);
        case UsbDeviceKind::UbertoothOne:
            return std::make_shared<PallexCaptureDeviceIEEE80215Ubertooth>(
                unit.name, unit.key, PallexCaptureDeviceIEEE80215Ubertooth::kProductIdOne);
        // The families below are recognised and listed; their drivers (the Onsite client) join here as they
        // are built.
        case UsbDeviceKind::Nomad:
        case UsbDeviceKind::Clip:
            return nullptr;
    }
    // Reached only by a value outside the cases above; without a default label, compilers can warn
    // when a new kind is not handled.
    return nullptr;
}

Preferences& PallexCaptureDeviceManager::preferences() const {
    return options_.preferences != nullptr ? *options_.preferences : Preferences::standard();
}

bool PallexCaptureDeviceManager::isListed(const PallexCaptureDevice* device) const {
    // Compares addresses only, so the pointer is not dereferenced.
    return std::any_of(devices_.begin(), devices_.end(), [device](const auto& d) { return d.get() == device; });
}

void PallexCaptureDeviceManager::apply(const ScanResult& result) {
    // Removals come before additions. Going from keys A and B to B and C removes A, adds C and
    // leaves B's device untouched.
    for (const auto& entry : units_) {
        const auto& key = entry.first;
        if (result.contains(key)) continue;
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [&key](const auto& d) { return d->path() == key; });
        // A unit for which makeDevice returned null is in units_ but has no device to remove.
        if (found == devices_.end()) continue;
        // This copy keeps the device alive after the erase, which would otherwise invalidate what
        // found refers to before the delegate is told.
        const std::shared_ptr<PallexCaptureDevice> device = *found;
        devices_.erase(found);
        if (delegate_) delegate_->didRemoveDevice(*this, device);
    }
    for (const auto& [key, unit] : result) {
        if (units_.contains(key)) continue;
        if (std::shared_ptr<PallexCaptureDevice> device = makeDevice(unit)) {
            addAndInitializeDevice(std::move(device));
        } else {
            logFormat("%s (%s) is attached; this version of Pallex cannot capture from it yet",
                      qPrintable(unit.name), qPrintable(key));
        }
    }
    // Replaced only now because both loops compare with the previous scan. Units without a device
    // are kept too, so their log line is not repeated at each scan.
    units_ = result;
    emit scanApplied();
}

void PallexCaptureDeviceManager::addAndInitializeDevice(std::shared_ptr<PallexCaptureDevice> device) {
    devices_.push_back(device);
    // Told before the work is queued, so didAddDevice precedes the outcome of the initialisation.
    if (delegate_) delegate_->didAddDevice(*this, device);
    if (!initQueue_) initQueue_ = std::make_unique<SerialQueue>("pallex-devinit");
    // The captured shared_ptr keeps the device alive even if it is removed from the list while
    // waiting its turn.
    initQueue_->addOperation([this, device] {
        const Result<void> initialized = device->initialize();
        // Set on the queue's thread before the result is posted, so the device is already marked
        // ready when didInitializeDevice is called.
        if (initialized) device->setReady(true);
        const QString reason = initialized ? QString() : QString::fromStdString(initialized.error().message);
        QMetaObject::invokeMethod(
            this,
            [this, device, ok = initialized.ok(), reason] {
                // A device unplugged while it was being initialised is not announced.
                if (!isListed(device.get()) || !delegate_) return;
                if (ok) {
                    delegate_->didInitializeDevice(*this, device);
                } else {
                    delegate_->didFailToInitializeDevice(*this, device, reason);
                }
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pallex
