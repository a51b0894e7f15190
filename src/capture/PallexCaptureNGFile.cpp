#include "capture/PallexCaptureNGFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/LinkType.h"
#include "platform/ApplicationInfo.h"
#include "platform/Log.h"

namespace pallex {
namespace {

constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptEndOfOpt = 0;
constexpr std::uint16_t kShbHardware = 2;
constexpr std::uint16_t kShbOs = 3;
constexpr std::uint16_t kShbUserAppl = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::size_t kEnhancedPacketOverhead = 32;  // 28 bytes before the data, 4 after
constexpr std::size_t kMaxNameLength = 255;           // longer names are cut in if_name only
// Blocks gathered before one write; several full-size blocks fit.
constexpr std::size_t kPendingCapacity = 256 * 1024;

constexpr std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Host byte order throughout, as the byte-order magic announces.
inline std::uint8_t* put32(std::uint8_t* p, std::uint32_t value) {
    std::memcpy(p, &value, 4);
    return p + 4;
}
inline std::uint8_t* put16(std::uint8_t* p, std::uint16_t value) {
    std::memcpy(p, &value, 2);
    return p + 2;
}
// A string option: its length counts the terminating zero, which is written; zeros pad it to 4 bytes.
std::size_t stringOptionLength(std::string_view value) { return 4 + padded(value.size() + 1); }
std::uint8_t* putStringOption(std::uint8_t* p, std::uint16_t code, std::string_view value) {
    p = put16(p, code);
    p = put16(p, static_cast<std::uint16_t>(value.size() + 1));
    const std::size_t total = padded(value.size() + 1);
    std::memcpy(p, value.data(), value.size());
    std::memset(p + value.size(), 0, total - value.size());
    return p + total;
}
std::uint8_t* putEndOfOptions(std::uint8_t* p) {
    p = put16(p, kOptEndOfOpt);
    return put16(p, 0);
}

struct SystemTexts {
    std::string hardware;
    std::string os;
    std::string userApplication;
};

const SystemTexts& systemTexts() {
    static const SystemTexts texts = [] {
        SystemTexts result;
        utsname name{};
        if (uname(&name) == 0) {
            result.hardware = name.machine;
            result.os = std::string(name.sysname) + " " + name.release;
        }
        result.userApplication = userApplicationText();
        return result;
    }();
    return texts;
}

}  // namespace

const std::string& PallexCaptureNGFile::hardwareText() { return systemTexts().hardware; }
const std::string& PallexCaptureNGFile::osText() { return systemTexts().os; }

PallexCaptureNGFile::PallexCaptureNGFile(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd)
    : PallexCaptureFile(std::move(path), dataLinkType),
      fd_(std::move(fd)),
      pending_(std::make_unique<std::uint8_t[]>(kPendingCapacity)) {
    open_ = true;
    writeSectionHeader();
}

PallexCaptureNGFile::~PallexCaptureNGFile() { PallexCaptureNGFile::close(); }

PallexCaptureFile::Ptr PallexCaptureNGFile::initWithPath(const std::string& path, std::int64_t dataLinkType) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        const int error = errno;
        logFormat("pcap_ng_dump_open() failed for file %s: %s: %s", path.c_str(), path.c_str(), std::strerror(error));
        return nullptr;
    }
    return Ptr(new PallexCaptureNGFile(path, dataLinkType, std::move(fd)));
}

PallexCaptureFile::Ptr PallexCaptureNGFile::initWithFileHandle(int fileHandle, std::int64_t dataLinkType) {
    UniqueFd fd(fileHandle);
    const int flags = fd.valid() ? ::fcntl(fd.get(), F_GETFL) : -1;
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        const int error = flags < 0 && fd.valid() ? errno : EBADF;
        logFormat("pcap_ng_dump_fopen() failed for file handle %d: %s", fileHandle, std::strerror(error));
        return nullptr;
    }
    return Ptr(new PallexCaptureNGFile(std::nullopt, dataLinkType, std::move(fd)));
}

void PallexCaptureNGFile::writeSectionHeader() {
    const SystemTexts& texts = systemTexts();
    const std::size_t total = 28 + stringOptionLength(texts.hardware) + stringOptionLength(texts.os) +
                              stringOptionLength(texts.userApplication) + 4;
    std::vector<std::uint8_t> block(total);
    std::uint8_t* p = block.data();
    p = put32(p, kSectionHeaderBlock);
    p = put32(p, static_cast<std::uint32_t>(total));
    p = put32(p, kByteOrderMagic);
    p = put16(p, 1);
    p = put16(p, 0);
    const std::int64_t unknownSectionLength = -1;
    std::memcpy(p, &unknownSectionLength, 8);
    p += 8;
    p = putStringOption(p, kShbHardware, texts.hardware);
    p = putStringOption(p, kShbOs, texts.os);
    p = putStringOption(p, kShbUserAppl, texts.userApplication);
    p = putEndOfOptions(p);
    put32(p, static_cast<std::uint32_t>(total));
    // Written at once, so that even a capture without packets is a valid file.
    writeAll(block.data(), block.size());
}

