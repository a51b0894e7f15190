// A USB bus of simulated devices behind the transport seam, behaving as libusb does on Linux: its error codes,
// time-outs that hand back the partial data that came before them, stalls (LIBUSB_ERROR_PIPE until the halt
// is cleared), unplugging (LIBUSB_ERROR_NO_DEVICE for every later call and for a read in progress), and
// LIBUSB_ERROR_OVERFLOW when the device sends more than the buffer holds. It also records what libusb would
// forbid or a test wants to see: the control requests with their time-outs, and a handle closed while a
// transfer on it was still running.
//
// Threads: any. The test thread queues transfers, stalls and unplugs; the driver's threads transfer.
#pragma once

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/usb/UsbTransport.h"

namespace pallex::test {

class SimulatedUsbDevice {
public:
    struct ControlRecord {
        std::uint8_t requestType;
        std::uint8_t request;
        std::uint16_t value;
        std::uint16_t index;
        std::vector<std::uint8_t> data;  // out: what was sent; in: what was answered
        std::chrono::milliseconds timeout;
    };

    SimulatedUsbDevice(QString path, std::uint16_t vendorId, std::uint16_t productId,
                       std::vector<UsbInterfaceInfo> interfaces)
        : entry_{std::move(path), vendorId, productId}, interfaces_(std::move(interfaces)) {}
    virtual ~SimulatedUsbDevice() = default;

    UsbDeviceEntry entry() const {
        std::lock_guard lock(mutex_);
        return entry_;
    }
    // The device release number its descriptor gives (firmware version on some units).
    void setDeviceRelease(std::uint16_t bcdDevice) {
        std::lock_guard lock(mutex_);
        entry_.bcdDevice = bcdDevice;
    }
    // The serial-number string; none: the descriptor names no serial number.
    void setSerialNumber(std::optional<std::string> serial) {
        std::lock_guard lock(mutex_);
        serial_ = std::move(serial);
    }

    // One outcome of a bulk-in read: the bytes the device sends in one transfer (status 0), or the bytes that
    // came before a time-out (status LIBUSB_ERROR_TIMEOUT; the rest of the transfer is the next outcome).
    void queueIn(std::vector<std::uint8_t> bytes, int status = 0) {
        std::lock_guard lock(mutex_);
        in_.push_back({std::move(bytes), status});
        changed_.notify_all();
    }
    // The bulk-in endpoint halts: reads fail with LIBUSB_ERROR_PIPE until the halt is cleared.
    void stallIn() {
        std::lock_guard lock(mutex_);
        halted_ = true;
        changed_.notify_all();
    }
    void unplug() {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
        changed_.notify_all();
    }
    bool unplugged() const {
        std::lock_guard lock(mutex_);
        return unplugged_;
    }
    void setRefuseOpen(int error) {
        std::lock_guard lock(mutex_);
        refuseOpen_ = error;
    }

