// SIOCGIFFLAGS on a throwaway datagram socket. Any thread.
#include "wifi/LinkState.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/UniqueFd.h"

namespace pallex {

// Asks the kernel for the named interface's flags and reports the IFF_UP bit; whatever prevents
// reading them gives no value, which callers must not take for "down".
std::optional<bool> isLinkUp(const QString& interfaceName) {
    const QByteArray name = interfaceName.toUtf8();
    if (name.isEmpty() || name.size() >= IFNAMSIZ) return std::nullopt;
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::nullopt;
    // Zeroed so that the name, at most IFNAMSIZ − 1 bytes, stays terminated after the copy.
    ifreq request{};
    std::memcpy(request.ifr_name, name.constData(), static_cast<std::size_t>(name.size()));
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) < 0) return std::nullopt;
    return (request.ifr_flags & IFF_UP) != 0;
}

}  // namespace pallex
