// Reads a classic pcap file written in this machine's byte order, in large reads straight into one buffer
// from which each frame is handed out without another copy. Replaying a file is bound by this loop, and
// libpcap's stdio path costs two fread() calls and a copy per frame. Files in the other byte order (whose
// link-layer headers libpcap also rewrites for some link types) and old versions are left to libpcap: open()
// says so. Thread-bound: one thread at a time, normally the replay source's reader thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/PallexPacket.h"
#include "platform/Result.h"

namespace pallex {

class PcapFileReader {
public:
    struct Packet {
        PacketHeader header;                 // nanosecond files are given in microseconds, as libpcap does
        std::span<const std::uint8_t> data;  // header.capturedLength bytes, valid until the next call
    };

    // Borrows fd, positioned at the start of the file; the caller keeps it open while the reader is used.
    explicit PcapFileReader(int fd);
    // The same for a stream whose first bytes were already read (to tell the format): they are read first.
    PcapFileReader(int fd, std::span<const std::uint8_t> alreadyRead);
    // Reads through read, as read(2) does (bytes read, 0 at the end, -1 with errno), after alreadyRead: for a
    // stream that must be left at once when its capture stops.
    using ReadFunction = std::function<ssize_t(std::uint8_t* buffer, std::size_t size)>;
    PcapFileReader(ReadFunction read, std::span<const std::uint8_t> alreadyRead);
    PcapFileReader(const PcapFileReader&) = delete;
    PcapFileReader& operator=(const PcapFileReader&) = delete;

    // Reads the file header: true when this reader handles the file, false when it is a classic file for
    // libpcap (other byte order, not version 2) or not a classic file at all; an error when it cannot be
    // read.
    Result<bool> open();

    // The next frame; nullopt at the end of the file after a whole record. As libpcap does, a frame longer
    // than the file's snapshot length is cut to it, and one longer than any frame of its link type can be is
    // an error (EBADMSG), as is a record cut short or a failing read (its errno); once one occurred every
    // call returns it again.
    Result<std::optional<Packet>> nextPacket();

private:
    // Makes at least count bytes available from position_; false when the file ends first.
    Result<bool> fill(std::size_t count);

    ReadFunction read_;
    bool nanoseconds_ = false;
    std::uint32_t maxCapturedLength_ = 0;  // the largest frame of the file's link type
    std::uint32_t snapLength_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t position_ = 0;  // first unread byte in buffer_
    std::size_t end_ = 0;       // bytes held in buffer_
    std::optional<Error> error_;
};

}  // namespace pallex
