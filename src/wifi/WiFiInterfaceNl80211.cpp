// nl80211 requests for the Wi-Fi interface. Any thread: each call uses a socket of its own.
#include "wifi/WiFiInterfaceNl80211.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include <QDBusConnection>
#include <cerrno>
#include <string>

#include "platform/Log.h"
#include "wifi/NetworkManagerWiFi.h"
#include "wifi/Nl80211Attributes.h"
#include "wifi/Nl80211WiphyParser.h"
#include "wifi/PallexUtils.h"
#include "wifi/SSIDText.h"

namespace pallex {
namespace {

constexpr std::uint16_t kReasonDeauthLeaving = 3;  // IEEE 802.11 reason code: the station is leaving

// The constructor calls this for rfkill_. A monitor that cannot start is no reason to refuse the
// interface: the failure is logged and null returned, and powerOn() reads null as on.
std::unique_ptr<RfkillMonitor> startRfkill(const Nl80211InterfaceInfo& info, const RfkillPaths& paths) {
    Result<std::unique_ptr<RfkillMonitor>> monitor = RfkillMonitor::start(info.name, info.wiphy, paths);
    if (!monitor) {
        logLine(monitor.error().message + " The Wi-Fi radio counts as on.");
        return nullptr;
    }
    // The monitor is moved out of the Result because a unique_ptr cannot be copied.
    return std::move(*monitor);
}

// A BSS of the interface's scan results that the kernel marks as the one it is associated with.
bool isAssociatedBss(nl_msg* answer) {
    // Attribute numbers index the array directly, so it needs one slot more than the highest
    // number. Slots that stay null are attributes the message did not carry.
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, answer);
    if (attributes[NL80211_ATTR_BSS] == nullptr) return false;
    nlattr* bss[NL80211_BSS_MAX + 1] = {};
    nl80211::parseNested(bss, NL80211_BSS_MAX, attributes[NL80211_ATTR_BSS]);
    // A BSS can also be marked as authenticated or as a joined IBSS; neither counts as associated
    // here.
    return nl80211::attributeValue<std::uint32_t>(bss[NL80211_BSS_STATUS]) == NL80211_BSS_STATUS_ASSOCIATED;
}

}  // namespace

// Members are initialised in their declaration order, info_ before rfkill_. startRfkill()
// therefore has to read the member info_: the parameter info has been moved from by then.
WiFiInterfaceNl80211::WiFiInterfaceNl80211(Nl80211InterfaceInfo info,
                                           std::vector<WiFiChannel> supportedChannels, const RfkillPaths& rfkill,
                                           bool supportsMonitor)
    : info_(std::move(info)),
      supportedChannels_(std::move(supportedChannels)),
      rfkill_(startRfkill(info_, rfkill)),
      supportsMonitor_(supportsMonitor) {}

// Asks the kernel about this one interface, by the index found at construction. wlanChannel(),
// ssid() and interfaceMode() each call it anew, so two of their answers may describe different
// moments.
Result<Nl80211InterfaceInfo> WiFiInterfaceNl80211::current() const {
    const Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) return socket.error();
    Nl80211Message message = socket->newMessage(NL80211_CMD_GET_INTERFACE);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(info_.ifindex));
    std::optional<Nl80211InterfaceInfo> found;
    const std::string what = "Could not read the state of " + info_.name.toStdString();
    const Result<void> result = socket->request(
        std::move(message), [&found](nl_msg* answer) { found = Nl80211InterfaceInfo::fromMessage(answer); },
        what.c_str());
    if (!result) return result.error();
    // A request can succeed without an answer that parses as an interface; that becomes ENODEV, so
    // callers never dereference an empty value.
    if (!found) return Error{ENODEV, what + ": the kernel did not describe it."};
    return *found;
}

// A failed query and an interface without a channel give the same answer, none.
std::optional<WiFiChannel> WiFiInterfaceNl80211::wlanChannel() const {
    const Result<Nl80211InterfaceInfo> info = current();
    return info ? info->channel() : std::nullopt;
}

