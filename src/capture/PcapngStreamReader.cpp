// Reads a pcapng stream block by block as it arrives. Runs on the thread that owns the reader (a capture
// source's reader thread); every length is checked against the block before it is trusted.
#include "capture/PcapngStreamReader.h"
#include "capture/PcapngFormat.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

namespace pallex {
namespace {


// Turns a pcapng byte stream into packets with their link type and a time in seconds and
// nanoseconds. nextPacket() loops over readBlock(), which gathers one whole block in block_
// through readSome() and checks its framing; the parse methods then read fields at fixed offsets
// in that buffer. Section and interface blocks only update state that later packets depend on: the
// byte order and the interface table. Both packet parsers end in finishPacket(), which looks up
// the interface and converts the timestamp. A packet's data points into block_, so the next call
// to nextPacket() overwrites it.
constexpr std::size_t kBlockHeader = 8;   // type, leading total length
constexpr std::size_t kBlockTrailer = 4;  // trailing total length
constexpr std::size_t kMinBlock = kBlockHeader + kBlockTrailer;
constexpr std::size_t kMinSectionHeader = 28;         // + magic, major, minor, section length
constexpr std::size_t kMinInterfaceDescription = 20;  // + link type, reserved, snap length
constexpr std::size_t kMinEnhancedPacket = 32;  // + interface, timestamp (2), captured and original length
constexpr std::size_t kMinSimplePacket = 16;    // + original length


constexpr std::uint8_t kMaxDecimalExponent = 19;  // 10^19 is the largest power of ten in 64 bits
constexpr std::uint8_t kMaxBinaryExponent = 63;

// Entry n is 10^n, so an exponent can index the table directly. The multiplication after the last
// entry exceeds 64 bits; unsigned arithmetic wraps there and the result is not used.
constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (auto& entry : powers) {
        entry = power;
        power *= 10;
    }
    return powers;
}();

std::string hex(std::uint32_t value) {
    std::array<char, 8> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    (void)ec;  // 8 hex digits always fit
    return "0x" + std::string(digits.data(), end);
}

// floor(fraction * 10^9 / 2^exponent) for fraction < 2^exponent. The product needs up to 93 bits, so it is
// formed from 32-bit halves: standard C++ has no 128-bit integer.
std::uint32_t binaryFractionToNanoseconds(std::uint64_t fraction, std::uint8_t exponent) {
    constexpr std::uint64_t kNano = 1'000'000'000;
    // Here fraction is below 2^32 and 10^9 is below 2^30, so the product stays under 2^62 and
    // needs no splitting.
    if (exponent <= 32) return static_cast<std::uint32_t>((fraction * kNano) >> exponent);
    // Dropping the low 32 bits of the product before the second shift does not change the floor.
    // For exponent 33 and fraction 2^32, which is half a second, low is 0, high and above32 are
    // 10^9, and the last shift by 1 gives 500000000.
    const std::uint64_t low = (fraction & 0xFFFFFFFFu) * kNano;
    const std::uint64_t high = (fraction >> 32) * kNano;
    const std::uint64_t above32 = high + (low >> 32);  // the product shifted right by 32, exactly
    return static_cast<std::uint32_t>(above32 >> (exponent - 32));
}

}  // namespace

// readBlock() stores up to 12 bytes in block_ before it first considers growing it, so the buffer
// must not start out smaller than that.
PcapngStreamReader::PcapngStreamReader(int fd) : fd_(fd), block_(4096) {}

// The bytes already read are placed in input_ as if a read() had just delivered them, so
// readSome() uses them up before it touches fd. Offsets in error messages therefore count from the
// first of these bytes.
PcapngStreamReader::PcapngStreamReader(int fd, std::span<const std::uint8_t> alreadyRead)
    : fd_(fd),
      input_(std::max(kInputBufferSize, alreadyRead.size())),
      inputEnd_(alreadyRead.size()),
      block_(4096) {
    std::copy(alreadyRead.begin(), alreadyRead.end(), input_.begin());
}

