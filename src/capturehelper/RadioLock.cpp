// Abstract unix socket lock. Main thread.
#include "capturehelper/RadioLock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace pallex::capturehelper {

// Binds a stream socket to a name made from the key and moves the open descriptor into the
// returned RadioLock, so the lock lasts as long as that object or whatever it is moved into.
// Nothing listens or connects: the kernel's refusal to bind one name twice is the whole mechanism.
Result<RadioLock> RadioLock::acquire(const std::string& key) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        const int code = errno;
        return Error{code, std::string("Could not open the radio lock socket: ") + std::strerror(code) + "."};
    }
    const std::string name = "pallex-capture/" + key;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A leading NUL puts the name in the abstract namespace.
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
    // The length ends at the name's last byte, because in the abstract namespace every byte inside
    // the length belongs to the name, padding zeros included.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        const int code = errno;
        return Error{code,
                     std::string("Could not take the radio lock ") + name + ": " + std::strerror(code) + "."};
    }
    return RadioLock(std::move(socket));
}

}  // namespace pallex::capturehelper
