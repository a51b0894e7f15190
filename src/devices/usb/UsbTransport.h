// The seam under the USB access layer: what the layer needs from a USB stack, in libusb's terms (its error
// codes, its synchronous transfers). LibusbTransport is the real one; tests put simulated devices behind it.
//
// Threads: a transport and its handles take no locks of their own. Listing and opening may run on any one
// thread at a time. On one handle, a bulk transfer on one thread may overlap control transfers on another
// (as libusb allows); a handle is destroyed only by the thread that ran its last transfer, never while a
// transfer on it is in progress.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pallex {

// One endpoint as its descriptor gives it.
struct UsbEndpointInfo {
    std::uint8_t address = 0;     // bit 7 set: in (device to host)
    std::uint8_t attributes = 0;  // bits 0-1: transfer type (0 control, 1 isochronous, 2 bulk, 3 interrupt)
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
};

// One interface of the active configuration (its first alternate setting).
struct UsbInterfaceInfo {
    std::uint8_t number = 0;
    std::vector<UsbEndpointInfo> endpoints;
};

// One device on the bus. path names the port it sits on as sysfs does ("1-1.2": bus 1, port 1, then port 2
// of the hub there), so it matches the directory the device manager identified it by.
struct UsbDeviceEntry {
    QString path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;  // the device release number (firmware interface version on some units)
};

// An opened device. Results are libusb error codes (0 or a count on success, a negative LIBUSB_ERROR_*).
class UsbTransportHandle {
public:
    virtual ~UsbTransportHandle() = default;

    virtual int numberOfConfigurations() = 0;
    // The serial-number string (ASCII, at most maxLength characters); LIBUSB_ERROR_NOT_FOUND when the device
    // names none.
    virtual int serialNumber(std::string& out, int maxLength) = 0;
    virtual int getConfiguration(int& value) = 0;
    virtual int setConfiguration(int value) = 0;
    virtual int interfaces(std::vector<UsbInterfaceInfo>& out) = 0;
    // Detaches a kernel driver bound to the interface first; releasing gives it back.
    virtual int claimInterface(int number) = 0;
    virtual int releaseInterface(int number) = 0;
    virtual int clearHalt(std::uint8_t endpoint) = 0;
    // The number of bytes moved in the data stage, or an error.
    virtual int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                                std::chrono::milliseconds timeout) = 0;
    // One transfer of at most length bytes; transferred is set even on a timeout (partial data).
    virtual int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                             std::chrono::milliseconds timeout) = 0;
};

class UsbTransport {
public:
    virtual ~UsbTransport() = default;

    // 0 when the stack is usable (libusb_init succeeded), else its error.
    virtual int status() const = 0;
    virtual int devices(std::vector<UsbDeviceEntry>& out) = 0;
    // The device at entry.path, opened; null and error set when it is gone or cannot be opened.
    virtual std::unique_ptr<UsbTransportHandle> open(const UsbDeviceEntry& entry, int& error) = 0;
};

// The real transport (libusb), made afresh for each capture.
std::unique_ptr<UsbTransport> makeLibusbTransport();

}  // namespace pallex