PcapngStreamReader::PcapngStreamReader(std::span<const std::uint8_t> bytes) : memory_(bytes), block_(4096) {}

// The index refers to the current section only: a new Section Header Block empties the table, and
// the same index may then name another interface. An index out of range gives an empty name here
// and -1 in linkType().
std::string PcapngStreamReader::interfaceName(std::size_t index) const {
    return index < interfaces_.size() ? interfaces_[index].name : std::string();
}

int PcapngStreamReader::linkType(std::size_t index) const {
    return index < interfaces_.size() ? interfaces_[index].linkType : -1;
}

// Offsets count from the start of the block, type field included. There is no bounds check here,
// so callers compare the block length with the minimum for its type before they read.
std::uint16_t PcapngStreamReader::u16(std::size_t offset) const {
    const std::uint8_t* p = block_.data() + offset;
    const int value = bigEndian_ ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8);
    return static_cast<std::uint16_t>(value);
}

std::uint32_t PcapngStreamReader::u32(std::size_t offset) const {
    const std::uint8_t* p = block_.data() + offset;
    // Each byte is widened to unsigned first: as a plain int, a byte of 0x80 or more shifted left
    // by 24 would reach the sign bit.
    const auto b = [p](int i) { return static_cast<std::uint32_t>(p[i]); };
    return bigEndian_ ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)
                      : b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Reports where the current block starts, not the byte at fault; readBlock() records that position
// before it reads anything.
Error PcapngStreamReader::malformed(const std::string& what) const {
    return Error{EBADMSG,
                 "Malformed pcapng block at offset " + std::to_string(blockOffset_) + ": " + what + "."};
}

// Fills destination unless the stream ends first; a pipe may hand over any number of bytes per read().
Result<std::size_t> PcapngStreamReader::readSome(std::uint8_t* destination, std::size_t count) {
    std::size_t done = 0;
    if (fd_ < 0) {
        done = std::min(count, memory_.size() - memoryOffset_);
        std::copy_n(memory_.data() + memoryOffset_, done, destination);
        memoryOffset_ += done;
    }
    while (fd_ >= 0 && done < count) {
        // Buffered bytes go first, and read() is called only once they are used up, because it
        // overwrites input_ from the front.
        if (inputPosition_ < inputEnd_) {
            const std::size_t take = std::min(count - done, inputEnd_ - inputPosition_);
            std::copy_n(input_.data() + inputPosition_, take, destination + done);
            inputPosition_ += take;
            done += take;
            continue;
        }
        // One read() for many blocks: on a pipe it returns what has arrived, so nothing waits longer for it.
        if (input_.empty()) input_.resize(kInputBufferSize);
        const ssize_t got = ::read(fd_, input_.data(), input_.size());
        if (got > 0) {
            inputPosition_ = 0;
            inputEnd_ = static_cast<std::size_t>(got);
        } else if (got == 0) {
            // The end of the stream is not an error at this level: the short count is returned,
            // and readBlock() decides whether it fell between two blocks or inside one.
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            return Error{error,
                         "Reading the pcapng stream failed: " + std::generic_category().message(error) + "."};
        }
    }
    streamOffset_ += done;
    return done;
}

