// Reading netlink attributes the kernel sent, checking each length before trusting it (libnl's nla_get_*
// would read past a short attribute). Pure: any thread.
#pragma once

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace pallex::nl80211 {

template <typename T>
std::optional<T> attributeValue(const nlattr* attribute) {
    if (attribute == nullptr || nla_len(attribute) < static_cast<int>(sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, nla_data(attribute), sizeof(T));
    return value;
}

inline std::string attributeBytes(const nlattr* attribute) {
    if (attribute == nullptr) return {};
    return std::string(static_cast<const char*>(nla_data(attribute)), static_cast<std::size_t>(nla_len(attribute)));
}

// Splits the attributes nested in `nest` (or, with a null nest, of a generic netlink message's payload) into
// table[0 … maxType]; later duplicates win, as in the kernel.
inline void parseNested(nlattr** table, int maxType, const nlattr* nest) {
    nla_parse(table, maxType, static_cast<nlattr*>(nla_data(nest)), nla_len(nest), nullptr);
}

inline genlmsghdr* genericHeader(nl_msg* message) {
    return static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(message)));
}

inline void parseMessage(nlattr** table, int maxType, nl_msg* message) {
    genlmsghdr* header = genericHeader(message);
    nla_parse(table, maxType, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
}

// Calls fn for each attribute nested in `nest`.
template <typename Fn>
void forEachNested(const nlattr* nest, Fn&& fn) {
    if (nest == nullptr) return;
    int remaining = nla_len(nest);
    for (nlattr* attribute = static_cast<nlattr*>(nla_data(nest)); nla_ok(attribute, remaining);
         attribute = nla_next(attribute, &remaining)) {
        fn(attribute);
    }
}

}  // namespace pallex::nl80211
