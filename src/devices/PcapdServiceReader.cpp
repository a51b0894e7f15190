// The phone's packet-capture service through libimobiledevice. Opening, the receive loop and the release of
// every client run on the reader's thread "pallex-pcapd"; stop from the owner's thread.
#include "devices/PcapdServiceReader.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "devices/CaptureDeviceError.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// Runs a phone capture on one thread: openService builds the connection step by step, then run
// receives property lists, parses the data in each and passes the frames to the handlers. Raw
// library handles go into owning pointers right after the call that yields them, so an early
// return releases what was already obtained. A stop is only a request that run looks at between
// steps; it does not interrupt a call in progress. The malformed count is atomic because other
// threads may read it while the loop counts.
struct DeviceFree {
    void operator()(idevice_t device) const { idevice_free(device); }
};
// As with the other deleters, unique_ptr does not call this for a null handle, so a failed call
// that left its output null needs no special case.
struct LockdownFree {
    void operator()(lockdownd_client_t client) const { lockdownd_client_free(client); }
};
struct DescriptorFree {
    void operator()(lockdownd_service_descriptor_t service) const {
        lockdownd_service_descriptor_free(service);
    }
};
struct ServiceFree {
    void operator()(property_list_service_client_t client) const {
        property_list_service_client_free(client);
    }
};
struct PlistFree {
    void operator()(plist_t plist) const { plist_free(plist); }
};
using Device = std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceFree>;
using Lockdown = std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, LockdownFree>;
using Descriptor = std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, DescriptorFree>;
using Service = std::unique_ptr<std::remove_pointer_t<property_list_service_client_t>, ServiceFree>;
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

constexpr const char* kUsbmuxdSocket = "/var/run/usbmuxd";
constexpr const char* kLabel = "pallex";

// All failures before the receive loop share this one code, so the message alone tells the user
// which step failed and what to do.
Error openFailed(std::string message) {
    return Error{static_cast<int>(PallexCaptureDeviceErrorOpenFailed), std::move(message)};
}

// usbmuxd must know the phone: a daemon that is not running and a phone that is not attached read alike to
// idevice_new, and the user has a different thing to do for each.
Result<void> findPhone(const std::string& udid) {
    char** udids = nullptr;
    int count = 0;
    if (idevice_get_device_list(&udids, &count) != IDEVICE_E_SUCCESS) {
        return openFailed(
            "usbmuxd is not running: Pallex reaches the iPhone through it. Install the usbmuxd package, then "
            "unplug the iPhone and plug it in again so that usbmuxd starts.");
    }
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || udid == udids[i];
    // The list is freed before the result is looked at, so both outcomes release it. An empty list
    // leaves found false and is reported as a phone that is not connected.
    idevice_device_list_free(udids);
    if (!found) {
        return openFailed("The iPhone " + udid +
                          " is not connected through usbmuxd: plug it in with a cable and unlock it.");
    }
    return {};
}

// Errors with the same remedy share one message; the rest keep their number in the text, so that a
// report still tells them apart.
Error lockdownFailed(lockdownd_error_t error) {
    switch (error) {
        case LOCKDOWN_E_PASSWORD_PROTECTED:
            return openFailed(
                "The iPhone is locked: unlock the iPhone and trust this computer, then try again.");
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
            return openFailed("The iPhone asks whether to trust this computer: tap Trust, then try again.");
        case LOCKDOWN_E_USER_DENIED_PAIRING:
            return openFailed(
                "The iPhone does not trust this computer: unplug it, plug it in again and tap Trust when the "
                "iPhone asks.");
        case LOCKDOWN_E_INVALID_HOST_ID:
        case LOCKDOWN_E_PAIRING_FAILED:
        case LOCKDOWN_E_SSL_ERROR:
            return openFailed(
                "The iPhone is not paired with this computer: unlock the iPhone and trust this computer (run "
                "\"idevicepair pair\" if it does not ask), then try again.");
        default:
            return openFailed("The iPhone's lockdown service did not answer (error " + std::to_string(error) +
                              "): unplug the iPhone, plug it in again and unlock it.");
    }
}