    std::vector<ControlRecord> controls() const {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    int openHandles() const {
        std::lock_guard lock(mutex_);
        return openHandles_;
    }
    int claimedInterfaces() const {
        std::lock_guard lock(mutex_);
        return claimed_;
    }
    bool kernelDriverAttached() const {
        std::lock_guard lock(mutex_);
        return kernelDriver_;
    }
    // libusb forbids closing a handle under a running synchronous transfer; the simulation notices.
    bool closedDuringTransfer() const {
        std::lock_guard lock(mutex_);
        return closedDuringTransfer_;
    }
    std::size_t pendingIn() const {
        std::lock_guard lock(mutex_);
        return in_.size();
    }
    // Waits until pred() holds (checked whenever the device changes) or the time is up.
    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(); });
    }

    // Runs f under the device's lock (for subclasses' state).
    template <typename F>
    auto withLock(F f) const {
        std::lock_guard lock(mutex_);
        return f();
    }

    // The seam's side.
    int open() {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (refuseOpen_ != 0) return refuseOpen_;
        ++openHandles_;
        return 0;
    }
    void close() {
        std::lock_guard lock(mutex_);
        if (transfers_ > 0) closedDuringTransfer_ = true;
        --openHandles_;
        claimed_ = 0;
        kernelDriver_ = true;  // libusb's auto-detach gives the interface back to its driver
        changed_.notify_all();
    }
    int serialNumber(std::string& out, int maxLength) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (!serial_) return LIBUSB_ERROR_NOT_FOUND;
        out = serial_->substr(0, static_cast<std::size_t>(maxLength));
        return 0;
    }
    int configuration(int& value) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        value = configuration_;
        return 0;
    }
    int setConfiguration(int value) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (claimed_ != 0) return LIBUSB_ERROR_BUSY;
        if (value != 1 && value != -1) return LIBUSB_ERROR_NOT_FOUND;
        configuration_ = value == -1 ? 0 : value;
        return 0;
    }
    int interfaces(std::vector<UsbInterfaceInfo>& out) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (configuration_ == 0) return LIBUSB_ERROR_NOT_FOUND;
        out = interfaces_;
        return 0;
    }
    int claim(int number) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        const bool known = std::any_of(interfaces_.begin(), interfaces_.end(),
                                       [number](const UsbInterfaceInfo& i) { return i.number == number; });
        if (!known) return LIBUSB_ERROR_NOT_FOUND;
        kernelDriver_ = false;
        claimed_ |= 1 << number;
        return 0;
    }
    int release(int number) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if ((claimed_ & (1 << number)) == 0) return LIBUSB_ERROR_NOT_FOUND;
        claimed_ &= ~(1 << number);
        kernelDriver_ = true;
        return 0;
    }
    int clearHalt(std::uint8_t endpoint) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (!hasEndpoint(endpoint)) return LIBUSB_ERROR_NOT_FOUND;
        halted_ = false;
        return 0;
    }
    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length, std::chrono::milliseconds timeout) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
        ControlRecord record{requestType, request, value, index, {}, timeout};
        if (!in && length > 0) record.data.assign(data, data + length);
        const int rc = answerControl(requestType, request, value, index, data, length);
        if (in && rc > 0) record.data.assign(data, data + rc);
        controls_.push_back(std::move(record));
        changed_.notify_all();
        return rc;
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     std::chrono::milliseconds timeout) {
        transferred = 0;
        std::unique_lock lock(mutex_);
        if (!hasEndpoint(endpoint) || (endpoint & LIBUSB_ENDPOINT_IN) == 0) return LIBUSB_ERROR_NOT_FOUND;
        ++transfers_;
        const bool ready = changed_.wait_for(lock, timeout, [&] { return unplugged_ || halted_ || !in_.empty(); });
        --transfers_;
        if (unplugged_) return LIBUSB_ERROR_NO_DEVICE;
        if (halted_) return LIBUSB_ERROR_PIPE;
        if (!ready) return LIBUSB_ERROR_TIMEOUT;
        Outcome next = std::move(in_.front());
        in_.pop_front();
        changed_.notify_all();
        const int n = std::min(length, static_cast<int>(next.bytes.size()));
        if (n > 0) std::memcpy(data, next.bytes.data(), static_cast<std::size_t>(n));
        transferred = n;
        if (next.status == 0 && static_cast<int>(next.bytes.size()) > length) return LIBUSB_ERROR_OVERFLOW;
        return next.status;
    }

protected:
    // Called with the device's lock held. The default device knows no requests: it stalls the control pipe.
    virtual int answerControl(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                              std::uint16_t) {
        return LIBUSB_ERROR_PIPE;
    }
    // For subclasses answering under the lock.
    void notifyLocked() { changed_.notify_all(); }