// Tries NetworkManager first and sends the kernel's own disconnect only when that returns an
// error. On this second way canReconnect stays false, so a later reconnect() ends in the base
// class, which asks the user to join again.
WiFiDisconnection WiFiInterfaceNl80211::disassociate() {
    const NetworkManagerWiFi networkManager(QDBusConnection::systemBus());
    Result<WiFiDisconnection> left = networkManager.disconnectInterface(info_.name);
    if (left) return std::move(*left);

    WiFiDisconnection unmanaged;
    // Read before the disconnect request, since afterwards the kernel has no network name to
    // report. It is empty when none could be read.
    unmanaged.networkName = ssid().value_or(QString());
    const Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) {
        logLine("disassociate: " + socket.error().message);
        return unmanaged;
    }
    Nl80211Message message = socket->newMessage(NL80211_CMD_DISCONNECT);
    if (message) {
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(info_.ifindex));
        nla_put_u16(message.get(), NL80211_ATTR_REASON_CODE, kReasonDeauthLeaving);
    }
    const std::string what = "Could not disassociate " + info_.name.toStdString();
    // No answer handler is passed, because the command yields only success or an error code.
    const Result<void> result = socket->request(std::move(message), {}, what.c_str());
    // Not associated (ENOTCONN, ENOLINK): there was nothing to leave. Not allowed (EPERM: this program holds
    // no capture rights): the capture helper takes the interface down for the capture, which leaves the
    // network all the same.
    if (!result && result.error().code != ENOTCONN && result.error().code != ENOLINK &&
        result.error().code != EPERM) {
        logLine(result.error().message);
    }
    // Returned after a failed request too, so the caller still has the name for its message.
    return unmanaged;
}

// The flag set by disassociate() picks the way. With NetworkManager only an error is passed on:
// either value of its bool counts as success.
Result<void> WiFiInterfaceNl80211::reconnect(const WiFiDisconnection& left) {
    if (!left.canReconnect) return WiFiInterface::reconnect(left);
    const Result<bool> asked = NetworkManagerWiFi(QDBusConnection::systemBus()).reconnect(left);
    if (!asked) return asked.error();
    return {};
}

bool WiFiInterfaceNl80211::canReconnect() const {
    return NetworkManagerWiFi(QDBusConnection::systemBus()).managesInterface(info_.name);
}

bool WiFiInterfaceNl80211::isAssociated() const {
    // An unmanaged device may still be joined by a supplicant of its own: the kernel says then.
    if (const std::optional<std::uint32_t> state =
            NetworkManagerWiFi(QDBusConnection::systemBus()).deviceState(info_.name);
        state && *state > NetworkManagerWiFi::kStateUnmanaged) {
        // For a managed device this decides alone. One that is still connecting, for example, is
        // above unmanaged but not activated, so the answer is false and the kernel is not asked.
        return *state == NetworkManagerWiFi::kStateActivated;
    }
    const Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) return false;
    // The dump lists the scan results the kernel already holds, one message per BSS, and starts no
    // new scan.
    Nl80211Message message = socket->newMessage(NL80211_CMD_GET_SCAN, NLM_F_DUMP);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(info_.ifindex));
    bool associated = false;
    // The handler runs once per BSS. Keeping an earlier true matters because the associated BSS
    // need not be the last one listed.
    const Result<void> result = socket->request(
        std::move(message), [&associated](nl_msg* answer) { associated = associated || isAssociatedBss(answer); },
        "Could not read the networks of the Wi-Fi interface");
    // A dump that failed part way answers false, even if an associated BSS had already been seen.
    return result && associated;
}

bool WiFiInterfaceNl80211::powerOn() const {
    return rfkill_ == nullptr || rfkill_->powerOn();
}

// Without a monitor the handler is dropped; powerOn() is then constantly true, so there is no
// change to report.
void WiFiInterfaceNl80211::setPowerChangeHandler(std::function<void()> handler) {
    if (rfkill_) rfkill_->setChangeHandler(std::move(handler));
}

std::optional<QString> WiFiInterfaceNl80211::ssid() const {
    const Result<Nl80211InterfaceInfo> info = current();
    return info ? ssidText(info->ssid) : std::nullopt;
}

WiFiInterfaceMode WiFiInterfaceNl80211::interfaceMode() const {
    const Result<Nl80211InterfaceInfo> info = current();
    return info ? info->interfaceMode() : WiFiInterfaceMode::None;
}

std::optional<QString> WiFiInterfaceNl80211::systemSSID() const {
    return NetworkManagerWiFi(QDBusConnection::systemBus()).ssidForInterface(info_.name);
}

// Uses the caller's socket, unlike the methods above, which open their own.
Result<std::vector<Nl80211InterfaceInfo>> listNl80211Interfaces(const Nl80211Socket& socket) {
    std::vector<Nl80211InterfaceInfo> interfaces;
    const Result<void> result = socket.request(
        socket.newMessage(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP),
        [&interfaces](nl_msg* answer) {
            // Answers that do not parse as an interface are skipped and do not fail the list.
            if (auto info = Nl80211InterfaceInfo::fromMessage(answer)) interfaces.push_back(std::move(*info));
        },
        "Could not list the Wi-Fi interfaces");
    // An error discards the interfaces collected so far, so a caller does not take a partial list
    // for a complete one.
    if (!result) return result.error();
    return interfaces;
}

}  // namespace pallex
