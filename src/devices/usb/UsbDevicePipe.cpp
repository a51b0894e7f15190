// One endpoint's transfers; the threads are those of the header.
#include "devices/usb/UsbDevicePipe.h"

#include <libusb.h>

#include <climits>

#include "devices/usb/UsbDevice.h"
#include "devices/usb/UsbDeviceInterface.h"

namespace pallex {

UsbDevicePipe UsbDevicePipe::controlPipe(UsbDeviceInterface& interface) { return UsbDevicePipe(interface); }

UsbDevicePipe::UsbDevicePipe(UsbDeviceInterface& interface, std::uint64_t index, const UsbEndpointInfo& endpoint)
    : interface_(&interface), maxPacketSize_(endpoint.maxPacketSize), index_(index), address_(endpoint.address) {
    // Only the low two bits of attributes give the type, and their order differs from
    // UsbPipeType's: attributes 3 is interrupt, which is 1 here, while 1 is isochronous, which is
    // 3 here.
    switch (endpoint.attributes & LIBUSB_TRANSFER_TYPE_MASK) {
        case LIBUSB_TRANSFER_TYPE_CONTROL: type_ = UsbPipeTypeControl; break;
        case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: type_ = UsbPipeTypeIsochronous; break;
        case LIBUSB_TRANSFER_TYPE_BULK: type_ = UsbPipeTypeBulk; break;
        case LIBUSB_TRANSFER_TYPE_INTERRUPT: type_ = UsbPipeTypeInterrupt; break;
        default: type_ = UsbPipeTypeUnknown; break;
    }
    if (type_ == UsbPipeTypeControl) {
        direction_ = UsbPipeDirectionNone;
    } else {
        // Bit 7 of the address decides: 0x81 is an in endpoint, 0x01 an out endpoint.
        direction_ = (address_ & LIBUSB_ENDPOINT_IN) != 0 ? UsbPipeDirectionIn : UsbPipeDirectionOut;
    }
}

UsbTransportHandle* UsbDevicePipe::handle() const {
    // Looked up for each operation and not kept, so a pipe whose interface was closed gets null
    // and its calls fail. The interface object itself must still exist.
    return interface_->isOpen() ? interface_->device().handle() : nullptr;
}

bool UsbDevicePipe::clear() {
    UsbTransportHandle* h = handle();
    // Index 0 is the default control pipe, which is refused here without changing lastError_.
    if (!h || index_ == 0) return false;
    // Stored on success too, so a clear that works resets lastError_ to 0; the transfers below
    // write it only on failure.
    lastError_ = h->clearHalt(address_);
    return lastError_ == 0;
}

bool UsbDevicePipe::controlRequest(UsbDeviceRequest& request) {
    // Reset before the checks, so that a reused request never shows the count of an earlier
    // transfer after a failure.
    request.transferred = 0;
    UsbTransportHandle* h = handle();
    if (!h || type_ != UsbPipeTypeControl) return false;
    const int rc = h->controlTransfer(request.requestType, request.request, request.value, request.index,
                                      request.data, request.length, kControlTimeout);
    if (rc < 0) {
        lastError_ = rc;
        return false;
    }
    // May be less than request.length when the device sends a shorter answer.
    request.transferred = static_cast<std::uint32_t>(rc);
    return true;
}

UsbPipeRead UsbDevicePipe::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    UsbTransportHandle* h = handle();
    // The size limit guards the cast below: libusb's lengths are int, and a larger size would not
    // fit.
    if (!h || (type_ != UsbPipeTypeBulk && type_ != UsbPipeTypeInterrupt) || direction_ != UsbPipeDirectionIn ||
        buffer.size() > INT_MAX) {
        return {-1, LIBUSB_ERROR_INVALID_PARAM};
    }
    int transferred = 0;
    // Linux's usbfs turns a bulk request on an interrupt endpoint into an interrupt transfer.
    const int rc = h->bulkTransfer(address_, buffer.data(), static_cast<int>(buffer.size()), transferred, timeout);
    if (rc < 0) lastError_ = rc;
    // Count and status go back together, so bytes that came before a time-out are kept: 64 bytes
    // and then a time-out give {64, LIBUSB_ERROR_TIMEOUT}.
    return {transferred, rc};
}

std::int64_t UsbDevicePipe::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    UsbTransportHandle* h = handle();
    if (!h || (type_ != UsbPipeTypeBulk && type_ != UsbPipeTypeInterrupt) || direction_ != UsbPipeDirectionOut ||
        bytes.size() > INT_MAX) {
        return -1;
    }
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an out transfer only reads it.
    const int rc = h->bulkTransfer(address_, const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                   transferred, timeout);
    // Unlike read, an error here yields -1 alone, with the code left in lastError_.
    if (rc < 0) {
        lastError_ = rc;
        return -1;
    }
    return transferred;
}

}  // namespace pallex
