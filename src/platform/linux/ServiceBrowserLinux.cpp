// The Linux service browser, on the Avahi daemon through its client library. startBrowsing, stop and the
// destructor run on the main thread; Avahi's callbacks run on the browse's own poll thread ("avahi-browse"),
// which posts each finished service to the main thread.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NamedThread.h"
#include "platform/ServiceBrowser.h"

namespace pallex {
namespace {

// Set while the daemon is known to be away: every browser and every search would say so again, so the first
// one says it for the process until a daemon answers. Any thread.
std::atomic<bool> daemonAbsenceLogged{false};

void logDaemonAbsent(const char* reason) {
    if (daemonAbsenceLogged.exchange(true)) return;
    logLine(QStringLiteral(
                "Service discovery: the Avahi daemon is not available (%1); sensors are found once it runs")
                .arg(QString::fromUtf8(reason))
                .toStdString());
}

// Everything of one browse (one type in one domain). Poll thread, except where it says main thread; the
// main thread touches the Avahi objects only while the poll thread is stopped or before it starts.
class AvahiBrowse {
public:
    AvahiBrowse(QByteArray type, QByteArray domain, double resolveTimeoutSeconds,
                std::weak_ptr<const ServiceBrowser::Handlers> handlers)
        : type_(std::move(type)),
          domain_(std::move(domain)),
          resolveTimeoutMicroseconds_(static_cast<AvahiUsec>(resolveTimeoutSeconds * 1e6)),
          handlers_(std::move(handlers)) {}

    ~AvahiBrowse() {
        // Main thread. Stopping joins the poll thread, so nothing below races a callback.
        if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
        for (auto& [name, service] : services_) forgetResolving(service);
        services_.clear();
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }

    AvahiBrowse(const AvahiBrowse&) = delete;
    AvahiBrowse& operator=(const AvahiBrowse&) = delete;

    // Main thread, once. False (with a log line) when Avahi's poll cannot be made.
    bool start() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            logLine("Service discovery: cannot create Avahi's poll loop");
            return false;
        }
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        // A zero timeout is the first thing the poll thread runs: it names the thread.
        timeval now{};
        api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &AvahiBrowse::onNameThread, this);
        connect();
        if (avahi_threaded_poll_start(poll_) < 0) {
            logLine("Service discovery: cannot start Avahi's poll thread");
            return false;
        }
        return true;
    }

