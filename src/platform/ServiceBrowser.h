// DNS service discovery of one service type in one domain: reports each service once it is resolved (host,
// addresses, TXT record) and each service that goes away. Threads: create, start, stop and destroy on the
// main thread; the handlers are called on the main thread.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

namespace pallex {

// A service found and resolved.
struct ResolvedService {
    QString name;                   // the service instance name
    QString hostName;               // e.g. "wlanpi.local.", empty when it has none
    QList<QHostAddress> addresses;  // in the order the resolver gave them
    QMap<QString, QByteArray> txt;  // the TXT record's entries; empty when there is none
};

class ServiceBrowser {
public:
    struct Handlers {
        std::function<void(const ResolvedService&)> resolved;
        std::function<void(const QString& name)> removed;
    };

    virtual ~ServiceBrowser() = default;

    // Browses type (e.g. "_ssh._tcp.") in domain (e.g. "local."), stopping any earlier browse of this
    // browser. Each service found is resolved within resolveTimeoutSeconds or forgotten; the browser holds
    // the services while they resolve and lets go of them once they are reported.
    virtual void startBrowsing(const QString& type, const QString& domain, double resolveTimeoutSeconds,
                               Handlers handlers) = 0;
    // Stops browsing and resolving; no handler is called afterwards. Harmless when not browsing.
    virtual void stop() = 0;
};

// This platform's browser.
std::unique_ptr<ServiceBrowser> makeServiceBrowser();

}  // namespace pallex