Result<bool> PcapngStreamReader::readBlock() {
    blockOffset_ = streamOffset_;
    const auto truncated = [this](std::size_t got, std::size_t wanted) {
        return malformed("truncated block: the stream ended after " + std::to_string(got) + " of its " +
                         std::to_string(wanted) + " bytes");
    };

    // Only the type and the length are read at first, because a section header may change the byte
    // order in which that length must be read.
    auto header = readSome(block_.data(), kBlockHeader);
    if (!header) return header.error();
    // Ending exactly between two blocks is the one normal end; from one byte into a block onwards
    // it counts as truncation.
    if (*header == 0) return false;
    if (*header < kBlockHeader) return truncated(*header, kBlockHeader);
    std::size_t have = kBlockHeader;

    // This test works with the byte order left over from the previous section, since the type's
    // bytes 0A 0D 0D 0A read the same both ways.
    const bool sectionHeader = u32(0) == pcapng::kSectionHeaderBlock;
    if (sectionHeader) {
        // The byte order of the whole section, its own length included, comes from the magic.
        auto magic = readSome(block_.data() + have, 4);
        if (!magic) return magic.error();
        if (*magic < 4) {
            return malformed("truncated block: the stream ended " + std::to_string(have + *magic) +
                             " bytes into a Section Header Block");
        }
        have += 4;
        const std::uint8_t* m = block_.data() + kBlockHeader;
        if (m[0] == 0x1A && m[1] == 0x2B && m[2] == 0x3C && m[3] == 0x4D) {
            bigEndian_ = true;
        } else if (m[0] == 0x4D && m[1] == 0x3C && m[2] == 0x2B && m[3] == 0x1A) {
            bigEndian_ = false;
        } else {
            // Fixes one order for the message, so that the printed magic does not depend on the
            // section before.
            bigEndian_ = false;
            return malformed("bad byte-order magic " + hex(u32(kBlockHeader)) +
                             " in the Section Header Block");
        }
    } else if (!inSection_) {
        return malformed("the stream does not start with a Section Header Block (block type " + hex(u32(0)) +
                         ")");
    }

    const std::uint32_t length = u32(4);
    // The length checks come before the loop below, which relies on length being greater than
    // have: at least 12 against 8 bytes read, or at least 28 against 12 in a section header.
    if (length < kMinBlock) return malformed("total length " + std::to_string(length) + " is less than 12");
    if (length % 4 != 0)
        return malformed("total length " + std::to_string(length) + " is not a multiple of 4");
    if (length > kMaxBlockLength) {
        return malformed("total length " + std::to_string(length) + " is larger than the limit of " +
                         std::to_string(kMaxBlockLength));
    }
    if (sectionHeader && length < kMinSectionHeader) {
        return malformed("Section Header Block of " + std::to_string(length) + " bytes is too short");
    }

    // The buffer grows with the bytes that actually arrive, so a stream that merely claims a large block
    // costs no more memory than it sent.
    while (have < length) {
        // For a block of 10000 bytes the buffer goes from 4096 to 8192 and then to 10000, each
        // step only after the previous size has been filled. It does not shrink, so later blocks
        // reuse the space.
        if (block_.size() == have) block_.resize(std::min<std::size_t>(length, 2 * block_.size()));
        const std::size_t wanted = std::min<std::size_t>(length, block_.size()) - have;
        auto got = readSome(block_.data() + have, wanted);
        if (!got) return got.error();
        have += *got;
        if (*got < wanted) return truncated(have, length);
    }
    blockLength_ = length;

    // The length is repeated at the end of a block. A mismatch means the framing is lost, and the
    // next block's start could not be found reliably.
    const std::uint32_t trailing = u32(length - kBlockTrailer);
    if (trailing != length) {
        return malformed("trailing total length " + std::to_string(trailing) + " differs from the leading " +
                         std::to_string(length));
    }
    return true;
}

Result<std::optional<PcapngStreamReader::Packet>> PcapngStreamReader::nextPacket() {
    // A failure is final, since the reader may have stopped in the middle of a block and cannot
    // find the next one. A normal end is not stored: another call tries to read again.
    if (failure_) return *failure_;
    const auto fail = [this](Error error) {
        failure_ = std::move(error);
        return *failure_;
    };
    // Blocks without a packet are used up here, so one call may read several of them before it
    // returns.
    for (;;) {
        auto more = readBlock();
        if (!more) return fail(more.error());
        if (!*more) return std::optional<Packet>();

        switch (u32(0)) {
            case pcapng::kSectionHeaderBlock:
                if (auto error = parseSectionHeader()) return fail(*error);
                break;
            case pcapng::kInterfaceDescriptionBlock:
                if (auto error = parseInterfaceDescription()) return fail(*error);
                break;
            case pcapng::kEnhancedPacketBlock: {
                auto packet = parseEnhancedPacket();
                if (!packet) return fail(packet.error());
                return std::optional<Packet>(*packet);
            }
            case pcapng::kSimplePacketBlock: {
                auto packet = parseSimplePacket();
                if (!packet) return fail(packet.error());
                return std::optional<Packet>(*packet);
            }
            default:
                break;  // statistics, name resolution, custom and future blocks carry nothing we deliver
        }
    }
}

