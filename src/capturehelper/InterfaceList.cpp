// The list command. Main thread.
#include "capturehelper/InterfaceList.h"

#include <linux/nl80211.h>
#include <unistd.h>

#include <cstdio>

#include "capturehelper/Nl80211CaptureRadio.h"
#include "capturehelper/ReportWriter.h"
#include "wifi/SimulatedAccessPoint.h"

namespace pallex::capturehelper {
namespace {

const char* modeName(int iftype) {
    switch (iftype) {
        case NL80211_IFTYPE_STATION:
            return "station";
        case NL80211_IFTYPE_MONITOR:
            return "monitor";
        case NL80211_IFTYPE_AP:
            return "ap";
        case NL80211_IFTYPE_ADHOC:
            return "ibss";
        default:
            return "other";
    }
}

std::string channelsJson(const std::vector<WiFiChannel>& channels) {
    std::string json = "[";
    for (const WiFiChannel& channel : channels) {
        if (json.size() > 1) json += ',';
        json += JsonObject().addChannel(channel).add("frequency", channel.channelFrequency()).text();
    }
    return json + "]";
}

std::string interfaceJson(const std::string& name, int ifindex, std::uint32_t wiphy, const char* mode,
                          bool monitor, const std::vector<WiFiChannel>& channels) {
    return JsonObject()
        .add("name", name)
        .add("ifindex", ifindex)
        .add("wiphy", static_cast<std::uint64_t>(wiphy))
        .add("mode", mode)
        .add("monitor", monitor)
        .addRaw("channels", channelsJson(channels))
        .text();
}

}  // namespace

int runList(bool simulate) {
    std::string interfaces;
    if (simulate) {
        interfaces = interfaceJson("pallexsim0", 0, 0, "monitor", true, defaultSimulatedAdapterChannels());
    } else {
        Result<std::vector<WirelessInterface>> found = listWirelessInterfaces();
        if (!found) {
            std::fprintf(stderr, "pallex-capture: %s\n", found.error().message.c_str());
            return kExitFailed;
        }
        for (const WirelessInterface& interface : *found) {
            Result<std::vector<WiFiChannel>> channels = supportedChannels(interface.wiphy);
            Result<bool> monitor = supportsMonitor(interface.wiphy);
            if (!channels || !monitor) {
                std::fprintf(stderr, "pallex-capture: %s\n",
                             (!channels ? channels.error() : monitor.error()).message.c_str());
                return kExitFailed;
            }
            if (!interfaces.empty()) interfaces += ',';
            interfaces += interfaceJson(interface.name, interface.ifindex, interface.wiphy,
                                        modeName(interface.iftype), *monitor, *channels);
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