// Members are destroyed in reverse order, so the service goes before the device it talks through.
// Keep device first.
struct Opened {
    Device device;
    Service service;
};

// Each step needs the handle from the one before: device, lockdown session, service descriptor,
// service client. On an early return the locals are released in the opposite order, so the device
// outlives everything made from it.
Result<Opened> openService(const std::string& udid) {
    if (Result<void> found = findPhone(udid); !found) return found.error();
    idevice_t rawDevice = nullptr;
    // The lookup is limited to usbmux, in line with the list findPhone has just searched.
    const idevice_error_t deviceError =
        idevice_new_with_options(&rawDevice, udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    Device device(rawDevice);
    if (deviceError != IDEVICE_E_SUCCESS) {
        return openFailed("The iPhone " + udid + " cannot be reached through usbmuxd (error " +
                          std::to_string(deviceError) + "): unplug it and plug it in again.");
    }
    lockdownd_client_t rawLockdown = nullptr;
    const lockdownd_error_t handshake =
        lockdownd_client_new_with_handshake(device.get(), &rawLockdown, kLabel);
    // The session is needed only to start the service, so it stays local and is closed when this
    // function returns, while device and service move on to the caller.
    const Lockdown lockdown(rawLockdown);
    if (handshake != LOCKDOWN_E_SUCCESS) return lockdownFailed(handshake);
    lockdownd_service_descriptor_t rawDescriptor = nullptr;
    const lockdownd_error_t started =
        lockdownd_start_service(lockdown.get(), PcapdServiceReader::kServiceName, &rawDescriptor);
    const Descriptor descriptor(rawDescriptor);
    // A reported success without a descriptor also counts as a refusal, since the connection below
    // needs one.
    if (started != LOCKDOWN_E_SUCCESS || !descriptor) {
        // A locked phone can pass the handshake and be turned down only here; it gets the same
        // text as a lock found earlier.
        if (started == LOCKDOWN_E_PASSWORD_PROTECTED) return lockdownFailed(started);
        return openFailed("The iPhone refused its packet capture service (" +
                          std::string(PcapdServiceReader::kServiceName) + ", error " +
                          std::to_string(started) + "): unlock the iPhone and try again.");
    }
    property_list_service_client_t rawService = nullptr;
    const property_list_service_error_t connected =
        property_list_service_client_new(device.get(), descriptor.get(), &rawService);
    Service service(rawService);
    if (connected != PROPERTY_LIST_SERVICE_E_SUCCESS) {
        return openFailed("The iPhone's packet capture service cannot be connected to (error " +
                          std::to_string(connected) + "): unplug the iPhone and plug it in again.");
    }
    return Opened{std::move(device), std::move(service)};
}

}  // namespace

// The thread's function holds this, so the object must stay at its address while the thread runs;
// the deleted copy operations keep it there. A handler may be called before the constructor has
// returned.
PcapdServiceReader::PcapdServiceReader(std::string udid, Handlers handlers)
    : udid_(std::move(udid)),
      handlers_(std::move(handlers)),
      thread_("pallex-pcapd", [this](std::stop_token stop) { run(std::move(stop)); }) {}

// The join waits for the step in progress: a receive ends within kReceiveTimeout, but opening or a
// running handler can take longer. Do not destroy the reader from one of its handlers, as the
// thread would then wait for itself.
PcapdServiceReader::~PcapdServiceReader() {
    thread_.requestStop();
    thread_.join();
}

void PcapdServiceReader::stop() {
    thread_.requestStop();
}

