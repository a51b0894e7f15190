// The nl80211 requests pallex-capture sends to make and tune a monitor interface, read back with libnl's own
// parser and checked against what <linux/nl80211.h> documents, and the reading of answers shaped like the
// kernel's. No Wi-Fi kernel needed.
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <memory>
#include <set>
#include <string>

#include "wifi/Nl80211MonitorMessages.h"

namespace pallex {
namespace {

constexpr int kFamily = 0x1c;  // any generic netlink family id: the attributes are what is checked

// Ownership sits in a unique_ptr so that an ASSERT, which returns from the test early, still
// releases the message.
struct MessageDeleter {
    void operator()(nl_msg* message) const { nlmsg_free(message); }
};
using Message = std::unique_ptr<nl_msg, MessageDeleter>;

// The user header length is 0, so attributes begin right behind the generic netlink header;
// parse() must pass the same 0 or it would start reading at the wrong offset. The automatic port
// and sequence values are only resolved when a message is sent, which no test here does. A failed
// put is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
Message newMessage(std::uint8_t command) {
    Message message(nlmsg_alloc());
    EXPECT_NE(genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, kFamily, 0, 0, command, 0), nullptr);
    return message;
}

// Parses the request as the kernel would, with a policy for the attributes these requests may carry: a wrong
// type or length fails the parse.
struct Parsed {
    // Indexed by attribute type, hence the extra element for NL80211_ATTR_MAX itself. An entry
    // stays null when the message lacks that attribute. The pointers lead into the message's own
    // buffer, so the Message has to outlive the Parsed made from it.
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    std::uint8_t command = 0;
};

// Attributes without a policy entry keep type 0, NLA_UNSPEC, and are stored without a type check.
// A new request attribute therefore needs its own entry here before a malformed payload can fail
// the parse.
Parsed parse(nl_msg* message) {
    static nla_policy policy[NL80211_ATTR_MAX + 1] = {};
    policy[NL80211_ATTR_WIPHY].type = NLA_U32;
    policy[NL80211_ATTR_IFINDEX].type = NLA_U32;
    policy[NL80211_ATTR_IFNAME].type = NLA_STRING;
    policy[NL80211_ATTR_IFTYPE].type = NLA_U32;
    policy[NL80211_ATTR_MNTR_FLAGS].type = NLA_NESTED;
    policy[NL80211_ATTR_SOCKET_OWNER].type = NLA_FLAG;
    policy[NL80211_ATTR_WIPHY_FREQ].type = NLA_U32;
    policy[NL80211_ATTR_CHANNEL_WIDTH].type = NLA_U32;
    policy[NL80211_ATTR_CENTER_FREQ1].type = NLA_U32;
    policy[NL80211_ATTR_WIPHY_CHANNEL_TYPE].type = NLA_U32;
    Parsed parsed;
    nlmsghdr* header = nlmsg_hdr(message);
    EXPECT_EQ(genlmsg_parse(header, 0, parsed.attributes, NL80211_ATTR_MAX, policy), 0);
    // The command lives in the generic netlink header, not in an attribute, so it is read from the
    // start of the payload.
    parsed.command = static_cast<genlmsghdr*>(nlmsg_data(header))->cmd;
    return parsed;
}

// Collects the attribute types inside the nest, since a flag says everything by being present. The
// loop reads the nest's header at once, so callers assert that it is not null first. Order and
// duplicates are lost in the set.
std::set<int> nestedFlags(nlattr* nest) {
    std::set<int> flags;
    nlattr* attribute = nullptr;
    int remaining = 0;
    nla_for_each_nested(attribute, nest, remaining) {
        EXPECT_EQ(nla_len(attribute), 0) << "a flag carries no payload";
        flags.insert(nla_type(attribute));
    }
    return flags;
}

TEST(Nl80211MonitorMessages, NewMonitorInterfaceCarriesWhatTheKernelRequiresAndCapturesEveryFrame) {
    Message message = newMessage(NL80211_CMD_NEW_INTERFACE);
    putNewMonitorInterface(message.get(), 3, "pmon3");
    Parsed parsed = parse(message.get());
    EXPECT_EQ(parsed.command, NL80211_CMD_NEW_INTERFACE);
    // "requires attributes NL80211_ATTR_WIPHY, NL80211_ATTR_IFTYPE and NL80211_ATTR_IFNAME"
    ASSERT_NE(parsed.attributes[NL80211_ATTR_WIPHY], nullptr);
    // nla_get_u32 reads through its argument without a null check, which is why an ASSERT on the
    // attribute comes before it: a missing attribute then ends the test with a message instead of
    // a crash.
    EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_WIPHY]), 3u);
    ASSERT_NE(parsed.attributes[NL80211_ATTR_IFNAME], nullptr);
    EXPECT_STREQ(nla_get_string(parsed.attributes[NL80211_ATTR_IFNAME]), "pmon3");
    ASSERT_NE(parsed.attributes[NL80211_ATTR_IFTYPE], nullptr);
    EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_IFTYPE]),
              static_cast<std::uint32_t>(NL80211_IFTYPE_MONITOR));
    // The wiphy names the adapter, not one of its interfaces.
    EXPECT_EQ(parsed.attributes[NL80211_ATTR_IFINDEX], nullptr);
    ASSERT_NE(parsed.attributes[NL80211_ATTR_MNTR_FLAGS], nullptr);
    // Comparing whole sets makes an extra flag fail just as a missing one does.
    EXPECT_EQ(nestedFlags(parsed.attributes[NL80211_ATTR_MNTR_FLAGS]),
              (std::set<int>{NL80211_MNTR_FLAG_CONTROL, NL80211_MNTR_FLAG_OTHER_BSS}));
    EXPECT_NE(parsed.attributes[NL80211_ATTR_SOCKET_OWNER], nullptr) << "the kernel removes it if we die";
}