std::uint8_t* PallexCaptureNGFile::reserve(std::size_t length) {
    if (pendingLength_ + length > kPendingCapacity) flush();
    std::uint8_t* p = pending_.get() + pendingLength_;
    pendingLength_ += length;
    return p;
}

const PallexCaptureNGFile::Interface& PallexCaptureNGFile::interfaceFor(const char* ifname, std::int32_t dlt) {
    const std::string_view name = ifname != nullptr ? std::string_view(ifname) : std::string_view();
    if (lastInterface_ < interfaces_.size() && interfaces_[lastInterface_].name == name) {
        return interfaces_[lastInterface_];
    }
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        if (interfaces_[i].name == name) {
            lastInterface_ = i;
            return interfaces_[i];
        }
    }
    // First packet of this name: its description goes out just before it. A later packet under the same name
    // with another link type is still filed under this one.
    const auto id = static_cast<std::uint32_t>(interfaces_.size());
    interfaces_.push_back(Interface{std::string(name), dlt, id});
    lastInterface_ = interfaces_.size() - 1;

    const std::string_view written = name.substr(0, kMaxNameLength);
    const std::size_t total = 16 + stringOptionLength(written) + 4 + 4;
    std::uint8_t* p = reserve(total);
    p = put32(p, kInterfaceDescriptionBlock);
    p = put32(p, static_cast<std::uint32_t>(total));
    p = put16(p, linkTypeForDlt(dlt));
    p = put16(p, 0);
    p = put32(p, kSnapshotLength);
    p = putStringOption(p, kIfName, written);
    p = putEndOfOptions(p);
    put32(p, static_cast<std::uint32_t>(total));
    return interfaces_.back();
}

void PallexCaptureNGFile::dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, const char* ifname,
                                         std::int32_t dlt) {
    if (!open_ || writeError_) return;
    frames_ += 1;
    const Interface& interface = interfaceFor(ifname, dlt);

    std::uint32_t captured = data != nullptr ? header.capturedLength : 0;
    // A block that would not fit the block buffer is cut to the snapshot length rather than dropped; the
    // original length still tells how long the frame was.
    if (kEnhancedPacketOverhead + padded(captured) > kBlockBufferSize) captured = kSnapshotLength;
    const std::size_t total = kEnhancedPacketOverhead + padded(captured);
    const std::uint64_t microseconds = static_cast<std::uint64_t>(header.seconds) * 1000000u +
                                       static_cast<std::uint64_t>(static_cast<std::int64_t>(header.microseconds));

    std::uint8_t* p = reserve(total);
    p = put32(p, kEnhancedPacketBlock);
    p = put32(p, static_cast<std::uint32_t>(total));
    p = put32(p, interface.id);
    p = put32(p, static_cast<std::uint32_t>(microseconds >> 32));
    p = put32(p, static_cast<std::uint32_t>(microseconds));
    p = put32(p, captured);
    p = put32(p, header.originalLength);
    if (captured > 0) std::memcpy(p, data, captured);
    p += captured;
    const std::size_t padding = padded(captured) - captured;
    std::memset(p, 0, padding);
    p += padding;
    put32(p, static_cast<std::uint32_t>(total));
    size_ += total;
}

void PallexCaptureNGFile::flush() {
    if (pendingLength_ == 0) return;
    const std::size_t length = std::exchange(pendingLength_, 0);
    if (!writeError_) writeAll(pending_.get(), length);
}

bool PallexCaptureNGFile::writeAll(const std::uint8_t* bytes, std::size_t length) {
    if (writeError_ || !fd_.valid()) return false;
    while (length > 0) {
        const ssize_t n = ::write(fd_.get(), bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking pipe: wait until the reader makes room.
                pollfd waitFor{fd_.get(), POLLOUT, 0};
                ::poll(&waitFor, 1, -1);
                continue;
            }
            setWriteError(errno);
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void PallexCaptureNGFile::close() {
    if (!open_) return;
    flush();
    open_ = false;
    // For a pipe, closing is how the reader at the other end sees the end of the stream.
    if (fd_.valid() && ::close(fd_.release()) != 0 && errno != EINTR) setWriteError(errno);
    pending_.reset();
}

}  // namespace pallex