private:
    struct Instance {
        AvahiServiceResolver* resolver = nullptr;  // until it has answered
        bool done = false;
    };
    // What a resolver's or a timeout's callback needs: the browse, and the service it is for.
    struct Context {
        AvahiBrowse* self;
        QString name;
    };
    struct Service {
        std::map<std::pair<AvahiIfIndex, AvahiProtocol>, Instance> instances;
        AvahiTimeout* timeout = nullptr;  // while resolving
        ResolvedService resolved;
        bool anyResolved = false;
        bool finished = false;  // reported, or given up on
        bool reported = false;
    };

    static void onNameThread(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<AvahiBrowse*>(userdata);
        setCurrentThreadName("avahi-browse");
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
        api->timeout_free(timeout);
    }

    // Poll thread (or main thread before the poll starts). NO_FAIL: without a daemon the client waits for one
    // instead of failing, and reports S_RUNNING when it appears.
    void connect() {
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiBrowse::onClient, this, &error);
        // Without a system bus even NO_FAIL gives up at once; the next search tries again.
        if (client_ == nullptr) logDaemonAbsent(avahi_strerror(error));
    }

    static void onClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        static_cast<AvahiBrowse*>(userdata)->clientChanged(client, state);
    }

    void clientChanged(AvahiClient* client, AvahiClientState state) {
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // Called from inside avahi_client_new too, before client_ is set: use the argument.
                daemonAbsenceLogged = false;
                if (browser_ == nullptr) browse(client);
                break;
            case AVAHI_CLIENT_CONNECTING:
                logDaemonAbsent("not running");
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away (restarted, stopped): everything it told us is void. A new client
                    // waits for the next daemon and browses again once it runs.
                    logLine("Service discovery: lost the Avahi daemon; waiting for it to return");
                    dropEverything();
                    avahi_client_free(client);
                    client_ = nullptr;
                    daemonAbsenceLogged = true;  // just said
                    connect();
                } else {
                    logLine(QStringLiteral("Service discovery: the Avahi client failed: %1")
                                .arg(QString::fromUtf8(avahi_strerror(avahi_client_errno(client))))
                                .toStdString());
                }
                break;
            case AVAHI_CLIENT_S_REGISTERING:
            case AVAHI_CLIENT_S_COLLISION:
                break;
        }
    }

    void browse(AvahiClient* client) {
        browser_ =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.constData(),
                                      domain_.constData(), AvahiLookupFlags(0), &AvahiBrowse::onBrowse, this);
        if (browser_ == nullptr) {
            logLine(QStringLiteral("Service discovery: cannot browse %1 in %2: %3")
                        .arg(QString::fromUtf8(type_), QString::fromUtf8(domain_),
                             QString::fromUtf8(avahi_strerror(avahi_client_errno(client))))
                        .toStdString());
        }
    }

    // Reports the removal of every reported service and forgets all: the browser and its resolvers go with
    // the client.
    void dropEverything() {
        for (auto& [name, service] : services_) {
            forgetResolving(service);
            if (service.reported) postRemoved(name);
        }
        services_.clear();
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char*, const char*,
                         AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowse*>(userdata);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self->instanceAdded(interface, protocol, QString::fromUtf8(name));
                break;
            case AVAHI_BROWSER_REMOVE:
                self->instanceRemoved(interface, protocol, QString::fromUtf8(name));
                break;
            case AVAHI_BROWSER_FAILURE:
                logLine(QStringLiteral("Service discovery: browsing %1 failed: %2")
                            .arg(QString::fromUtf8(self->type_),
                                 QString::fromUtf8(avahi_strerror(avahi_client_errno(self->client_))))
                            .toStdString());
                avahi_service_browser_free(self->browser_);
                self->browser_ = nullptr;
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    void instanceAdded(AvahiIfIndex interface, AvahiProtocol protocol, const QString& name) {
        auto [at, isNew] = services_.try_emplace(name);
        Service& service = at->second;
        const auto key = std::make_pair(interface, protocol);
        if (service.instances.count(key) != 0) return;
        Instance& instance = service.instances[key];
        // An instance seen after the service was reported only keeps it alive; it is not reported again.
        if (service.finished) {
            instance.done = true;
            return;
        }
        if (isNew) {
            service.resolved.name = name;
            const AvahiPoll* api = avahi_threaded_poll_get(poll_);
            timeval deadline{};
            avahi_elapse_time(&deadline, 0, 0);
            avahi_timeval_add(&deadline, resolveTimeoutMicroseconds_);
            auto context = std::make_unique<Context>(Context{this, name});
            service.timeout = api->timeout_new(api, &deadline, &AvahiBrowse::onResolveTimeout, context.get());
            if (service.timeout != nullptr) timeoutContexts_[service.timeout] = std::move(context);
        }
        auto context = std::make_unique<Context>(Context{this, name});
        instance.resolver = avahi_service_resolver_new(
            client_, interface, protocol, name.toUtf8().constData(), type_.constData(), domain_.constData(),
            AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiBrowse::onResolve, context.get());
        if (instance.resolver == nullptr) {
            instance.done = true;
            finishIfDone(service);
        } else {
            resolverContexts_[instance.resolver] = std::move(context);
        }
    }

    void instanceRemoved(AvahiIfIndex interface, AvahiProtocol protocol, const QString& name) {
        const auto at = services_.find(name);
        if (at == services_.end()) return;
        Service& service = at->second;
        const auto instance = service.instances.find(std::make_pair(interface, protocol));
        if (instance == service.instances.end()) return;
        freeResolver(instance->second);
        service.instances.erase(instance);
        if (service.instances.empty()) {
            forgetResolving(service);
            if (service.reported) postRemoved(name);
            services_.erase(at);
            return;
        }
        finishIfDone(service);
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char*, const char*, const char*,
                          const char* hostName, const AvahiAddress* address, uint16_t, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* userdata) {
        const auto* context = static_cast<const Context*>(userdata);
        // A copy: answering frees the resolver, and its context with it.
        const QString name = context->name;
        context->self->resolved(resolver, interface, protocol, event, name, hostName, address, txt);
    }

    void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                  AvahiResolverEvent event, const QString& name, const char* hostName,
                  const AvahiAddress* address, AvahiStringList* txt) {
        const auto at = services_.find(name);
        if (at == services_.end()) return;
        Service& service = at->second;
        const auto instance = service.instances.find(std::make_pair(interface, protocol));
        if (instance == service.instances.end() || instance->second.resolver != resolver) return;
        if (event == AVAHI_RESOLVER_FOUND) addResult(service, interface, hostName, address, txt);
        // One answer per instance is all a report needs; the resolver would go on following changes.
        freeResolver(instance->second);
        instance->second.done = true;
        finishIfDone(service);
    }

    static void addResult(Service& service, AvahiIfIndex interface, const char* hostName,
                          const AvahiAddress* address, AvahiStringList* txt) {
        ResolvedService& out = service.resolved;
        if (!service.anyResolved) {
            out.hostName = hostName != nullptr ? QString::fromUtf8(hostName) : QString();
            for (AvahiStringList* entry = txt; entry != nullptr; entry = avahi_string_list_get_next(entry)) {
                char* key = nullptr;
                char* value = nullptr;
                size_t size = 0;
                if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0) continue;
                out.txt.insert(QString::fromUtf8(key),
                               value != nullptr ? QByteArray(value, qsizetype(size)) : QByteArray());
                avahi_free(key);
                avahi_free(value);
            }
            service.anyResolved = true;
        }
        if (address == nullptr) return;
        QHostAddress host;
        if (address->proto == AVAHI_PROTO_INET) {
            host.setAddress(ntohl(address->data.ipv4.address));
        } else if (address->proto == AVAHI_PROTO_INET6) {
            host.setAddress(address->data.ipv6.address);
            // A link-local address is only reachable through the interface it was found on.
            char interfaceName[IF_NAMESIZE] = {};
            if (host.isLinkLocal() && if_indextoname(unsigned(interface), interfaceName) != nullptr)
                host.setScopeId(QString::fromUtf8(interfaceName));
        } else {
            return;
        }
        if (!out.addresses.contains(host)) out.addresses.append(host);
    }

    static void onResolveTimeout(AvahiTimeout*, void* userdata) {
        const auto* context = static_cast<const Context*>(userdata);
        const QString name = context->name;  // finishing frees the timeout and its context
        context->self->resolveTimedOut(name);
    }

    void resolveTimedOut(const QString& name) {
        const auto at = services_.find(name);
        if (at == services_.end()) return;
        // Whatever resolved in time is the service; a service nothing resolved for is given up on.
        finish(at->second);
    }

    void finishIfDone(Service& service) {
        if (service.finished) return;
        for (const auto& [key, instance] : service.instances) {
            if (!instance.done) return;
        }
        finish(service);
    }

    void finish(Service& service) {
        forgetResolving(service);
        service.finished = true;
        if (!service.anyResolved) return;
        service.reported = true;
        postResolved(service.resolved);
        service.resolved = ResolvedService{};
    }

    void freeResolver(Instance& instance) {
        if (instance.resolver == nullptr) return;
        avahi_service_resolver_free(instance.resolver);
        resolverContexts_.erase(instance.resolver);
        instance.resolver = nullptr;
    }

    // Frees the service's resolvers and its timeout; its instances stay known.
    void forgetResolving(Service& service) {
        for (auto& [key, instance] : service.instances) {
            freeResolver(instance);
            instance.done = true;
        }
        if (service.timeout != nullptr) {
            const AvahiPoll* api = avahi_threaded_poll_get(poll_);
            api->timeout_free(service.timeout);
            timeoutContexts_.erase(service.timeout);
            service.timeout = nullptr;
        }
    }

    void postResolved(const ResolvedService& service) {
        dispatchMain([handlers = handlers_, service] {
            if (const std::shared_ptr<const ServiceBrowser::Handlers> live = handlers.lock()) {
                if (live->resolved) live->resolved(service);
            }
        });
    }

    void postRemoved(const QString& name) {
        dispatchMain([handlers = handlers_, name] {
            if (const std::shared_ptr<const ServiceBrowser::Handlers> live = handlers.lock()) {
                if (live->removed) live->removed(name);
            }
        });
    }

    const QByteArray type_;
    const QByteArray domain_;
    const AvahiUsec resolveTimeoutMicroseconds_;
    // Locked on the main thread when a result arrives there: gone once the browse is stopped.
    const std::weak_ptr<const ServiceBrowser::Handlers> handlers_;

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<QString, Service> services_;
    std::map<AvahiServiceResolver*, std::unique_ptr<Context>> resolverContexts_;
    std::map<AvahiTimeout*, std::unique_ptr<Context>> timeoutContexts_;
};

