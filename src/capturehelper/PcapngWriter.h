// A pcapng stream on a descriptor: section header, one radiotap interface with nanosecond timestamps, then
// one enhanced packet block per frame. Frames collect in memory and go out together at flush(). Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace pallex::capturehelper {

class PcapngWriter {
public:
    PcapngWriter(int fd, std::string interfaceName, std::uint16_t linkType, std::uint32_t snaplen);

    // The section header and interface description; false with errno on a write error.
    Result<void> writeHeader();
    // timestampNs: nanoseconds since the epoch.
    void addPacket(std::uint64_t timestampNs, const std::uint8_t* data, std::uint32_t capturedLength,
                   std::uint32_t originalLength);
    // Writes what was added; an error (EPIPE when the reader went away) leaves the rest unwritten.
    Result<void> flush();

    std::uint64_t packetsWritten() const { return packetsWritten_; }

private:
    const int fd_;
    const std::string interfaceName_;
    const std::uint16_t linkType_;
    const std::uint32_t snaplen_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t packetsAdded_ = 0;
    std::uint64_t packetsWritten_ = 0;
};

}  // namespace pallex::capturehelper