std::optional<Error> PcapngStreamReader::parseSectionHeader() {
    // The version follows the 8-byte block header and the 4-byte magic: major at 12, minor at 14.
    // Only the major number decides.
    const std::uint16_t major = u16(12);
    if (major != 1) {
        return malformed("unsupported pcapng version " + std::to_string(major) + "." +
                         std::to_string(u16(14)));
    }
    inSection_ = true;
    interfaces_.clear();  // interface ids are numbered per section
    // Changes whenever the table does, both here and when an interface is added, so a changed
    // value means that earlier lookups by index may be stale.
    ++interfacesVersion_;
    return std::nullopt;
}

std::optional<Error> PcapngStreamReader::parseInterfaceDescription() {
    if (blockLength_ < kMinInterfaceDescription) {
        return malformed("Interface Description Block of " + std::to_string(blockLength_) +
                         " bytes is too short");
    }
    Interface interface;
    interface.linkType = u16(8);
    interface.snapLength = u32(12);

    const std::size_t end = blockLength_ - kBlockTrailer;
    // Options start at 16, after the fixed fields, and end before the trailing length. The minimum
    // length checked above keeps end at 16 or more, so the unsigned end - position cannot wrap.
    std::size_t position = kMinInterfaceDescription - kBlockTrailer;
    while (end - position >= 4) {
        const std::uint16_t code = u16(position);
        const std::uint16_t length = u16(position + 2);
        position += 4;
        if (code == pcapng::kOptionEnd) break;
        if (length > end - position) {
            return malformed("option " + std::to_string(code) + " of " + std::to_string(length) +
                             " bytes runs past the end of the Interface Description Block");
        }
        const auto* value = block_.data() + position;
        if (code == pcapng::kOptionIfName) {
            // The name stops at the first NUL, or takes the whole value when there is none.
            const auto* nul = std::find(value, value + length, std::uint8_t{0});
            interface.name.assign(value, nul);
        } else if (code == pcapng::kOptionIfTsresol) {
            if (length < 1) return malformed("the if_tsresol option is empty");
            // The top bit selects powers of two and the other seven are the exponent: 0x09 means
            // units of 10^-9 seconds, 0x94 units of 2^-20. The limits below keep finishPacket()'s
            // shifts under 64 and its table index within 0 to 19.
            interface.binaryResolution = (value[0] & 0x80) != 0;
            interface.exponent = static_cast<std::uint8_t>(value[0] & 0x7F);
            const std::uint8_t limit = interface.binaryResolution ? kMaxBinaryExponent : kMaxDecimalExponent;
            if (interface.exponent > limit) {
                return malformed("if_tsresol " + hex(value[0]) +
                                 " is finer than 64-bit timestamps can express");
            }
        }
        // Values are padded to 4 bytes; a writer that left off the last padding loses nothing.
        position += std::min<std::size_t>((length + 3u) & ~std::size_t{3}, end - position);
    }
    // The position in this table is the interface id that packets refer to, so blocks must be
    // added in stream order.
    interfaces_.push_back(std::move(interface));
    ++interfacesVersion_;
    return std::nullopt;
}

