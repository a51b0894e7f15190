// Monitor mode and tuning through nl80211. Main thread; tuners on the thread that owns them.
#include "capturehelper/Nl80211CaptureRadio.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/genl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/UniqueFd.h"
#include "wifi/Nl80211Channel.h"

namespace pallex::capturehelper {
namespace {

Result<WirelessInterface> getInterface(const Nl80211Socket& socket, int ifindex, const std::string& name) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_GET_INTERFACE);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    std::optional<WirelessInterface> found;
    const std::string what = "Reading the state of " + name;
    Result<void> asked = socket.request(
        std::move(message), [&found](nl_msg* answer) { found = wirelessInterfaceFromMessage(answer); },
        what.c_str());
    if (!asked) return asked.error();
    if (!found) return Error{ENODEV, what + ": the kernel did not describe it."};
    return *found;
}

// Interface flags through the classic ioctl: nl80211 has no word for up and down. Returns whether it was up.
Result<bool> setUp(const std::string& name, std::optional<bool> up) {
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (!control.valid() || ::ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) {
        const int code = errno;
        return Error{code, "Reading the flags of " + name + " failed: " + std::strerror(code) + "."};
    }
    const bool wasUp = (request.ifr_flags & IFF_UP) != 0;
    if (up && *up != wasUp) {
        request.ifr_flags =
            static_cast<short>(*up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) {
            const int code = errno;
            return Error{code, std::string(*up ? "Bringing up " : "Taking down ") + name +
                                   " failed: " + std::strerror(code) + "."};
        }
    }
    return wasUp;
}

Result<void> setInterfaceType(const Nl80211Socket& socket, const WirelessInterface& interface, int iftype) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_SET_INTERFACE);
    if (message) putInterfaceType(message.get(), interface.ifindex, iftype);
    const std::string what = "Switching " + interface.name + " to " + interfaceTypeName(iftype) + " mode";
    return socket.request(std::move(message), {}, what.c_str());
}

Result<void> deleteInterface(const Nl80211Socket& socket, int ifindex, const std::string& name) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_DEL_INTERFACE);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    const std::string what = "Removing the monitor interface " + name;
    return socket.request(std::move(message), {}, what.c_str());
}

Result<void> setChannel(const Nl80211Socket& socket, int ifindex, const std::string& name,
                        const Nl80211ChannelDefinition& channel) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_SET_CHANNEL);
    if (message) putChannel(message.get(), ifindex, channel);
    const std::string what = "Tuning " + name + " to " + std::to_string(channel.frequency) + " MHz";
    return socket.request(std::move(message), {}, what.c_str());
}

// What the kernel says when the interface (or the whole adapter) is no longer there.
bool isGone(int code) {
    return code == ENODEV || code == ENXIO;
}

class Nl80211Tuner final : public ChannelTuner {
public:
    Nl80211Tuner(Result<Nl80211Socket> socket, int ifindex, std::string name)
        : socket_(std::move(socket)), ifindex_(ifindex), name_(std::move(name)) {}

    Result<void> setChannel(const WiFiChannel& channel) override {
        if (!socket_) return socket_.error();
        const std::optional<Nl80211ChannelDefinition> definition = channelDefinitionFor(channel);
        if (!definition) return Error{EINVAL, "The channel has no centre frequency at that width."};
        return capturehelper::setChannel(*socket_, ifindex_, name_, *definition);
    }

    std::optional<WiFiChannel> currentChannel() override {
        if (!socket_) return std::nullopt;
        Result<WirelessInterface> info = getInterface(*socket_, ifindex_, name_);
        if (!info || !info->frequency) return std::nullopt;
        return channelForNl80211(*info->frequency, info->channelWidth);
    }

    // Compares what the driver reports, no more: a driver that gives no width is checked on frequency alone.
    std::optional<std::string> checkChannel(const WiFiChannel& wanted) override {
        if (!socket_) return socket_.error().message;
        const std::optional<Nl80211ChannelDefinition> definition = channelDefinitionFor(wanted);
        if (!definition) return "the channel has no centre frequency at that width";
        Result<WirelessInterface> info = getInterface(*socket_, ifindex_, name_);
        if (!info) return info.error().message;
        info->name = name_;
        return channelMismatch(*definition, *info);
    }

private:
    Result<Nl80211Socket> socket_;
    const int ifindex_;
    const std::string name_;
};

}  // namespace