TEST(Nl80211MonitorMessages, SwitchingTypeCarriesMonitorFlagsOnlyForMonitor) {
    Message toMonitor = newMessage(NL80211_CMD_SET_INTERFACE);
    putInterfaceType(toMonitor.get(), 7, NL80211_IFTYPE_MONITOR);
    Parsed monitor = parse(toMonitor.get());
    EXPECT_EQ(nla_get_u32(monitor.attributes[NL80211_ATTR_IFINDEX]), 7u);
    EXPECT_EQ(nla_get_u32(monitor.attributes[NL80211_ATTR_IFTYPE]),
              static_cast<std::uint32_t>(NL80211_IFTYPE_MONITOR));
    ASSERT_NE(monitor.attributes[NL80211_ATTR_MNTR_FLAGS], nullptr);

    Message back = newMessage(NL80211_CMD_SET_INTERFACE);
    // The same interface index goes back to station type. The kernel rejects monitor flags on any
    // type but monitor, so their absence below matters as much as their presence above.
    putInterfaceType(back.get(), 7, NL80211_IFTYPE_STATION);
    Parsed station = parse(back.get());
    EXPECT_EQ(nla_get_u32(station.attributes[NL80211_ATTR_IFTYPE]),
              static_cast<std::uint32_t>(NL80211_IFTYPE_STATION));
    EXPECT_EQ(station.attributes[NL80211_ATTR_MNTR_FLAGS], nullptr);
}

