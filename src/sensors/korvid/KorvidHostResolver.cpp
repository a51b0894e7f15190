// Sensor name resolution: getaddrinfo, or Avahi's host-name resolver for ".local" names. Client threads.
#include "sensors/korvid/KorvidHostResolver.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pallex {
namespace {

// Turns a host name and port into socket addresses ready to connect to. resolve() picks the route
// by the name's ending: names under ".local" go to Avahi first and to getaddrinfo if that fails,
// and other names go straight to getaddrinfo. Both routes return a non-empty list or an error, and
// fill in each address's storage, its length and a numeric text made by numericText(). The Avahi
// route runs its own poll loop on the calling thread. onResolved() reports back to that loop
// through an AvahiLookup on the stack, so the resolver has to be freed before that struct goes
// away.
QString numericText(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    // NI_NUMERICHOST forbids a reverse lookup, so this only formats the bytes already there. A
    // failure gives an empty string, which does not stop the address from being used.
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return QString::fromLatin1(host);
}

// Shared between the waiting loop and onResolved(). done ends the wait whatever the outcome, while
// address and interface mean something only when found is set.
struct AvahiLookup {
    AvahiSimplePoll* poll = nullptr;
    bool done = false;
    bool found = false;
    AvahiAddress address{};
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
};

// Runs inside avahi_simple_poll_iterate(), on the thread that is waiting, so the lookup needs no
// lock. A failure event sets done but leaves found false, which the caller turns into an error.
void onResolved(AvahiHostNameResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event, const char*,
                const AvahiAddress* address, AvahiLookupResultFlags, void* userdata) {
    auto* lookup = static_cast<AvahiLookup*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        lookup->found = true;
        // The address is copied because Avahi's pointer is not ours to keep after the callback
        // returns.
        lookup->address = *address;
        lookup->interface = interface;
    }
    lookup->done = true;
    avahi_simple_poll_quit(lookup->poll);
}

}  // namespace

Result<std::vector<KorvidHostResolver::Address>> KorvidHostResolver::resolve(const QString& hostname, int port,
                                                                           std::chrono::milliseconds timeout) {
    if (hostname.trimmed().isEmpty()) return Error{EINVAL, "The sensor has no host name."};
    // The optional final dot marks a fully qualified name. "roof.local", "Roof.LOCAL" and
    // "roof.local." all go to Avahi, while "roof.localdomain" does not.
    if (hostname.endsWith(QStringLiteral(".local"), Qt::CaseInsensitive) ||
        hostname.endsWith(QStringLiteral(".local."), Qt::CaseInsensitive)) {
        Result<std::vector<Address>> viaAvahi = resolveWithAvahi(hostname, port, timeout);
        if (viaAvahi) return viaAvahi;
        // Without a running Avahi daemon the system resolver may still know the name (nss-mdns).
        Result<std::vector<Address>> viaSystem = resolveWithSystem(hostname, port);
        if (viaSystem) return viaSystem;
        // When both routes fail, the Avahi error is the one reported, and the system resolver's is
        // dropped.
        return Error{viaAvahi.error().code, viaAvahi.error().message};
    }
    return resolveWithSystem(hostname, port);
}

Result<std::vector<KorvidHostResolver::Address>> KorvidHostResolver::resolveWithSystem(const QString& hostname,
                                                                                     int port) {
    // AF_UNSPEC asks for IPv4 and IPv6 alike. SOCK_STREAM keeps getaddrinfo from listing the same
    // address once per socket type, and AI_ADDRCONFIG leaves out families for which this machine
    // has no address configured.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    // Passing the port as the service string makes getaddrinfo write it into every address, in
    // network byte order.
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(hostname.toUtf8().constData(), service.c_str(), &hints, &list);
    if (status != 0) {
        return Error{status, QStringLiteral("Could not resolve the host name %1: %2")
                                 .arg(hostname, QString::fromUtf8(gai_strerror(status)))
                                 .toStdString()};
    }
    // Frees the whole list on each way out below. The entries are copied into Address values, so
    // the result does not point into it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
    std::vector<Address> addresses;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        // An address that would not fit the storage is skipped, since copying it would write past
        // the end. If that leaves nothing, the empty check after the loop reports an error.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.text = numericText(entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(address);
    }
    if (addresses.empty()) {
        return Error{EAI_NONAME, QStringLiteral("The host name %1 has no address.").arg(hostname).toStdString()};
    }
    return addresses;
}

Result<std::vector<KorvidHostResolver::Address>> KorvidHostResolver::resolveWithAvahi(const QString& hostname,
                                                                                    int port,
                                                                                    std::chrono::milliseconds timeout) {
    // The poll object is declared before the client so that it is destroyed after it: the client
    // works through this poll's API until it is freed.
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                            &avahi_simple_poll_free);
    if (!poll) return Error{ENOMEM, "Cannot start an mDNS lookup."};
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL is not used: without a daemon the lookup fails at once instead of waiting for one.
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &error),
        &avahi_client_free);
    if (!client) {
        return Error{EHOSTUNREACH, QStringLiteral("Could not resolve the host name %1: mDNS (Avahi) is not available: %2")
                                       .arg(hostname, QString::fromUtf8(avahi_strerror(error)))
                                       .toStdString()};
    }
    AvahiLookup lookup;
    lookup.poll = poll.get();
    // With the protocol left open, the answer may be IPv4 or IPv6. The first one found ends the
    // lookup, so this route returns exactly one address.
    AvahiHostNameResolver* resolver =
        avahi_host_name_resolver_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, hostname.toUtf8().constData(),
                                     AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &onResolved, &lookup);
    if (!resolver) {
        return Error{EHOSTUNREACH, QStringLiteral("Could not resolve the host name %1: %2")
                                       .arg(hostname, QString::fromUtf8(avahi_strerror(avahi_client_errno(client.get()))))
                                       .toStdString()};
    }
    // A fixed deadline on the steady clock keeps the total wait from growing with each wakeup, and
    // changes of the wall clock do not affect it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!lookup.done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Waits in slices of at most 100 ms. With a timeout of 250 ms and no events, the slices
        // are about 100, 100 and 50 ms, after which the time left reaches 0 and the loop ends.
        if (avahi_simple_poll_iterate(poll.get(), int(std::min<long long>(left.count(), 100))) != 0) break;
    }
    // Freed before any return below, because the resolver holds a pointer to the local lookup.
    avahi_host_name_resolver_free(resolver);
    if (!lookup.found) {
        return Error{EAI_NONAME, QStringLiteral("Could not resolve the host name %1 (mDNS).").arg(hostname).toStdString()};
    }
    Address address;
    // Avahi delivers only the address, so the socket structure is built by hand here, including
    // the port that getaddrinfo fills in on the other route.
    if (lookup.address.proto == AVAHI_PROTO_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        // Avahi's IPv4 value is already in network byte order and is copied as it is. The port is
        // in host order and needs htons: 22 becomes the bytes 0x00 0x16.
        v4->sin_addr.s_addr = lookup.address.data.ipv4.address;
        address.length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        std::memcpy(&v6->sin6_addr, lookup.address.data.ipv6.address, sizeof v6->sin6_addr);
        // A link-local address is only reachable through the interface it was found on.
        if (lookup.interface > 0) v6->sin6_scope_id = uint32_t(lookup.interface);
        address.length = sizeof(sockaddr_in6);
    }
    address.text = numericText(reinterpret_cast<sockaddr*>(&address.storage), address.length);
    return std::vector<Address>{address};
}

}  // namespace pallex
