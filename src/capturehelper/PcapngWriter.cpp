// The helper's pcapng output. Main thread.
#include "capturehelper/PcapngWriter.h"
#include "capture/PcapngFormat.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pallex::capturehelper {
namespace {


// Host byte order throughout: the section header's magic number tells readers which one it is.
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
    // Appended by insert, not resize then memcpy: GCC 12 at -O3 takes the latter for an overflow.
    std::uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void putPadded(std::vector<std::uint8_t>& out, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
    out.resize(out.size() + (4 - length % 4) % 4, 0);
}

void putOption(std::vector<std::uint8_t>& out, std::uint16_t code, const void* data, std::size_t length) {
    put<std::uint16_t>(out, code);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(length));
    putPadded(out, data, length);
}

// Starts a block; endBlock fills in its length at both ends.
std::size_t beginBlock(std::vector<std::uint8_t>& out, std::uint32_t type) {
    const std::size_t start = out.size();
    put(out, type);
    put<std::uint32_t>(out, 0);
    return start;
}

void endBlock(std::vector<std::uint8_t>& out, std::size_t start) {
    const auto length = static_cast<std::uint32_t>(out.size() - start + 4);
    put(out, length);
    std::memcpy(out.data() + start + 4, &length, sizeof length);
}

Result<void> writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            const int code = errno;
            return Error{code, std::string("Writing the capture to standard output failed: ") +
                                   std::strerror(code) + "."};
        }
        done += static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

PcapngWriter::PcapngWriter(int fd, std::string interfaceName, std::uint16_t linkType, std::uint32_t snaplen)
    : fd_(fd), interfaceName_(std::move(interfaceName)), linkType_(linkType), snaplen_(snaplen) {
    buffer_.reserve(1 << 20);
}

Result<void> PcapngWriter::writeHeader() {
    std::vector<std::uint8_t> out;
    std::size_t block = beginBlock(out, pcapng::kSectionHeaderBlock);
    put<std::uint32_t>(out, pcapng::kByteOrderMagic);
    put<std::uint16_t>(out, 1);
    put<std::uint16_t>(out, 0);
    put<std::int64_t>(out, -1);  // section length not known: a stream
    endBlock(out, block);

    block = beginBlock(out, pcapng::kInterfaceDescriptionBlock);
    put<std::uint16_t>(out, linkType_);
    put<std::uint16_t>(out, 0);
    put<std::uint32_t>(out, snaplen_);
    putOption(out, pcapng::kOptionIfName, interfaceName_.data(), interfaceName_.size());
    const std::uint8_t nanoseconds = 9;
    putOption(out, pcapng::kOptionIfTsresol, &nanoseconds, 1);
    put<std::uint16_t>(out, pcapng::kOptionEnd);
    put<std::uint16_t>(out, 0);
    endBlock(out, block);
    return writeAll(fd_, out);
}

void PcapngWriter::addPacket(std::uint64_t timestampNs, const std::uint8_t* data,
                             std::uint32_t capturedLength, std::uint32_t originalLength) {
    const std::size_t block = beginBlock(buffer_, pcapng::kEnhancedPacketBlock);
    put<std::uint32_t>(buffer_, 0);  // the one interface
    put<std::uint32_t>(buffer_, static_cast<std::uint32_t>(timestampNs >> 32));
    put<std::uint32_t>(buffer_, static_cast<std::uint32_t>(timestampNs & 0xFFFFFFFFu));
    put<std::uint32_t>(buffer_, capturedLength);
    put<std::uint32_t>(buffer_, originalLength);
    putPadded(buffer_, data, capturedLength);
    endBlock(buffer_, block);
    ++packetsAdded_;
}

Result<void> PcapngWriter::flush() {
    if (buffer_.empty()) return {};
    Result<void> written = writeAll(fd_, buffer_);
    buffer_.clear();
    if (written) packetsWritten_ = packetsAdded_;
    return written;
}

}  // namespace pallex::capturehelper