TEST(Nl80211MonitorMessages, SetChannelGivesFrequencyWidthCentreAndTheLegacyTypeWhereItExists) {
    // One row holds a channel and the attribute values its request must carry. The sentinels are
    // values no real entry takes: 0 is not a frequency, but it is a valid channel type
    // (NL80211_CHAN_NO_HT), so that column uses -1.
    struct Case {
        WiFiChannel channel;
        int frequency;
        int width;
        int centre;       // 0: no CENTER_FREQ1 (20 MHz)
        int channelType;  // -1: no WIPHY_CHANNEL_TYPE
    };
    // Control frequencies are 5000 + 5 × channel at 5 GHz and 5950 + 5 × channel at 6 GHz. The
    // centre is the middle of the block holding the channel: 44 at 80 MHz lies in 36-48, 5180 to
    // 5240, so 5210; 37 at 160 MHz in the 6 GHz band lies in 33-61, 6115 to 6255, so 6185.
    // Channels 36 and 40 share the centre 5190 and differ only in the side, PLUS for the lower and
    // MINUS for the upper.
    const Case cases[] = {
        {{6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz}, 2437, NL80211_CHAN_WIDTH_20, 0, NL80211_CHAN_HT20},
        {{36, WiFiBand::Band5GHz, WiFiWidth::Width40MHz},
         5180,
         NL80211_CHAN_WIDTH_40,
         5190,
         NL80211_CHAN_HT40PLUS},
        {{40, WiFiBand::Band5GHz, WiFiWidth::Width40MHz},
         5200,
         NL80211_CHAN_WIDTH_40,
         5190,
         NL80211_CHAN_HT40MINUS},
        {{44, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, 5220, NL80211_CHAN_WIDTH_80, 5210, -1},
        {{149, WiFiBand::Band5GHz, WiFiWidth::Width80MHz}, 5745, NL80211_CHAN_WIDTH_80, 5775, -1},
        {{100, WiFiBand::Band5GHz, WiFiWidth::Width160MHz}, 5500, NL80211_CHAN_WIDTH_160, 5570, -1},
        {{1, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, 5955, NL80211_CHAN_WIDTH_20, 0, NL80211_CHAN_HT20},
        {{5, WiFiBand::Band6GHz, WiFiWidth::Width40MHz},
         5975,
         NL80211_CHAN_WIDTH_40,
         5965,
         NL80211_CHAN_HT40MINUS},
        {{37, WiFiBand::Band6GHz, WiFiWidth::Width160MHz}, 6135, NL80211_CHAN_WIDTH_160, 6185, -1},
        {{233, WiFiBand::Band6GHz, WiFiWidth::Width20MHz}, 7115, NL80211_CHAN_WIDTH_20, 0, NL80211_CHAN_HT20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel.channelNumber) + " band " +
                     std::to_string(static_cast<int>(c.channel.channelBand)) + " width " +
                     std::to_string(static_cast<int>(c.channel.channelWidth)));
        // Each row goes through both steps, channel to definition and definition to attributes, so
        // a failure in the values below can come from either.
        const std::optional<Nl80211ChannelDefinition> definition = channelDefinitionFor(c.channel);
        ASSERT_TRUE(definition.has_value());
        Message message = newMessage(NL80211_CMD_SET_CHANNEL);
        putChannel(message.get(), 12, *definition);
        Parsed parsed = parse(message.get());
        ASSERT_NE(parsed.attributes[NL80211_ATTR_IFINDEX], nullptr);
        EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_IFINDEX]), 12u);
        EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_WIPHY_FREQ]),
                  static_cast<std::uint32_t>(c.frequency));
        EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_CHANNEL_WIDTH]),
                  static_cast<std::uint32_t>(c.width));
        // The attribute has to be absent for 20 MHz; one present with the value 0 would fail.
        if (c.centre == 0) {
            EXPECT_EQ(parsed.attributes[NL80211_ATTR_CENTER_FREQ1], nullptr);
        } else {
            ASSERT_NE(parsed.attributes[NL80211_ATTR_CENTER_FREQ1], nullptr);
            EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_CENTER_FREQ1]),
                      static_cast<std::uint32_t>(c.centre));
        }
        // The legacy type can only express 20 and 40 MHz, so the 80 and 160 MHz rows expect no
        // such attribute.
        if (c.channelType < 0) {
            EXPECT_EQ(parsed.attributes[NL80211_ATTR_WIPHY_CHANNEL_TYPE], nullptr);
        } else {
            ASSERT_NE(parsed.attributes[NL80211_ATTR_WIPHY_CHANNEL_TYPE], nullptr);
            EXPECT_EQ(nla_get_u32(parsed.attributes[NL80211_ATTR_WIPHY_CHANNEL_TYPE]),
                      static_cast<std::uint32_t>(c.channelType));
        }
        // A kernel given both derives the centre from the type (control ± 10 MHz for HT40) and refuses a
        // CENTER_FREQ1 that disagrees.
        if (c.channelType == NL80211_CHAN_HT40PLUS) {
            // Guards the table itself, as the message was already compared with it: 5180 + 10 =
            // 5190 for channel 36.
            EXPECT_EQ(c.centre, c.frequency + 10);
        }
        if (c.channelType == NL80211_CHAN_HT40MINUS) {
            // The upper channel of a pair looks down to its centre: 5200 - 10 = 5190, and 5975 -
            // 10 = 5965 in the 6 GHz band.
            EXPECT_EQ(c.centre, c.frequency - 10);
        }
    }
}

