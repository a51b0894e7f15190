// The adapter queries over nl80211. Any thread: each call opens its own socket.
#include "wifi/Nl80211Wiphy.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/msg.h>

#include "wifi/Nl80211Attributes.h"
#include "wifi/Nl80211Socket.h"
#include "wifi/Nl80211WiphyParser.h"

namespace pallex {

// A split dump of one adapter: NL80211_ATTR_SPLIT_WIPHY_DUMP makes the kernel send every band and frequency.
Result<void> dumpWiphy(std::uint32_t wiphy, const std::function<void(nl_msg*)>& onMessage) {
    Result<Nl80211Socket> socket = Nl80211Socket::open();
    if (!socket) return socket.error();
    Nl80211Message message = socket->newMessage(NL80211_CMD_GET_WIPHY, NLM_F_DUMP);
    if (message) {
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY, wiphy);
        nla_put_flag(message.get(), NL80211_ATTR_SPLIT_WIPHY_DUMP);
    }
    return socket->request(std::move(message), onMessage, "Reading the Wi-Fi adapter's channels");
}

Result<std::vector<WiFiChannel>> supportedChannels(std::uint32_t wiphy) {
    Nl80211WiphyParser parser(wiphy);
    Result<void> dumped = dumpWiphy(wiphy, [&parser](nl_msg* answer) { parser.addMessage(answer); });
    if (!dumped) return dumped.error();
    return parser.supportedWLANChannels();
}

Result<bool> supportsMonitor(std::uint32_t wiphy) {
    bool monitor = false;
    Result<void> dumped = dumpWiphy(wiphy, [&monitor, wiphy](nl_msg* answer) {
        nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
        nl80211::parseMessage(attributes, NL80211_ATTR_MAX, answer);
        if (nl80211::attributeValue<std::uint32_t>(attributes[NL80211_ATTR_WIPHY]) != wiphy) return;
        // Each nested attribute's type is an interface type the adapter supports (a flag).
        nl80211::forEachNested(attributes[NL80211_ATTR_SUPPORTED_IFTYPES], [&monitor](const nlattr* type) {
            if (nla_type(type) == NL80211_IFTYPE_MONITOR) monitor = true;
        });
    });
    if (!dumped) return dumped.error();
    return monitor;
}

}  // namespace pallex
