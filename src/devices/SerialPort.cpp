// The termios serial port. Runs on whichever thread owns the port (see SerialPort.h).
#include "devices/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

namespace pallex {
namespace {

// Opens a serial device in raw, non-blocking mode and moves bytes through it. open prepares a
// local descriptor and stores it in fd_ only when every setting has been accepted; write and
// readAvailable fail with EBADF until then. write waits for room up to a deadline, while
// readAvailable returns at once with what is there. A baud rate missing from this table is run at
// 115200.
speed_t speedFor(int baudRate) {
    switch (baudRate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B115200;
    }
}

}  // namespace

SerialPort::SerialPort(QString path, int baudRate) : path_(std::move(path)), baudRate_(baudRate) {}

// The caller passes errno by value in its return statement, so cleanup of its locals afterwards
// cannot change the code or the text.
Error SerialPort::failure(int code, const char* step) const {
    return Error{code, QStringLiteral("Cannot %1 the serial port %2: %3")
                           .arg(QString::fromLatin1(step), path_, QString::fromLocal8Bit(std::strerror(code)))
                           .toStdString()};
}

Result<void> SerialPort::open() {
    if (fd_.valid()) return {};
    // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
    // at once; O_NOCTTY keeps the port from becoming the controlling terminal.
    UniqueFd fd(::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return failure(errno, "open");
    // An advisory lock, as other serial tools take it: the port is ours alone while it is open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failure(errno, "lock");
    termios settings{};
    if (::tcgetattr(fd.get(), &settings) != 0) return failure(errno, "read the settings of");
    ::cfmakeraw(&settings);
    // CSIZE is a mask over the character-size bits, so it is cleared before CS8 is set. The result
    // is eight data bits, no parity, one stop bit and no hardware flow control.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control on, the payload bytes 0x11 and 0x13 would be taken as start and
    // stop signals.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = speedFor(baudRate_);
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
        ::tcsetattr(fd.get(), TCSANOW, &settings) != 0) {
        return failure(errno, "configure");
    }
    // Whatever the stick sent before we listened belongs to nobody.
    ::tcflush(fd.get(), TCIFLUSH);
    fd_ = std::move(fd);
    return {};
}

Result<void> SerialPort::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    if (!fd_.valid()) return failure(EBADF, "write to");
    // One deadline covers the whole write, so partial progress does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failure(errno, "write to");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked only after a write found no room, so even a zero timeout sends what the driver
        // accepts at once. Less than a millisecond left rounds down to zero and counts as expired.
        if (left.count() <= 0) return failure(ETIMEDOUT, "write to");
        pollfd out{fd_.get(), POLLOUT, 0};
        // Whether poll saw room, timed out or was interrupted, the loop tries the write again and
        // lets the deadline decide.
        if (::poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return failure(errno, "write to");
        }
    }
    return {};
}

Result<std::size_t> SerialPort::readAvailable(std::span<std::uint8_t> buffer) {
    if (!fd_.valid()) return failure(EBADF, "read from");
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        // Zero means that nothing is waiting, the same answer as for EAGAIN below.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return failure(errno, "read from");
    }
}

}  // namespace pallex
