// A serial port driven through termios: raw, 115200 8N1 (or another speed), no flow control, opened without
// becoming the controlling terminal, non-blocking, and held exclusively with flock so a second opener of the
// same port gets EAGAIN. Thread-compatible: one owner opens and closes it; once open, one thread may read while
// another writes (the descriptor is stable until close).
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

class SerialPort {
public:
    explicit SerialPort(QString path, int baudRate = 115200);
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens, locks and configures the port. The error's code is the errno of the step that failed (EAGAIN:
    // someone else holds the port), its message names the port and the step.
    Result<void> open();
    bool isOpen() const { return fd_.valid(); }
    void close() { fd_.reset(); }

    // Writes all of bytes, waiting at most timeout for the line to take them.
    Result<void> write(std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // The descriptor to poll for reading; the port keeps owning it.
    int fileDescriptor() const { return fd_.get(); }
    // Reads what is there without waiting: the byte count, 0 when nothing is waiting, or the error (EIO once
    // the port has gone).
    Result<std::size_t> readAvailable(std::span<std::uint8_t> buffer);

    const QString& path() const { return path_; }

private:
    Error failure(int code, const char* step) const;

    const QString path_;
    const int baudRate_;
    UniqueFd fd_;
};

}  // namespace pallex
