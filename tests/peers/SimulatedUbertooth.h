// A simulated Ubertooth One (or Zero) running Bluetooth LE sniffing firmware on the simulated USB bus. It
// answers the vendor requests the firmware knows (jam mode, modulation, channel in MHz, start sniffing, poll,
// stop; anything else stalls the control pipe), hands out one queued 64-byte packet record per poll while
// sniffing (an empty answer when none is waiting), stamps records with a running 100 ns clock that wraps at
// 2^32, and can stall polls on demand or be unplugged. Its firmware version is its device release number.
//
// Threads: any (the device's lock, SimulatedUsbBus.h).
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "peers/SimulatedCC25xx.h"
#include "peers/SimulatedUsbBus.h"

namespace pallex::test {

class SimulatedUbertooth final : public SimulatedUsbDevice {
public:
    static constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;

    explicit SimulatedUbertooth(QString path = QStringLiteral("1-3"), std::uint16_t productId = 0x6002,
                                std::optional<std::string> serial = std::string("0000000000000000c0ffee0123456789"))
        : SimulatedUsbDevice(std::move(path), 0x1D50, productId,
                             {UsbInterfaceInfo{0, {UsbEndpointInfo{0x82, LIBUSB_TRANSFER_TYPE_BULK, 64, 0},
                                                   UsbEndpointInfo{0x05, LIBUSB_TRANSFER_TYPE_BULK, 64, 0}}}}) {
        setSerialNumber(std::move(serial));
        setDeviceRelease(0x0107);
    }

    // One packet record as the firmware fills it: access address, PDU (header and payload) and its CRC from
    // offset 14, the unit's clock, the channel field (frequency - 2402, so half of it is the RF channel) and
    // the raw signal byte.
    static std::vector<std::uint8_t> record(const std::vector<std::uint8_t>& pdu, std::uint32_t clock,
                                            std::uint8_t channelField, std::int8_t rawSignal,
                                            std::uint32_t accessAddress = kAdvertisingAccessAddress) {
        std::vector<std::uint8_t> b(64, 0);
        b[0] = 0x01;  // packet type: Bluetooth LE
        b[2] = channelField;
        for (int i = 0; i < 4; ++i) b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(clock >> (8 * i));
        b[8] = static_cast<std::uint8_t>(rawSignal);
        b[9] = static_cast<std::uint8_t>(rawSignal);
        for (int i = 0; i < 4; ++i) {
            b[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(accessAddress >> (8 * i));
        }
        std::size_t at = 18;
        for (std::uint8_t byte : pdu) {
            if (at < b.size()) b[at++] = byte;
        }
        const std::uint32_t crc = SimulatedCC2540::bleCrc(pdu);
        for (int i = 0; i < 3 && at < b.size(); ++i) b[at++] = static_cast<std::uint8_t>(crc >> (8 * i));
        return b;
    }

    // Advances the unit's clock by ticks (100 ns each, wrapping at 2^32) and queues an advertisement heard now
    // on the channel the unit listens on.
    void sendAdvertisement(const std::vector<std::uint8_t>& pdu, std::uint32_t ticks, std::int8_t rawSignal = -20) {
        withLock([&] {
            clock_ += ticks;
            records_.push_back(record(pdu, clock_, static_cast<std::uint8_t>(frequency_ - 2402), rawSignal));
            return 0;
        });
    }
    // Queues a record as it stands (any length: the firmware's answer to one poll).
    void queueRecord(std::vector<std::uint8_t> bytes) {
        withLock([&] {
            records_.push_back(std::move(bytes));
            return 0;
        });
    }
    void setClock(std::uint32_t clock) {
        withLock([&] { return clock_ = clock; });
    }
    // The next n polls stall (LIBUSB_ERROR_PIPE).
    void stallPolls(int n) {
        withLock([&] { return stallPolls_ = n; });
    }
    // Each poll takes this long to answer, as over a busy bus.
    void setPollLatency(std::chrono::milliseconds latency) {
        withLock([&] { return pollLatency_ = latency; });
    }

    bool sniffing() const { return withLock([this] { return sniffing_; }); }
    int polls() const { return withLock([this] { return polls_; }); }
    std::size_t pendingRecords() const { return withLock([this] { return records_.size(); }); }
    bool waitSniffing(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitUntil([this] { return sniffing_; }, timeout);
    }
    bool waitStopped(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitUntil([this] { return stopped_ && !sniffing_; }, timeout);
    }
    bool waitDrained(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitUntil([this] { return records_.empty(); }, timeout);
    }

protected:
    int answerControl(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t,
                      std::uint8_t* data, std::uint16_t length) override {
        const bool out = requestType == 0x40;
        const bool in = requestType == 0xC0;
        switch (request) {
            case 59:  // jam mode
            case 23:  // modulation
                return out ? 0 : LIBUSB_ERROR_PIPE;
            case 12:  // channel, in MHz
                if (!out || value < 2402 || value > 2480) return LIBUSB_ERROR_PIPE;
                frequency_ = value;
                return 0;
            case 42:  // start sniffing
                if (!out) return LIBUSB_ERROR_PIPE;
                sniffing_ = true;
                stopped_ = false;
                notifyLocked();
                return 0;
            case 21:  // stop
                if (!out) return LIBUSB_ERROR_PIPE;
                sniffing_ = false;
                stopped_ = true;
                return 0;
            case 49: {  // poll
                if (!in) return LIBUSB_ERROR_PIPE;
                ++polls_;
                if (pollLatency_.count() > 0) std::this_thread::sleep_for(pollLatency_);
                if (stallPolls_ > 0) {
                    --stallPolls_;
                    return LIBUSB_ERROR_PIPE;
                }
                if (!sniffing_ || records_.empty()) return 0;
                std::vector<std::uint8_t> next = std::move(records_.front());
                records_.erase(records_.begin());
                notifyLocked();
                const int n = std::min<int>(length, static_cast<int>(next.size()));
                std::copy_n(next.begin(), n, data);
                return n;
            }
            default:
                return LIBUSB_ERROR_PIPE;
        }
    }

private:
    std::vector<std::vector<std::uint8_t>> records_;
    std::uint32_t clock_ = 0;
    std::uint16_t frequency_ = 2402;
    bool sniffing_ = false;
    bool stopped_ = false;
    int stallPolls_ = 0;
    int polls_ = 0;
    std::chrono::milliseconds pollLatency_{0};
};

}  // namespace pallex::test
