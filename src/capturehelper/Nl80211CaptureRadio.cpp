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
#include "wifi/ChannelArithmetic.h"
#include "wifi/Nl80211Attributes.h"
#include "wifi/Nl80211Channel.h"
#include "wifi/Nl80211WiphyParser.h"

namespace pallex::capturehelper {
namespace {

using nl80211::attributeValue;

std::optional<WirelessInterface> interfaceFromMessage(nl_msg* message) {
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    nl80211::parseMessage(attributes, NL80211_ATTR_MAX, message);
    const auto ifindex = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFINDEX]);
    if (!ifindex || *ifindex == 0) return std::nullopt;
    WirelessInterface info;
    info.ifindex = static_cast<int>(*ifindex);
    const std::string name = nl80211::attributeBytes(attributes[NL80211_ATTR_IFNAME]);
    info.name = name.substr(0, name.find('\0'));
    info.wiphy = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]).value_or(0);
    info.iftype =
        static_cast<int>(attributeValue<std::uint32_t>(attributes[NL80211_ATTR_IFTYPE]).value_or(0));
    if (const auto v = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY_FREQ]))
        info.frequency = *v;
    if (const auto v = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_CHANNEL_WIDTH]))
        info.channelWidth = *v;
    if (const auto v = attributeValue<std::uint32_t>(attributes[NL80211_ATTR_CENTER_FREQ1])) {
        info.centerFrequency1 = *v;
    }
    return info;
}

Result<WirelessInterface> getInterface(const Nl80211Socket& socket, int ifindex) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_GET_INTERFACE);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    std::optional<WirelessInterface> found;
    Result<void> asked = socket.request(
        std::move(message), [&found](nl_msg* answer) { found = interfaceFromMessage(answer); },
        "Reading the Wi-Fi interface");
    if (!asked) return asked.error();
    if (!found) return Error{ENODEV, "The kernel did not describe the interface."};
    return *found;
}

// Interface flags through the classic ioctl: nl80211 has no word for up and down.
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

Result<void> setInterfaceType(const Nl80211Socket& socket, int ifindex, int iftype) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_SET_INTERFACE);
    if (message) {
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
        nla_put_u32(message.get(), NL80211_ATTR_IFTYPE, static_cast<std::uint32_t>(iftype));
    }
    return socket.request(std::move(message), {}, "Changing the interface type");
}

Result<void> deleteInterface(const Nl80211Socket& socket, int ifindex) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_DEL_INTERFACE);
    if (message) nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
    return socket.request(std::move(message), {}, "Removing the monitor interface");
}

// NL80211_CMD_SET_CHANNEL on one interface: control frequency, width and the centre of the whole channel.
Result<void> setChannel(const Nl80211Socket& socket, int ifindex, int frequency, int nl80211Width,
                        int centerFrequency1) {
    Nl80211Message message = socket.newMessage(NL80211_CMD_SET_CHANNEL);
    if (message) {
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(ifindex));
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY_FREQ, static_cast<std::uint32_t>(frequency));
        nla_put_u32(message.get(), NL80211_ATTR_CHANNEL_WIDTH, static_cast<std::uint32_t>(nl80211Width));
        nla_put_u32(message.get(), NL80211_ATTR_CENTER_FREQ1, static_cast<std::uint32_t>(centerFrequency1));
    }
    return socket.request(std::move(message), {}, "Setting the channel");
}

const char* widthLabel(WiFiWidth width) {
    switch (width) {
        case WiFiWidth::Width40MHz:
            return channels::kWidth40MHz;
        case WiFiWidth::Width80MHz:
            return channels::kWidth80MHz;
        case WiFiWidth::Width160MHz:
            return channels::kWidth160MHz;
        default:
            return channels::kWidth20MHz;
    }
}

class Nl80211Tuner final : public ChannelTuner {
public:
    Nl80211Tuner(Result<Nl80211Socket> socket, int ifindex) : socket_(std::move(socket)), ifindex_(ifindex) {}

    Result<void> setChannel(const WiFiChannel& channel) override {
        if (!socket_) return socket_.error();
        const int frequency = channel.channelFrequency();
        const std::optional<int> width = nl80211WidthForWidth(channel.channelWidth);
        const int centre = channels::centerFrequencyForFrequency(frequency, widthLabel(channel.channelWidth));
        if (!width || centre <= 0) return Error{EINVAL, "The channel has no centre frequency at that width."};
        return capturehelper::setChannel(*socket_, ifindex_, frequency, *width, centre);
    }