Result<std::vector<WirelessInterface>> listWirelessInterfaces() {
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) {
        if (socket.error().code == kNl80211Missing) return std::vector<WirelessInterface>{};
        return socket.error();
    }
    std::vector<WirelessInterface> interfaces;
    Result<void> asked = socket->request(
        socket->newMessage(NL80211_CMD_GET_INTERFACE, NLM_F_DUMP),
        [&interfaces](nl_msg* answer) {
            if (std::optional<WirelessInterface> info = wirelessInterfaceFromMessage(answer))
                interfaces.push_back(*info);
        },
        "Listing the Wi-Fi interfaces");
    if (!asked) return asked.error();
    return interfaces;
}

std::variant<WirelessInterface, CaptureFailure> findWirelessInterface(const std::string& name) {
    const unsigned ifindex = if_nametoindex(name.c_str());
    if (ifindex == 0)
        return CaptureFailure{"no-interface", "There is no interface named " + name + ".", kExitInvalid, {}};
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    Result<WirelessInterface> info = socket ? getInterface(*socket, static_cast<int>(ifindex), name)
                                            : Result<WirelessInterface>(socket.error());
    if (!info) {
        if (info.error().code == EPERM || info.error().code == EACCES)
            return CaptureFailure::fromErrno(info.error().code, "no-interface", info.error().message);
        return CaptureFailure{
            "no-interface", name + " is not a Wi-Fi interface: " + info.error().message, kExitInvalid, {}};
    }
    info->name = name;
    return *info;
}

std::variant<std::unique_ptr<Nl80211CaptureRadio>, CaptureFailure> Nl80211CaptureRadio::create(
    const WirelessInterface& interface, ReportWriter& reports) {
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) return CaptureFailure::fromErrno(socket.error().code, "other", socket.error().message);
    std::unique_ptr<Nl80211CaptureRadio> radio(
        new Nl80211CaptureRadio(std::move(*socket), interface, reports));

    if (interface.iftype == NL80211_IFTYPE_MONITOR) {  // used as it is; its channel is put back at the end
        radio->captureName_ = interface.name;
        radio->captureIfindex_ = interface.ifindex;
        Result<bool> wasUp =
            setUp(interface.name, true);  // libpcap reads nothing from an interface that is down
        if (!wasUp)
            return CaptureFailure::fromErrno(wasUp.error().code, "monitor-refused", wasUp.error().message);
        radio->broughtUpMonitor_ = !*wasUp;
        return radio;
    }

    // A monitor interface beside the user's: their interface keeps its mode. One name per adapter, so the
    // radio lock covers it.
    const std::string monitorName = "pmon" + std::to_string(interface.wiphy);
    if (std::optional<CaptureFailure> failed = radio->createMonitor(monitorName)) return *failed;
    return radio;
}

std::optional<CaptureFailure> Nl80211CaptureRadio::createMonitor(const std::string& monitorName) {
    // A monitor interface of ours left by a helper that could not restore (SIGKILL, a crash, a kernel that
    // ignores socket ownership): the lock is ours, so no live helper uses it.
    if (const unsigned stale = if_nametoindex(monitorName.c_str()); stale != 0) {
        Result<WirelessInterface> found = getInterface(socket_, static_cast<int>(stale), monitorName);
        if (found && found->iftype == NL80211_IFTYPE_MONITOR && found->wiphy == original_.wiphy) {
            if (Result<void> removed = deleteInterface(socket_, static_cast<int>(stale), monitorName);
                !removed && !isGone(removed.error().code)) {
                return CaptureFailure::fromErrno(removed.error().code, "monitor-refused",
                                                 removed.error().message);
            }
            reports_.write(JsonObject()
                               .add("event", "stale-monitor-removed")
                               .add("interface", monitorName)
                               .add("wiphy", static_cast<std::uint64_t>(original_.wiphy)));
        } else if (!found && (found.error().code == EPERM || found.error().code == EACCES)) {
            return CaptureFailure::fromErrno(found.error().code, "monitor-refused", found.error().message);
        } else if (if_nametoindex(monitorName.c_str()) != 0) {
            // Still there though nl80211 does not describe it: a network interface that is not Wi-Fi.
            return CaptureFailure::failed(
                "monitor-refused", "An interface named " + monitorName +
                                       " exists and is not a monitor interface of this adapter: it is not "
                                       "pallex-capture's, so it was left alone.");
        }
    }

    Nl80211Message message = socket_.newMessage(NL80211_CMD_NEW_INTERFACE);
    if (message) putNewMonitorInterface(message.get(), original_.wiphy, monitorName);
    std::optional<WirelessInterface> created;
    const std::string what = "Creating the monitor interface " + monitorName + " on " + original_.name +
                             "'s adapter (phy" + std::to_string(original_.wiphy) + ")";
    Result<void> added = socket_.request(
        std::move(message), [&created](nl_msg* answer) { created = wirelessInterfaceFromMessage(answer); },
        what.c_str());
    if (!added) {
        const int code = added.error().code;
        if (code == EPERM || code == EACCES)
            return CaptureFailure::fromErrno(code, "permission", added.error().message);
        if (isGone(code)) return CaptureFailure::failed("interface-gone", added.error().message);
        // The name is taken (by an interface created since the check): switching the user's would not help.
        if (code == EEXIST || code == ENFILE)
            return CaptureFailure::failed("monitor-refused", added.error().message);
        // Anything else (EOPNOTSUPP, EBUSY from the interface combinations, …): the driver will not have a
        // second interface, so the user's own is switched.
        return switchToMonitor(added.error().message);
    }
    createdMonitor_ = true;
    captureName_ = monitorName;
    captureIfindex_ = created && created->ifindex > 0 ? created->ifindex
                                                      : static_cast<int>(if_nametoindex(monitorName.c_str()));
    if (captureIfindex_ <= 0) {
        return CaptureFailure::failed("monitor-refused", what + ": the interface does not exist afterwards.");
    }
    // cfg80211 lets a monitor interface change channel only while no other interface of the adapter runs,
    // and a station could not stay associated anyway: the user's interface goes down for the capture.
    Result<bool> wasUp = setUp(original_.name, false);
    if (!wasUp)
        return CaptureFailure::fromErrno(wasUp.error().code, "monitor-refused", wasUp.error().message);
    tookDown_ = *wasUp;
    if (Result<bool> up = setUp(monitorName, true); !up) {
        return CaptureFailure::fromErrno(up.error().code, "monitor-refused", up.error().message);
    }
    return std::nullopt;
}