class AvahiServiceBrowser final : public ServiceBrowser {
public:
    ~AvahiServiceBrowser() override { stop(); }

    void startBrowsing(const QString& type, const QString& domain, double resolveTimeoutSeconds,
                       Handlers handlers) override {
        stop();
        handlers_ = std::make_shared<const Handlers>(std::move(handlers));
        // Avahi names types and domains without the final dot DNS-SD allows.
        QString bareType = type;
        if (bareType.endsWith(QLatin1Char('.'))) bareType.chop(1);
        QString bareDomain = domain;
        if (bareDomain.endsWith(QLatin1Char('.'))) bareDomain.chop(1);
        browse_ = std::make_unique<AvahiBrowse>(bareType.toUtf8(), bareDomain.toUtf8(), resolveTimeoutSeconds,
                                                handlers_);
        if (!browse_->start()) browse_.reset();
    }

    void stop() override {
        // Results already posted find no handlers once these go.
        handlers_.reset();
        browse_.reset();
    }

private:
    std::shared_ptr<const Handlers> handlers_;
    std::unique_ptr<AvahiBrowse> browse_;
};

}  // namespace

std::unique_ptr<ServiceBrowser> makeServiceBrowser() {
    return std::make_unique<AvahiServiceBrowser>();
}

}  // namespace pallex
