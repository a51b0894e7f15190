// The list command. Main thread.
#include "capturehelper/InterfaceList.h"

#include <linux/nl80211.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "capturehelper/Nl80211CaptureRadio.h"
#include "capturehelper/ReportWriter.h"
#include "wifi/Nl80211Wiphy.h"
#include "wifi/Nl80211WiphyParser.h"
#include "wifi/SimulatedAccessPoint.h"

namespace pallex::capturehelper {
namespace {

// A refusal for want of privileges exits as one, like a capture's.
int exitStatusFor(const Error& error) {
    return CaptureFailure::fromErrno(error.code, "other", error.message).exitCode;
}

std::string channelsJson(const std::vector<WiFiChannel>& channels) {
    std::string json = "[";
    for (const WiFiChannel& channel : channels) {
        if (json.size() > 1) json += ',';
        json += JsonObject().addChannel(channel).add("frequency", channel.channelFrequency()).text();
    }
    return json + "]";
}

// What one adapter can do, read once for all of its interfaces.
struct Adapter {
    std::vector<WiFiChannel> channels;
    std::set<int> interfaceTypes;
};

// One split dump: the interface types come in one of its first messages, the bands in later ones.
Result<Adapter> readAdapter(std::uint32_t wiphy) {
    Adapter adapter;
    Nl80211WiphyParser parser(wiphy);
    Result<void> dumped = dumpWiphy(wiphy, [&](nl_msg* answer) {
        parser.addMessage(answer);
        addSupportedInterfaceTypes(answer, wiphy, adapter.interfaceTypes);
    });
    if (!dumped) return dumped.error();
    adapter.channels = parser.supportedWLANChannels();
    return adapter;
}

std::string modesJson(const std::set<int>& types) {
    std::string json = "[";
    for (const int type : types) {
        if (json.size() > 1) json += ',';
        json += JsonObject::quoted(interfaceTypeName(type));
    }
    return json + "]";
}

std::string interfaceJson(const std::string& name, int ifindex, std::uint32_t wiphy, const char* mode,
                          const std::set<int>& types, const std::vector<WiFiChannel>& channels) {
    return JsonObject()
        .add("name", name)
        .add("ifindex", ifindex)
        .add("wiphy", static_cast<std::uint64_t>(wiphy))
        .add("mode", mode)
        .add("monitor", types.count(NL80211_IFTYPE_MONITOR) != 0)
        .addRaw("modes", modesJson(types))
        .addRaw("channels", channelsJson(channels))
        .text();
}

}  // namespace

int runList(bool simulate) {
    std::string interfaces;
    if (simulate) {
        interfaces = interfaceJson("pallexsim0", 0, 0, "monitor", {NL80211_IFTYPE_MONITOR},
                                   defaultSimulatedAdapterChannels());
    } else {
        Result<std::vector<WirelessInterface>> found = listWirelessInterfaces();
        if (!found) {
            std::fprintf(stderr, "pallex-capture: %s\n", found.error().message.c_str());
            return exitStatusFor(found.error());
        }
        // The dump lists network interfaces only (a P2P device has no netdev and is left out).
        std::map<std::uint32_t, Adapter> adapters;
        for (const WirelessInterface& interface : *found) {
            auto adapter = adapters.find(interface.wiphy);
            if (adapter == adapters.end()) {
                Result<Adapter> read = readAdapter(interface.wiphy);
                // An adapter unplugged since the interfaces were listed is simply not there any more.
                if (!read && read.error().code == ENODEV) continue;
                if (!read) {
                    std::fprintf(stderr, "pallex-capture: %s\n", read.error().message.c_str());
                    return exitStatusFor(read.error());
                }
                adapter = adapters.emplace(interface.wiphy, std::move(*read)).first;
            }
            if (!interfaces.empty()) interfaces += ',';
            interfaces += interfaceJson(interface.name, interface.ifindex, interface.wiphy,
                                        interfaceTypeName(interface.iftype), adapter->second.interfaceTypes,
                                        adapter->second.channels);
        }
    }
    const std::string document = "{\"interfaces\":[" + interfaces + "]}\n";
    if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() ||
        std::fflush(stdout) != 0) {
        return kExitFailed;
    }
    return 0;
}

}  // namespace pallex::capturehelper
