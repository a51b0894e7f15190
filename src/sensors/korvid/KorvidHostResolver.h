// Turns a sensor's host name into addresses to connect to: ".local" names through Avahi (mDNS), since the
// system resolver may not know them, anything else through getaddrinfo. Runs on a client's thread
// ("korvid-<name>"); each call blocks for at most its timeout.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <QString>
#include <chrono>
#include <vector>

#include "platform/Result.h"

namespace pallex {

class KorvidHostResolver {
public:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
        QString text;  // numeric form, for messages
    };

    // Addresses of hostname with port filled in, in the order to try; an error when none was found.
    static Result<std::vector<Address>> resolve(const QString& hostname, int port, std::chrono::milliseconds timeout);

private:
    static Result<std::vector<Address>> resolveWithSystem(const QString& hostname, int port);
    static Result<std::vector<Address>> resolveWithAvahi(const QString& hostname, int port,
                                                         std::chrono::milliseconds timeout);
};

}  // namespace pallex