// An answer to NL80211_CMD_GET_INTERFACE shaped like the kernel's (nl80211_send_iface): what the driver
// reports of the channel only when it has one.
struct Answer {
    // Empty stands for a device without a netdev: interfaceAnswer() then leaves out the name too
    // and reports the P2P device type.
    std::optional<std::uint32_t> ifindex;
    std::optional<int> frequency;
    std::optional<int> width;
    std::optional<int> centre;
};

// Every empty optional becomes a missing attribute, never a zero, so the reader is tested on
// absence. The channel attributes are independent of each other, which lets a case give a
// frequency without a width.
Message interfaceAnswer(const Answer& answer) {
    Message message = newMessage(NL80211_CMD_NEW_INTERFACE);
    if (answer.ifindex) {
        nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, *answer.ifindex);
        nla_put_string(message.get(), NL80211_ATTR_IFNAME, "pmon0");
    }
    nla_put_u32(message.get(), NL80211_ATTR_WIPHY, 2);
    nla_put_u32(message.get(), NL80211_ATTR_IFTYPE,
                answer.ifindex ? NL80211_IFTYPE_MONITOR : NL80211_IFTYPE_P2P_DEVICE);
    // No test checks this attribute or the generation; they are there so that the reader has to
    // pass over attributes it does not report.
    nla_put_u64(message.get(), NL80211_ATTR_WDEV, 0x200000001ull);
    nla_put_u32(message.get(), NL80211_ATTR_GENERATION, 5);
    if (answer.frequency) {
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY_FREQ, static_cast<std::uint32_t>(*answer.frequency));
        nla_put_u32(message.get(), NL80211_ATTR_WIPHY_FREQ_OFFSET, 0);
    }
    if (answer.width)
        nla_put_u32(message.get(), NL80211_ATTR_CHANNEL_WIDTH, static_cast<std::uint32_t>(*answer.width));
    if (answer.centre)
        nla_put_u32(message.get(), NL80211_ATTR_CENTER_FREQ1, static_cast<std::uint32_t>(*answer.centre));
    return message;
}

TEST(Nl80211MonitorMessages, ReadsAnInterfaceAnswerAndLeavesOutDevicesWithoutANetdev) {
    // The initialisers follow the field order of Answer: ifindex, frequency, width, centre.
    Message monitor = interfaceAnswer({9, 5180, NL80211_CHAN_WIDTH_80, 5210});
    const std::optional<WirelessInterface> read = wirelessInterfaceFromMessage(monitor.get());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->ifindex, 9);
    EXPECT_EQ(read->name, "pmon0");
    EXPECT_EQ(read->wiphy, 2u);
    EXPECT_EQ(read->iftype, NL80211_IFTYPE_MONITOR);
    EXPECT_EQ(read->frequency, 5180);
    EXPECT_EQ(read->channelWidth, NL80211_CHAN_WIDTH_80);
    EXPECT_EQ(read->centerFrequency1, 5210);

    // An interface that exists but is not tuned is still returned, with its channel fields empty.
    // That is what lets channelMismatch() tell "no channel" from "wrong channel".
    Message untuned = interfaceAnswer({9, {}, {}, {}});
    const std::optional<WirelessInterface> down = wirelessInterfaceFromMessage(untuned.get());
    ASSERT_TRUE(down.has_value());
    EXPECT_FALSE(down->frequency.has_value());
    EXPECT_FALSE(down->channelWidth.has_value());

    // Wiphy and type are present, yet without an ifindex the whole answer yields nothing.
    Message p2p = interfaceAnswer({{}, {}, {}, {}});
    EXPECT_FALSE(wirelessInterfaceFromMessage(p2p.get()).has_value());
}

