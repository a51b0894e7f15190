// Simulated TI sniffer dongles on the simulated USB bus: the CC2531 (IEEE 802.15.4) and the CC2540 (Bluetooth
// LE advertising channels) running TI's sniffer firmware. They answer the vendor requests as the firmware
// does (query, set/get mode, prepare, set channel, start, stop; anything else stalls the control pipe),
// stream frames on bulk-in endpoint 0x83 only while started, in the hardware's transfer format, and can be
// told never to reach capture mode 4.
//
// Threads: any (the device's lock, SimulatedUsbBus.h).
#pragma once

#include <cstdint>
#include <vector>

#include "peers/SimulatedUsbBus.h"

namespace pallex::test {

class SimulatedCC25xx : public SimulatedUsbDevice {
public:
    static constexpr std::uint8_t kBulkIn = 0x83;

    SimulatedCC25xx(QString path, std::uint16_t productId)
        : SimulatedUsbDevice(std::move(path), 0x0451, productId,
                             {UsbInterfaceInfo{0, {UsbEndpointInfo{kBulkIn, LIBUSB_TRANSFER_TYPE_BULK, 64, 0},
                                                   UsbEndpointInfo{0x04, LIBUSB_TRANSFER_TYPE_BULK, 64, 0}}}}) {}

    // A dongle whose radio never comes up: set mode 4 is accepted, get mode keeps answering 0.
    void setNeverReachesCaptureMode() {
        withLock([this] { neverMode4_ = true; });
    }
    bool started() const { return withLock([this] { return started_; }); }
    bool waitStarted(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitUntil([this] { return started_; }, timeout);
    }
    bool waitStopped(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return waitUntil([this] { return stopRequested_ && !started_ && mode_ == 0; }, timeout);
    }
    int channel() const { return withLock([this] { return channel_; }); }

protected:
    int answerControl(std::uint8_t requestType, std::uint8_t request, std::uint16_t, std::uint16_t index,
                      std::uint8_t* data, std::uint16_t length) override {
        const bool in = requestType == 0xC0;
        const bool out = requestType == 0x40;
        switch (request) {
            case 0xC0:  // query: firmware identification
                if (!in) return LIBUSB_ERROR_PIPE;
                for (std::uint16_t i = 0; i < length && i < 8; ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
                return std::min<int>(length, 8);
            case 0xC5:  // set mode
                if (!out) return LIBUSB_ERROR_PIPE;
                mode_ = (index == 4 && neverMode4_) ? 0 : index;
                return 0;
            case 0xC6:  // get mode
                if (!in || length < 1) return LIBUSB_ERROR_PIPE;
                data[0] = static_cast<std::uint8_t>(mode_);
                return 1;
            case 0xC9:  // prepare
                if (!out) return LIBUSB_ERROR_PIPE;
                prepared_ = true;
                return 0;
            case 0xD2:  // set channel
                if (!out || length != 1 || index > 1) return LIBUSB_ERROR_PIPE;
                if (index == 0) channel_ = data[0];
                return 1;
            case 0xD0:  // start
                if (!out || !prepared_ || mode_ != 4) return LIBUSB_ERROR_PIPE;
                started_ = true;
                stopRequested_ = false;
                notifyLocked();
                return 0;
            case 0xD1:  // stop
                if (!out) return LIBUSB_ERROR_PIPE;
                started_ = false;
                prepared_ = false;
                stopRequested_ = true;
                return 0;
            default:
                return LIBUSB_ERROR_PIPE;
        }
    }

    static void putLe16(std::vector<std::uint8_t>& b, std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void putLe32(std::vector<std::uint8_t>& b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

private:
    int mode_ = 0;
    int channel_ = 0;
    bool prepared_ = false;
    bool started_ = false;
    bool stopRequested_ = false;
    bool neverMode4_ = false;
};

class SimulatedCC2531 final : public SimulatedCC25xx {
public:
    explicit SimulatedCC2531(QString path = QStringLiteral("1-1")) : SimulatedCC25xx(std::move(path), 0x16AE) {}

    // One received 802.15.4 frame as the dongle sends it: the MPDU without its FCS, whose two bytes the radio
    // replaces with the signal strength and a byte holding the CRC-OK bit (7) and the link quality (0-6).
    static std::vector<std::uint8_t> transfer(const std::vector<std::uint8_t>& mpduWithoutFcs, std::int8_t rssi,
                                              bool crcOk, std::uint8_t lqi, std::uint32_t time = 0x01020304) {
        const auto f = static_cast<std::uint8_t>(mpduWithoutFcs.size() + 2);
        std::vector<std::uint8_t> b{0x00};
        putLe16(b, static_cast<std::uint16_t>(4 + 1 + f));
        putLe32(b, time);
        b.push_back(f);
        b.insert(b.end(), mpduWithoutFcs.begin(), mpduWithoutFcs.end());
        b.push_back(static_cast<std::uint8_t>(rssi));
        b.push_back(static_cast<std::uint8_t>((crcOk ? 0x80 : 0x00) | (lqi & 0x7F)));
        return b;
    }
    void sendFrame(const std::vector<std::uint8_t>& mpduWithoutFcs, std::int8_t rssi = -40, bool crcOk = true,
                   std::uint8_t lqi = 100) {
        queueIn(transfer(mpduWithoutFcs, rssi, crcOk, lqi));
    }
};

class SimulatedCC2540 final : public SimulatedCC25xx {
public:
    static constexpr std::uint32_t kAdvertisingAccessAddress = 0x8E89BED6;

    explicit SimulatedCC2540(QString path = QStringLiteral("1-2")) : SimulatedCC25xx(std::move(path), 0x16B3) {}

    // The BLE link-layer CRC: 24 bits, polynomial x^24+x^10+x^9+x^6+x^4+x^3+x+1, bits in air order (least
    // significant first), initial value 0x555555 on the advertising channels.
    static std::uint32_t bleCrc(const std::vector<std::uint8_t>& pdu, std::uint32_t init = 0x555555) {
        std::uint32_t state = init;
        for (std::uint8_t byte : pdu) {
            for (int bit = 0; bit < 8; ++bit) {
                const std::uint32_t in = (byte >> bit) & 1u;
                const std::uint32_t top = (state >> 23) & 1u;
                state = (state << 1) & 0xFFFFFF;
                if ((in ^ top) != 0) state ^= 0x00065B;
            }
        }
        // Sent most significant bit of the register first, i.e. bit-reversed into three bytes sent LSB first.
        std::uint32_t reversed = 0;
        for (int i = 0; i < 24; ++i) reversed |= ((state >> i) & 1u) << (23 - i);
        return reversed;
    }

    // One received advertising PDU (header and payload) as the dongle sends it: access address, PDU, CRC,
    // raw signal byte, and a byte with the CRC-OK bit (7) and the channel (0-6). time is the dongle's
    // 32 MHz tick counter.
    static std::vector<std::uint8_t> transfer(const std::vector<std::uint8_t>& pdu, std::uint32_t time,
                                              std::uint8_t channel = 37, std::int8_t rawRssi = 50,
                                              bool crcOk = true) {
        std::vector<std::uint8_t> body;
        putLe32(body, kAdvertisingAccessAddress);
        body.insert(body.end(), pdu.begin(), pdu.end());
        const std::uint32_t crc = bleCrc(pdu);
        for (int i = 0; i < 3; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
        std::vector<std::uint8_t> b{0x00};
        putLe16(b, static_cast<std::uint16_t>(4 + 1 + body.size() + 2));
        putLe32(b, time);
        b.push_back(static_cast<std::uint8_t>(body.size() + 2));
        b.insert(b.end(), body.begin(), body.end());
        b.push_back(static_cast<std::uint8_t>(rawRssi));
        b.push_back(static_cast<std::uint8_t>((crcOk ? 0x80 : 0x00) | (channel & 0x7F)));
        return b;
    }
    void sendAdvertisement(const std::vector<std::uint8_t>& pdu, std::uint32_t time, std::uint8_t channel = 37) {
        queueIn(transfer(pdu, time, channel));
    }
};

}  // namespace pallex::test
