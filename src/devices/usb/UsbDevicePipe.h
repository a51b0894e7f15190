// One endpoint of a claimed interface: the default control pipe, or a bulk, interrupt or isochronous one.
// A plain description, valid while its interface is open. Failures are NO or -1, never a throw or a log
// line; an operation on a pipe of the wrong type or direction fails without touching the device.
//
// Threads: a read on one thread may run while another sends control requests on the same interface. Every
// transfer has a time-out, so no call waits for the device for ever: control requests 1 s; reads the caller's
// (short, so that a read loop sees a stop request in time, and the handle is closed by that loop afterwards).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "devices/usb/UsbTransport.h"

namespace pallex {

class UsbDeviceInterface;

enum UsbPipeType : std::uint64_t {
    UsbPipeTypeControl = 0,
    UsbPipeTypeInterrupt = 1,
    UsbPipeTypeBulk = 2,
    UsbPipeTypeIsochronous = 3,
    UsbPipeTypeAny = 4,
    UsbPipeTypeUnknown = 5,
};

enum UsbPipeDirection : std::uint64_t {
    UsbPipeDirectionIn = 0,
    UsbPipeDirectionOut = 1,
    UsbPipeDirectionNone = 2,
};

// A vendor, class or standard request; transferred is filled in.
struct UsbDeviceRequest {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t transferred = 0;
};

// What one read brought: count bytes (-1 when the pipe cannot be read at all) and libusb's status: 0, or
// LIBUSB_ERROR_TIMEOUT with count the bytes that came before it, or another error.
struct UsbPipeRead {
    std::int64_t count = -1;
    int status = 0;
};

class UsbDevicePipe {
public:
    static constexpr std::chrono::milliseconds kControlTimeout{1000};

    static UsbDevicePipe controlPipe(UsbDeviceInterface& interface);
    UsbDevicePipe(UsbDeviceInterface& interface, std::uint64_t index, const UsbEndpointInfo& endpoint);

    std::uint64_t type() const { return type_; }
    std::uint64_t direction() const { return direction_; }
    std::int64_t maxPacketSize() const { return maxPacketSize_; }
    std::uint64_t index() const { return index_; }
    std::uint8_t endpointAddress() const { return address_; }
    UsbDeviceInterface& interface() const { return *interface_; }

    // Clears a stall (halt) on the endpoint; YES on success. NO on the control pipe.
    bool clear();
    // NO unless this is the control pipe; otherwise the request, waiting at most kControlTimeout.
    bool controlRequest(UsbDeviceRequest& request);
    // A bulk or interrupt in pipe only (else count -1 at once): one transfer of at most buffer's size.
    UsbPipeRead read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
    // A bulk or interrupt out pipe only: count written, or -1.
    std::int64_t write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);

    // libusb's code of the last failure on this pipe.
    int lastError() const { return lastError_; }

private:
    UsbDevicePipe(UsbDeviceInterface& interface) : interface_(&interface) {}
    UsbTransportHandle* handle() const;

    UsbDeviceInterface* interface_;
    std::uint64_t type_ = UsbPipeTypeControl;
    std::uint64_t direction_ = UsbPipeDirectionNone;
    std::int64_t maxPacketSize_ = 0;
    std::uint64_t index_ = 0;
    std::uint8_t address_ = 0;
    int lastError_ = 0;
};

}  // namespace pallex