TEST(Nl80211MonitorMessages, VerificationComparesWhatTheDriverReports) {
    // Channel 36 at 80 MHz means 5180 MHz centred on 5210; the rows below vary one or more of
    // these values.
    const Nl80211ChannelDefinition wanted80 =
        *channelDefinitionFor({36, WiFiBand::Band5GHz, WiFiWidth::Width80MHz});
    const Nl80211ChannelDefinition wanted20 =
        *channelDefinitionFor({6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz});
    struct Case {
        const char* what;
        Nl80211ChannelDefinition wanted;
        Answer answer;
        const char* reason;  // nullptr: accepted; else words the reason contains
    };
    // A missing frequency is a mismatch, but a missing width or centre is not. In "narrower" the
    // centre differs as well (5190, not 5210), and the reason must still name the width. 20 MHz
    // without HT counts as 20 MHz, and its reported centre of 2437 is no objection. 80+80 is
    // refused although frequency and centre both match.
    const Case cases[] = {
        {"all as asked", wanted80, {9, 5180, NL80211_CHAN_WIDTH_80, 5210}, nullptr},
        {"no channel reported", wanted80, {9, {}, {}, {}}, "driver reported no channel"},
        {"another frequency",
         wanted80,
         {9, 5200, NL80211_CHAN_WIDTH_80, 5210},
         "5200 MHz instead of 5180 MHz"},
        {"narrower", wanted80, {9, 5180, NL80211_CHAN_WIDTH_40, 5190}, "40 MHz wide instead of 80 MHz"},
        {"another centre", wanted80, {9, 5180, NL80211_CHAN_WIDTH_80, 5290}, "centred on 5290 MHz"},
        {"frequency only", wanted80, {9, 5180, {}, {}}, nullptr},
        {"20 MHz without HT", wanted20, {9, 2437, NL80211_CHAN_WIDTH_20_NOHT, 2437}, nullptr},
        {"80+80", wanted80, {9, 5180, NL80211_CHAN_WIDTH_80P80, 5210}, "80+80 MHz wide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The report is built as a message and read back, so the comparison runs on what the
        // reader really produces, empty fields included.
        Message message = interfaceAnswer(c.answer);
        const std::optional<WirelessInterface> reported = wirelessInterfaceFromMessage(message.get());
        ASSERT_TRUE(reported.has_value());
        const std::optional<std::string> mismatch = channelMismatch(c.wanted, *reported);
        if (c.reason == nullptr) {
            // The streamed *mismatch is evaluated only when the expectation fails, and then the
            // optional holds a value.
            EXPECT_FALSE(mismatch.has_value()) << *mismatch;
        } else {
            ASSERT_TRUE(mismatch.has_value());
            EXPECT_NE(mismatch->find(c.reason), std::string::npos) << *mismatch;
        }
    }
}

// NL80211_CMD_NEW_WIPHY messages of a split dump.
Message wiphyMessage(std::uint32_t wiphy, std::initializer_list<int> types) {
    Message message = newMessage(NL80211_CMD_NEW_WIPHY);
    nla_put_u32(message.get(), NL80211_ATTR_WIPHY, wiphy);
    nla_put_string(message.get(), NL80211_ATTR_WIPHY_NAME, ("phy" + std::to_string(wiphy)).c_str());
    // An empty list leaves the nest out altogether, like the parts of a split dump that carry
    // other data.
    if (types.size() != 0) {
        nlattr* nest = nla_nest_start(message.get(), NL80211_ATTR_SUPPORTED_IFTYPES);
        // Each interface type is a flag whose attribute type is the type's own number, so the nest
        // is a set of numbers without payload.
        for (const int type : types) nla_put_flag(message.get(), type);
        // Closing the nest writes its final length into the header made by nla_nest_start; without
        // this the flags would not count as its contents.
        nla_nest_end(message.get(), nest);
    }
    return message;
}

TEST(Nl80211MonitorMessages, InterfaceTypesComeFromTheSplitDumpMessageThatCarriesThem) {
    // One set is passed to all calls and gathers the result across the dump.
    std::set<int> types;
    Message first = wiphyMessage(1, {});
    Message second =
        wiphyMessage(1, {NL80211_IFTYPE_STATION, NL80211_IFTYPE_MONITOR, NL80211_IFTYPE_P2P_DEVICE});
    Message other = wiphyMessage(4, {NL80211_IFTYPE_AP});
    Message bands = wiphyMessage(1, {});
    // Wiphy 1 is asked for, so the AP type of wiphy 4 must not appear. The last message belongs to
    // wiphy 1 but has no list, and it must not clear what the second one added.
    for (nl_msg* message : {first.get(), second.get(), other.get(), bands.get()})
        addSupportedInterfaceTypes(message, 1, types);
    EXPECT_EQ(types,
              (std::set<int>{NL80211_IFTYPE_STATION, NL80211_IFTYPE_MONITOR, NL80211_IFTYPE_P2P_DEVICE}));
    EXPECT_STREQ(interfaceTypeName(NL80211_IFTYPE_P2P_DEVICE), "p2p-device");
}

}  // namespace
}  // namespace pallex