std::optional<CaptureFailure> Nl80211CaptureRadio::switchToMonitor(const std::string& whyNotBeside) {
    // SET_INTERFACE needs the interface down (mac80211 cannot change a running interface to monitor).
    Result<bool> wasUp = setUp(original_.name, false);
    if (!wasUp)
        return CaptureFailure::fromErrno(wasUp.error().code, "monitor-refused", wasUp.error().message);
    tookDown_ = *wasUp;
    switchedType_ = true;
    if (Result<void> set = setInterfaceType(socket_, original_, NL80211_IFTYPE_MONITOR); !set) {
        return CaptureFailure::fromErrno(
            set.error().code, "monitor-refused",
            original_.name + " cannot capture in monitor mode. " + whyNotBeside + " " + set.error().message);
    }
    captureName_ = original_.name;
    captureIfindex_ = original_.ifindex;
    if (Result<bool> up = setUp(original_.name, true); !up) {
        return CaptureFailure::fromErrno(up.error().code, "monitor-refused", up.error().message);
    }
    return std::nullopt;
}

void Nl80211CaptureRadio::reportRestoreFailure(const Error& error) {
    if (isGone(error.code)) return;  // an unplugged adapter takes its interfaces along: nothing to restore
    reports_.write(JsonObject().add("event", "restore-failed").add("reason", error.message));
}

Nl80211CaptureRadio::~Nl80211CaptureRadio() {
    // Each step on its own: one that fails does not keep the others from restoring what they can.
    if (createdMonitor_ && captureIfindex_ > 0) {
        if (Result<void> deleted = deleteInterface(socket_, captureIfindex_, captureName_); !deleted)
            reportRestoreFailure(deleted.error());
    }
    if (switchedType_) {
        if (Result<bool> down = setUp(original_.name, false); !down) reportRestoreFailure(down.error());
        if (Result<void> set = setInterfaceType(socket_, original_, original_.iftype); !set)
            reportRestoreFailure(set.error());
    }
    if (tookDown_) {
        if (Result<bool> up = setUp(original_.name, true); !up) reportRestoreFailure(up.error());
    }
    if (original_.iftype == NL80211_IFTYPE_MONITOR) {
        if (original_.frequency && original_.channelWidth) {
            const Nl80211ChannelDefinition channel{*original_.frequency, *original_.channelWidth,
                                                   original_.centerFrequency1.value_or(*original_.frequency)};
            if (Result<void> set = setChannel(socket_, original_.ifindex, original_.name, channel); !set)
                reportRestoreFailure(set.error());
        }
        if (broughtUpMonitor_) {
            if (Result<bool> down = setUp(original_.name, false); !down) reportRestoreFailure(down.error());
        }
    }
}

std::unique_ptr<ChannelTuner> Nl80211CaptureRadio::newTuner() {
    return std::make_unique<Nl80211Tuner>(Nl80211Socket::open(), captureIfindex_, captureName_);
}

}  // namespace pallex::capturehelper
