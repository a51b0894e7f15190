// Classic pcap files in this machine's byte order. Reader thread only.
#include "capture/PcapFileReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pallex {
namespace {

// Serves pcap records out of one growing buffer. A constructor seeds it with bytes that were
// already read; open() must then return true before nextPacket() is used, because it sets the time
// unit and both length limits. nextPacket() asks fill() first for a record header and then for the
// whole record. position_ and end_ bound the unread bytes, and fill() may move them or reallocate
// the buffer, which is why a packet's data lasts only until the next call.
constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;
constexpr std::size_t kFileHeaderLength = 24;
constexpr std::size_t kRecordHeaderLength = 16;
constexpr std::size_t kReadSize = 256 * 1024;

// The largest frame a link type can carry, as libpcap bounds it: a few types hold whole messages.
std::uint32_t maxCapturedLengthFor(std::uint32_t linkType) {
    switch (linkType) {
        case 231:
            return 128 * 1024 * 1024;  // D-Bus
        case 279:
            return 8 * 1024 * 1024;  // EBHSCR
        case 249:
            return 1024 * 1024;  // USBPcap
        default:
            return 262144;
    }
}

// Copies instead of casting the pointer, since a record can start at an odd address after a frame
// of odd length. No byte swap is needed: open() accepts only a magic that already reads correctly
// in this machine's order.
std::uint32_t u32(const std::uint8_t* p) {
    std::uint32_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

PcapFileReader::PcapFileReader(int fd) : PcapFileReader(fd, {}) {}

PcapFileReader::PcapFileReader(int fd, std::span<const std::uint8_t> alreadyRead)
    : PcapFileReader([fd](std::uint8_t* buffer, std::size_t size) { return ::read(fd, buffer, size); },
                     alreadyRead) {}

PcapFileReader::PcapFileReader(ReadFunction read, std::span<const std::uint8_t> alreadyRead)
    : read_(std::move(read)), buffer_(std::max(kReadSize, alreadyRead.size())), end_(alreadyRead.size()) {
    std::copy(alreadyRead.begin(), alreadyRead.end(), buffer_.begin());
}

Result<bool> PcapFileReader::fill(std::size_t count) {
    // Must stay ahead of the move below: records already in the buffer are then served without
    // shifting anything.
    if (end_ - position_ >= count) return true;
    // Keep the unread tail at the front, then read whole chunks behind it.
    std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
    end_ -= position_;
    position_ = 0;
    // count is measured from the front, so this must follow the move. For a count of 300016 the
    // buffer becomes 562160 bytes. Having room for count also keeps the size passed to read_ above
    // zero; a zero-sized read would look like the end of the file.
    if (buffer_.size() < count) buffer_.resize(count + kReadSize);
    while (end_ < count) {
        const ssize_t got = read_(buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error{errno, std::strerror(errno)};
        }
        // The bytes gathered so far stay between position_ and end_, where nextPacket() counts
        // them to tell a clean end from a cut record.
        if (got == 0) return false;
        end_ += static_cast<std::size_t>(got);
    }
    return true;
}

Result<bool> PcapFileReader::open() {
    Result<bool> filled = fill(kFileHeaderLength);
    if (!filled) return filled.error();
    if (!*filled) return false;
    const std::uint8_t* header = buffer_.data() + position_;
    const std::uint32_t magic = u32(header);
    std::uint16_t major = 0;
    std::memcpy(&major, header + 4, sizeof major);
    if ((magic != kMicrosecondMagic && magic != kNanosecondMagic) || major != 2) return false;
    nanoseconds_ = magic == kNanosecondMagic;
    // The low 26 bits name the link type; the ones above describe a frame check sequence.
    maxCapturedLength_ = maxCapturedLengthFor(u32(header + 20) & 0x03FFFFFF);
    snapLength_ = u32(header + 16);
    if (snapLength_ == 0 || snapLength_ > maxCapturedLength_) snapLength_ = maxCapturedLength_;
    position_ += kFileHeaderLength;
    return true;
}

Result<std::optional<PcapFileReader::Packet>> PcapFileReader::nextPacket() {
    if (error_) return *error_;
    auto fail = [this](Error error) -> Result<std::optional<Packet>> {
        error_ = error;
        return error;
    };
    Result<bool> filled = fill(kRecordHeaderLength);
    if (!filled) return fail(filled.error());
    if (!*filled) {
        if (end_ == position_) return std::optional<Packet>();
        return fail(Error{EBADMSG, "the last record header is cut short (" +
                                       std::to_string(end_ - position_) + " of 16 bytes)"});
    }
    const std::uint8_t* record = buffer_.data() + position_;
    Packet packet;
    packet.header.seconds = u32(record);
    const std::uint32_t fraction = u32(record + 4);
    packet.header.microseconds = static_cast<std::int32_t>(nanoseconds_ ? fraction / 1000 : fraction);
    packet.header.capturedLength = u32(record + 8);
    packet.header.originalLength = u32(record + 12);
    const std::uint32_t length = packet.header.capturedLength;
    // Checked before the next fill(), which would otherwise grow the buffer to whatever length the
    // record claims.
    if (length > maxCapturedLength_) {
        return fail(Error{EBADMSG, "invalid packet capture length " + std::to_string(length) +
                                       ", bigger than the maximum of " + std::to_string(maxCapturedLength_)});
    }
    // This call may move the buffer and leave record dangling, so the header fields were copied
    // out first and the data pointer below is computed afresh.
    filled = fill(kRecordHeaderLength + length);
    if (!filled) return fail(filled.error());
    if (!*filled) {
        return fail(Error{EBADMSG, "the last record is cut short (" +
                                       std::to_string(end_ - position_ - kRecordHeaderLength) + " of " +
                                       std::to_string(length) + " bytes)"});
    }
    // A frame longer than the snapshot length is handed out cut to it, so no reader meets a larger one.
    packet.header.capturedLength = std::min(length, snapLength_);
    packet.data = std::span<const std::uint8_t>(buffer_.data() + position_ + kRecordHeaderLength,
                                                packet.header.capturedLength);
    // Advances by the stored length, not the cut one: with a snapshot length of 65535 and a
    // 70000-byte frame, 65535 bytes are handed out but 70016 are skipped, which lands on the next
    // record header.
    position_ += kRecordHeaderLength + length;
    return std::optional<Packet>(packet);
}

}  // namespace pallex