// Looks at the path without connecting, so true means that a socket exists, not that a daemon
// answers; findPhone learns that when a reader opens.
bool PcapdServiceReader::usbmuxdIsReachable() {
    // libusbmuxd's own override: "UNIX:<path>" or "<host>:<port>" (which cannot be checked without asking).
    const char* configured = std::getenv("USBMUXD_SOCKET_ADDRESS");
    std::string path = kUsbmuxdSocket;
    if (configured != nullptr && configured[0] != '\0') {
        if (std::strncmp(configured, "UNIX:", 5) != 0) return true;
        // Skips the five characters of the prefix: "UNIX:/tmp/mux" gives "/tmp/mux".
        path = configured + 5;
    }
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void PcapdServiceReader::run(std::stop_token stop) {
    Result<Opened> opened = openService(udid_);
    if (!opened) {
        // A stop wins over a failed opening, so an owner who has already asked for the end gets no
        // error.
        if (stop.stop_requested()) return handlers_.stopped();
        return handlers_.failed(opened.error());  // the owner logs and reports it
    }
    // The clients are released on this thread, when the loop is over (device last: the service uses it).
    const Device device = std::move(opened->device);
    // Both locals outlive the final handler call, so the clients are still open while failed or
    // stopped runs.
    const Service service = std::move(opened->service);
    // Opening may have taken a while; a stop made meanwhile ends the run without opened ever being
    // called.
    if (stop.stop_requested()) return handlers_.stopped();
    handlers_.opened();
    logFormat("%s: tracing through %s", udid_.c_str(), kServiceName);
    std::uint64_t frames = 0;
    // Captures by reference, so it logs the counts as they stand when called. It runs on both ways
    // out of the loop.
    const auto report = [&] {
        logFormat("%s: %llu frames, %llu malformed messages skipped", udid_.c_str(),
                  static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(malformed_.load()));
    };
    while (!stop.stop_requested()) {
        plist_t raw = nullptr;
        const property_list_service_error_t received = property_list_service_receive_plist_with_timeout(
            service.get(), &raw, static_cast<unsigned int>(kReceiveTimeout.count()));
        const Plist message(raw);
        // A quiet phone is no error. This test must come before the general one below, which would
        // end the run, and going round again is what lets a stop be noticed without traffic.
        if (received == PROPERTY_LIST_SERVICE_E_RECEIVE_TIMEOUT) continue;
        if (received != PROPERTY_LIST_SERVICE_E_SUCCESS || !message) {
            // A receive error that coincides with a stop is taken as the stop, so the run ends
            // with stopped rather than failed.
            if (stop.stop_requested()) break;
            report();
            return handlers_.failed(Error{static_cast<int>(PallexCaptureDeviceErrorReadFailed),
                                          "The iPhone's packet capture broke off (error " +
                                              std::to_string(received) + "): was it unplugged?"});
        }
        // Only a data node can hold a capture message; other kinds are counted together with the
        // parser's refusals, without a log line.
        if (plist_get_node_type(message.get()) != PLIST_DATA) {
            ++malformed_;
            continue;
        }
        char* bytes = nullptr;
        std::uint64_t length = 0;
        plist_get_data_val(message.get(), &bytes, &length);
        // The library hands out an allocated copy that the caller must free. The parsed packet
        // copies what it keeps, so it does not depend on this buffer.
        const std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
        // A null buffer becomes an empty span whatever length says, and the parser then refuses it
        // as HeaderTruncated.
        const Result<PcapdPacket> packet = PcapdPacket::parse(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                          bytes != nullptr ? static_cast<std::size_t>(length) : 0));
        if (!packet) {
            // One line for the first: a phone that sends something new would otherwise flood the log.
            if (malformed_++ == 0)
                logFormat("%s: skipped: %s", udid_.c_str(), packet.error().message.c_str());
            continue;
        }
        ++frames;
        // The packet lives only for this round of the loop, so a handler that needs it later must
        // copy it. The next receive waits until the handler returns.
        handlers_.frame(*packet);
    }
    // Reached only after a stop; the path for a broken connection reports for itself and returns
    // earlier.
    report();
    handlers_.stopped();
}

}  // namespace pallex
