// libusb behind the USB transport seam. Threads as for UsbTransport; a handle is closed by whoever destroys it,
// which the seam's contract keeps away from transfers in progress.
#include "devices/usb/LibusbTransport.h"

#include <array>
#include <vector>

namespace pallex {
namespace {

// Finds USB devices by port path and passes calls on an opened one to libusb's synchronous
// functions, handing back its negative error codes unchanged. The constructor makes the context
// and keeps the outcome in status_, which devices() and open() check first, so a failed start
// shows up as their error. Both name a device through portPath(), so an entry from one listing can
// be found again in a later one. open() gives the libusb handle to a LibusbHandle, which closes it
// when destroyed; that must happen before the transport goes, because libusb_exit ends the context
// the handle belongs to.
class LibusbHandle final : public UsbTransportHandle {
public:
    LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbHandle() override { libusb_close(handle_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    int numberOfConfigurations() override {
        libusb_device_descriptor descriptor{};
        const int rc = libusb_get_device_descriptor(libusb_get_device(handle_), &descriptor);
        return rc < 0 ? rc : descriptor.bNumConfigurations;
    }
    int serialNumber(std::string& out, int maxLength) override {
        libusb_device_descriptor descriptor{};
        const int rc = libusb_get_device_descriptor(libusb_get_device(handle_), &descriptor);
        if (rc < 0) return rc;
        // Index 0 means the device names no serial string; string descriptor 0 holds language ids,
        // not text.
        if (descriptor.iSerialNumber == 0) return LIBUSB_ERROR_NOT_FOUND;
        // The extra byte is for the NUL that libusb writes within the given size: a maxLength of
        // 41 gives 42 bytes and at most 41 characters. A longer serial is cut without an error,
        // and n does not count the NUL.
        std::vector<unsigned char> buffer(static_cast<std::size_t>(maxLength) + 1);
        const int n = libusb_get_string_descriptor_ascii(handle_, descriptor.iSerialNumber, buffer.data(),
                                                         static_cast<int>(buffer.size()));
        if (n < 0) return n;
        out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
        return 0;
    }
    int getConfiguration(int& value) override { return libusb_get_configuration(handle_, &value); }
    int setConfiguration(int value) override { return libusb_set_configuration(handle_, value); }
    int interfaces(std::vector<UsbInterfaceInfo>& out) override {
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config);
        if (rc < 0) return rc;
        // Cleared only once the descriptor has been read, so a failure leaves the caller's list as
        // it was.
        out.clear();
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1) continue;
            // Endpoints that exist only in another alternate setting are not listed.
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            UsbInterfaceInfo info;
            info.number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                info.endpoints.push_back(
                    {endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize, endpoint.bInterval});
            }
            out.push_back(std::move(info));
        }
        // The descriptor is libusb's allocation; out holds copies of the values by now, so nothing
        // points into it.
        libusb_free_config_descriptor(config);
        return 0;
    }
    // Auto-detach has to be on before the claim, since libusb acts on it while claiming.
    int claimInterface(int number) override {
        // Where the kernel does not support detaching (LIBUSB_ERROR_NOT_SUPPORTED) the claim says what is wrong.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        return libusb_claim_interface(handle_, number);
    }
    int releaseInterface(int number) override { return libusb_release_interface(handle_, number); }
    int clearHalt(std::uint8_t endpoint) override { return libusb_clear_halt(handle_, endpoint); }
    // libusb reads a time-out of 0 as no limit, here and in bulkTransfer().
    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        std::uint8_t* data, std::uint16_t length, std::chrono::milliseconds timeout) override {
        return libusb_control_transfer(handle_, requestType, request, value, index, data, length,
                                       static_cast<unsigned>(timeout.count()));
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     std::chrono::milliseconds timeout) override {
        // Set first, so that an error returned before any data moves cannot leave an old count
        // behind.
        transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data, length, &transferred,
                                    static_cast<unsigned>(timeout.count()));
    }

private:
    libusb_device_handle* handle_;
};

// Frees a device list and drops the references it holds.
struct DeviceList {
    libusb_device** devices = nullptr;
    ~DeviceList() {
        // The 1 also drops the list's reference on each device. A device that was opened stays
        // valid, because libusb_open takes a reference of its own.
        if (devices) libusb_free_device_list(devices, 1);
    }
};

}  // namespace

LibusbTransport::LibusbTransport() { status_ = libusb_init(&context_); }

LibusbTransport::~LibusbTransport() {
    // After a failed libusb_init there is no context to end.
    if (status_ == 0) libusb_exit(context_);
}

QString LibusbTransport::portPath(libusb_device* device) {
    const int bus = libusb_get_bus_number(device);
    // USB allows at most seven levels of ports, so eight entries hold any path.
    std::array<std::uint8_t, 8> ports{};
    const int count = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    // A root hub has no port numbers and gives 0; an error code takes the same way out.
    if (count <= 0) return QStringLiteral("usb%1").arg(bus);
    QString path = QStringLiteral("%1-%2").arg(bus).arg(ports[0]);
    // Bus 3 with ports 2, 4 and 1 starts as "3-2" and grows to "3-2.4.1".
    for (int i = 1; i < count; ++i) path += QStringLiteral(".%1").arg(ports[static_cast<std::size_t>(i)]);
    return path;
}

int LibusbTransport::devices(std::vector<UsbDeviceEntry>& out) {
    if (status_ != 0) return status_;
    DeviceList list;
    const ssize_t count = libusb_get_device_list(context_, &list.devices);
    if (count < 0) return static_cast<int>(count);
    out.clear();
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is left out; the others are still listed.
        if (libusb_get_device_descriptor(list.devices[i], &descriptor) < 0) continue;
        out.push_back({portPath(list.devices[i]), descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice});
    }
    return 0;
}

std::unique_ptr<UsbTransportHandle> LibusbTransport::open(const UsbDeviceEntry& entry, int& error) {
    error = status_;
    if (status_ != 0) return nullptr;
    DeviceList list;
    const ssize_t count = libusb_get_device_list(context_, &list.devices);
    if (count < 0) {
        error = static_cast<int>(count);
        return nullptr;
    }
    for (ssize_t i = 0; i < count; ++i) {
        if (portPath(list.devices[i]) != entry.path) continue;
        // Another unit plugged into the same port since the listing is not the one asked for.
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list.devices[i], &descriptor) < 0 || descriptor.idVendor != entry.vendorId ||
            descriptor.idProduct != entry.productId) {
            // A port holds one device, so searching on is pointless; the caller gets
            // LIBUSB_ERROR_NO_DEVICE, as for an empty port.
            break;
        }
        libusb_device_handle* handle = nullptr;
        // Success sets error to 0, and the handle outlives the list freed on return.
        error = libusb_open(list.devices[i], &handle);
        if (error < 0) return nullptr;
        return std::make_unique<LibusbHandle>(handle);
    }
    error = LIBUSB_ERROR_NO_DEVICE;
    return nullptr;
}

std::unique_ptr<UsbTransport> makeLibusbTransport() { return std::make_unique<LibusbTransport>(); }

}  // namespace pallex