private:
    struct Outcome {
        std::vector<std::uint8_t> bytes;
        int status;
    };
    bool hasEndpoint(std::uint8_t endpoint) const {
        for (const UsbInterfaceInfo& i : interfaces_) {
            for (const UsbEndpointInfo& e : i.endpoints) {
                if (e.address == endpoint) return true;
            }
        }
        return false;
    }

    UsbDeviceEntry entry_;
    std::optional<std::string> serial_;
    const std::vector<UsbInterfaceInfo> interfaces_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Outcome> in_;
    std::vector<ControlRecord> controls_;
    bool halted_ = false;
    bool unplugged_ = false;
    bool kernelDriver_ = true;
    bool closedDuringTransfer_ = false;
    int refuseOpen_ = 0;
    int openHandles_ = 0;
    int claimed_ = 0;
    int transfers_ = 0;
    int configuration_ = 1;
};

// The bus: the devices plugged in. transport() makes a transport onto it, as a driver makes one per capture.
class SimulatedUsbBus {
public:
    void plug(std::shared_ptr<SimulatedUsbDevice> device) {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
    }
    void setInitError(int error) {
        std::lock_guard lock(mutex_);
        initError_ = error;
    }
    std::unique_ptr<UsbTransport> transport();

    std::vector<std::shared_ptr<SimulatedUsbDevice>> devices() const {
        std::lock_guard lock(mutex_);
        return devices_;
    }
    int initError() const {
        std::lock_guard lock(mutex_);
        return initError_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimulatedUsbDevice>> devices_;
    int initError_ = 0;
};

class SimulatedUsbHandle final : public UsbTransportHandle {
public:
    explicit SimulatedUsbHandle(std::shared_ptr<SimulatedUsbDevice> device) : device_(std::move(device)) {}
    ~SimulatedUsbHandle() override { device_->close(); }
    SimulatedUsbHandle(const SimulatedUsbHandle&) = delete;
    SimulatedUsbHandle& operator=(const SimulatedUsbHandle&) = delete;

    int numberOfConfigurations() override { return 1; }
    int serialNumber(std::string& out, int maxLength) override { return device_->serialNumber(out, maxLength); }
    int getConfiguration(int& value) override { return device_->configuration(value); }
    int setConfiguration(int value) override { return device_->setConfiguration(value); }
    int interfaces(std::vector<UsbInterfaceInfo>& out) override { return device_->interfaces(out); }
    int claimInterface(int number) override { return device_->claim(number); }
    int releaseInterface(int number) override { return device_->release(number); }
    int clearHalt(std::uint8_t endpoint) override { return device_->clearHalt(endpoint); }
    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length, std::chrono::milliseconds timeout) override {
        return device_->controlTransfer(requestType, request, value, index, data, length, timeout);
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     std::chrono::milliseconds timeout) override {
        return device_->bulkTransfer(endpoint, data, length, transferred, timeout);
    }

private:
    std::shared_ptr<SimulatedUsbDevice> device_;
};

class SimulatedUsbTransport final : public UsbTransport {
public:
    explicit SimulatedUsbTransport(SimulatedUsbBus& bus) : bus_(bus) {}
    int status() const override { return bus_.initError(); }
    int devices(std::vector<UsbDeviceEntry>& out) override {
        if (status() != 0) return status();
        out.clear();
        for (const auto& device : bus_.devices()) {
            if (!device->unplugged()) out.push_back(device->entry());
        }
        return 0;
    }
    std::unique_ptr<UsbTransportHandle> open(const UsbDeviceEntry& entry, int& error) override {
        error = LIBUSB_ERROR_NO_DEVICE;
        for (const auto& device : bus_.devices()) {
            if (device->entry().path != entry.path || device->unplugged()) continue;
            error = device->open();
            if (error != 0) return nullptr;
            return std::make_unique<SimulatedUsbHandle>(device);
        }
        return nullptr;
    }

private:
    SimulatedUsbBus& bus_;
};

inline std::unique_ptr<UsbTransport> SimulatedUsbBus::transport() {
    return std::make_unique<SimulatedUsbTransport>(*this);
}

}  // namespace pallex::test