Result<PcapngStreamReader::Packet> PcapngStreamReader::parseEnhancedPacket() {
    if (blockLength_ < kMinEnhancedPacket) {
        return malformed("Enhanced Packet Block of " + std::to_string(blockLength_) + " bytes is too short");
    }
    // The timestamp is stored as two 32-bit halves with the upper one first, whichever byte order
    // the section uses.
    const std::uint64_t units = std::uint64_t{u32(12)} << 32 | u32(16);
    const std::uint32_t captured = u32(20);
    // What remains after the fixed fields and the trailer may also hold padding and options, so
    // captured may be smaller. A 61-byte frame in a 96-byte block has 64 bytes available and
    // passes.
    const std::uint32_t available = blockLength_ - static_cast<std::uint32_t>(kMinEnhancedPacket);
    if (captured > available) {
        return malformed("captured length " + std::to_string(captured) + " is larger than the block (" +
                         std::to_string(available) + " bytes of packet data)");
    }
    return finishPacket(u32(8), units, captured, u32(24), kMinEnhancedPacket - kBlockTrailer,
                        "Enhanced Packet Block");
}

Result<PcapngStreamReader::Packet> PcapngStreamReader::parseSimplePacket() {
    if (blockLength_ < kMinSimplePacket) {
        return malformed("Simple Packet Block of " + std::to_string(blockLength_) + " bytes is too short");
    }
    const std::uint32_t original = u32(8);
    // With an original length of 1500, a block of 80 bytes and a snapshot length of 61, this gives
    // 64 and the limit below cuts it to 61, leaving out 3 bytes of padding. A snapshot length of 0
    // sets no limit.
    std::uint32_t captured = std::min(original, blockLength_ - static_cast<std::uint32_t>(kMinSimplePacket));
    // The block carries no captured length: padding must not pass for packet data.
    if (!interfaces_.empty() && interfaces_[0].snapLength != 0) {
        captured = std::min(captured, interfaces_[0].snapLength);
    }
    // This block type names no interface and has no timestamp, so the packet belongs to interface
    // 0 and gets time zero. Without a declared interface, finishPacket() reports the error.
    return finishPacket(0, 0, captured, original, kMinSimplePacket - kBlockTrailer, "Simple Packet Block");
}

Result<PcapngStreamReader::Packet> PcapngStreamReader::finishPacket(
    std::uint32_t interfaceId, std::uint64_t units, std::uint32_t capturedLength,
    std::uint32_t originalLength, std::size_t dataOffset, const char* blockName) {
    if (interfaceId >= interfaces_.size()) {
        return malformed(std::string(blockName) + " for undeclared interface " + std::to_string(interfaceId) +
                         " (" + std::to_string(interfaces_.size()) + " declared in this section)");
    }
    const Interface& interface = interfaces_[interfaceId];

    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (interface.binaryResolution) {
        seconds = units >> interface.exponent;
        // The bits below the exponent are the part of a second. With exponent 20, 1572864 units
        // give 1 second and a fraction of 524288, which becomes 500000000 nanoseconds.
        const std::uint64_t fraction = units & ((std::uint64_t{1} << interface.exponent) - 1);
        nanoseconds = binaryFractionToNanoseconds(fraction, interface.exponent);
    } else {
        const std::uint64_t perSecond = kPowersOfTen[interface.exponent];
        seconds = units / perSecond;
        const std::uint64_t fraction = units % perSecond;
        // Scales up to nanoseconds for coarse units and down for finer ones, discarding the rest.
        // With exponent 6, 1500000 units leave a fraction of 500000, times 1000; with exponent 12
        // the fraction is divided by 1000. The result stays below 10^9.
        nanoseconds = static_cast<std::uint32_t>(interface.exponent <= 9
                                                     ? fraction * kPowersOfTen[9u - interface.exponent]
                                                     : fraction / kPowersOfTen[interface.exponent - 9u]);
    }
    // Only a resolution of whole seconds can get here.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return malformed("timestamp " + std::to_string(units) + " is out of range");
    }

    Packet packet;
    packet.interfaceIndex = interfaceId;
    packet.seconds = static_cast<std::int64_t>(seconds);
    packet.nanoseconds = nanoseconds;
    packet.capturedLength = capturedLength;
    packet.originalLength = originalLength;
    packet.linkType = interface.linkType;
    packet.data = std::span<const std::uint8_t>(block_.data() + dataOffset, capturedLength);
    return packet;
}

}  // namespace pallex
