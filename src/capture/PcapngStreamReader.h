// Reads a pcapng stream block by block as it arrives (a pipe from a capture helper, a file, or bytes in
// memory) and yields its packets. Thread-bound: one thread at a time, normally a capture source's own reader
// thread; nextPacket() blocks in read() until a whole block has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace pallex {

class PcapngStreamReader {
public:
    struct Packet {
        std::uint32_t interfaceIndex = 0;
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        std::uint32_t capturedLength = 0;
        std::uint32_t originalLength = 0;
        int linkType = 0;
        std::span<const std::uint8_t>
            data;  // capturedLength bytes, valid until the next call to nextPacket()
    };

    // Blocks larger than this are refused rather than allocated: no sane capture writes them.
    static constexpr std::uint32_t kMaxBlockLength = 16 * 1024 * 1024;

    // Borrows fd: the caller keeps it open while the reader is used and closes it afterwards.
    explicit PcapngStreamReader(int fd);
    // The same for a stream whose first bytes were already read (to tell the format): they are read first.
    PcapngStreamReader(int fd, std::span<const std::uint8_t> alreadyRead);
    // Borrows bytes (tests and fuzzing): they must outlive the reader.
    explicit PcapngStreamReader(std::span<const std::uint8_t> bytes);
    // A temporary buffer would be gone before the first read.
    explicit PcapngStreamReader(std::vector<std::uint8_t>&&) = delete;

    PcapngStreamReader(const PcapngStreamReader&) = delete;
    PcapngStreamReader& operator=(const PcapngStreamReader&) = delete;

    // The next packet; nullopt when the stream ended exactly at a block boundary. Malformed input and read
    // failures are errors (code EBADMSG, or the errno of read()); once one occurred every call returns it
    // again.
    Result<std::optional<Packet>> nextPacket();

    // Interfaces declared so far in the current section (a new section starts an empty table).
    std::size_t interfaceCount() const { return interfaces_.size(); }
    std::string interfaceName(
        std::size_t index) const;           // empty when the interface has no if_name or no such index
    int linkType(std::size_t index) const;  // -1 when there is no such interface
    // Changes whenever the interface table does (a new section or a new interface): a reader that keeps
    // something per interface refreshes it when this moves, however many interfaces there are.
    std::uint64_t interfacesVersion() const { return interfacesVersion_; }

private:
    struct Interface {
        int linkType = 0;
        std::uint32_t snapLength = 0;  // 0: no limit
        std::string name;
        bool binaryResolution = false;  // units are 2^-exponent seconds, else 10^-exponent seconds
        std::uint8_t exponent = 6;
    };

    Result<std::size_t> readSome(std::uint8_t* destination, std::size_t count);
    // Reads one whole block into block_; false at a clean end of stream.
    Result<bool> readBlock();
    std::optional<Error> parseSectionHeader();
    std::optional<Error> parseInterfaceDescription();
    Result<Packet> parseEnhancedPacket();
    Result<Packet> parseSimplePacket();
    Result<Packet> finishPacket(std::uint32_t interfaceId, std::uint64_t units, std::uint32_t capturedLength,
                                std::uint32_t originalLength, std::size_t dataOffset, const char* blockName);
    Error malformed(const std::string& what) const;

    std::uint16_t u16(std::size_t offset) const;
    std::uint32_t u32(std::size_t offset) const;

    int fd_ = -1;
    std::span<const std::uint8_t> memory_;
    std::size_t memoryOffset_ = 0;

    // Bytes read from fd_ and not yet used: blocks are taken from here, so a file costs one read() per
    // kInputBufferSize instead of two per block.
    static constexpr std::size_t kInputBufferSize = 256 * 1024;
    std::vector<std::uint8_t> input_;
    std::size_t inputPosition_ = 0;
    std::size_t inputEnd_ = 0;
    std::vector<std::uint8_t> block_;  // the current block, leading length included; grows only, reused
    std::uint32_t blockLength_ = 0;
    std::uint64_t blockOffset_ = 0;  // stream offset of the current block, for messages
    std::uint64_t streamOffset_ = 0;
    bool inSection_ = false;
    bool bigEndian_ = false;
    std::vector<Interface> interfaces_;
    std::uint64_t interfacesVersion_ = 0;
    std::optional<Error> failure_;
};

}  // namespace pallex