    std::optional<WiFiChannel> currentChannel() override {
        if (!socket_) return std::nullopt;
        Result<WirelessInterface> info = getInterface(*socket_, ifindex_);
        if (!info || !info->frequency) return std::nullopt;
        return channelForNl80211(*info->frequency, info->channelWidth);
    }

private:
    Result<Nl80211Socket> socket_;
    const int ifindex_;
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
            if (std::optional<WirelessInterface> info = interfaceFromMessage(answer))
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
    Result<WirelessInterface> info =
        socket ? getInterface(*socket, static_cast<int>(ifindex)) : Result<WirelessInterface>(socket.error());
    if (!info) {
        return CaptureFailure{
            "no-interface", name + " is not a Wi-Fi interface: " + info.error().message, kExitInvalid, {}};
    }
    return *info;
}

std::variant<std::unique_ptr<Nl80211CaptureRadio>, CaptureFailure> Nl80211CaptureRadio::create(
    const std::string& name, const WirelessInterface& interface) {
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) return CaptureFailure::fromErrno(socket.error().code, "other", socket.error().message);
    std::unique_ptr<Nl80211CaptureRadio> radio(new Nl80211CaptureRadio(std::move(*socket), interface));

    if (interface.iftype == NL80211_IFTYPE_MONITOR) {  // used as it is; its channel is put back at the end
        radio->captureName_ = name;
        radio->captureIfindex_ = interface.ifindex;
        return radio;
    }

    // A monitor interface beside the user's: their interface keeps its mode.
    const std::string monitorName = "pmon" + std::to_string(interface.wiphy);
    Nl80211Message message = radio->socket_.newMessage(NL80211_CMD_NEW_INTERFACE);
    if (message) {
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY, interface.wiphy);
        nla_put_string(message.get(), NL80211_ATTR_IFNAME, monitorName.c_str());
        nla_put_u32(message.get(), NL80211_ATTR_IFTYPE, NL80211_IFTYPE_MONITOR);
    }
    std::optional<WirelessInterface> created;
    Result<void> added = radio->socket_.request(
        std::move(message), [&created](nl_msg* answer) { created = interfaceFromMessage(answer); },
        "Creating a monitor interface");
    if (!added && (added.error().code == EPERM || added.error().code == EACCES)) {
        return CaptureFailure::fromErrno(added.error().code, "permission", added.error().message);
    }
    if (added) {
        radio->createdMonitor_ = true;
        radio->captureName_ = monitorName;
        radio->captureIfindex_ =
            created ? created->ifindex : static_cast<int>(if_nametoindex(monitorName.c_str()));
        if (Result<bool> up = setUp(monitorName, true); !up) {
            return CaptureFailure::fromErrno(up.error().code, "monitor-refused", up.error().message);
        }
        return radio;
    }

    // The driver refused a second interface: switch the interface itself, and switch it back at the end.
    Result<bool> wasUp = setUp(name, false);
    if (!wasUp)
        return CaptureFailure::fromErrno(wasUp.error().code, "monitor-refused", wasUp.error().message);
    radio->wasUp_ = *wasUp;
    radio->switchedType_ = true;
    if (Result<void> set = setInterfaceType(radio->socket_, interface.ifindex, NL80211_IFTYPE_MONITOR);
        !set) {
        return CaptureFailure::fromErrno(set.error().code, "monitor-refused",
                                         name + " cannot be put in monitor mode: " + set.error().message);
    }
    radio->captureName_ = name;
    radio->captureIfindex_ = interface.ifindex;
    if (Result<bool> up = setUp(name, true); !up) {
        return CaptureFailure::fromErrno(up.error().code, "monitor-refused", up.error().message);
    }
    return radio;
}

Nl80211CaptureRadio::~Nl80211CaptureRadio() {
    // Best effort: the interface may be gone, and nothing here may stop the rest of the restoring.
    if (createdMonitor_ && captureIfindex_ > 0) {
        (void)deleteInterface(socket_, captureIfindex_);
    } else if (switchedType_) {
        (void)setUp(original_.name, false);
        (void)setInterfaceType(socket_, original_.ifindex, original_.iftype);
        if (wasUp_) (void)setUp(original_.name, true);
    } else if (original_.iftype == NL80211_IFTYPE_MONITOR && original_.frequency && original_.channelWidth) {
        (void)setChannel(socket_, original_.ifindex, *original_.frequency, *original_.channelWidth,
                         original_.centerFrequency1.value_or(*original_.frequency));
    }
}

std::unique_ptr<ChannelTuner> Nl80211CaptureRadio::newTuner() {
    return std::make_unique<Nl80211Tuner>(Nl80211Socket::open(), captureIfindex_);
}

}  // namespace pallex::capturehelper
