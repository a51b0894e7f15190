// pcapng blocks. Packet-queue worker.
#include "capture/PallexCaptureNGFile.h"
#include "capture/PcapngFormat.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/LinkType.h"
#include "platform/ApplicationInfo.h"
#include "platform/Log.h"

namespace pallex {
namespace {

constexpr std::size_t kEnhancedPacketOverhead = 32;  // 28 bytes before the data, 4 after
constexpr std::size_t kMaxNameLength = 255;          // longer names are cut in if_name only

// Rounds up to a multiple of 4, the alignment pcapng blocks and options need: 0 stays 0, 5 becomes
// 8, 8 stays 8.
constexpr std::size_t padded(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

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
std::size_t stringOptionLength(std::string_view value) {
    // Must agree byte for byte with putStringOption(), since blocks are allocated from this sum.
    // "eth0" takes 4 + padded(5) = 12 bytes, an empty string 8.
    return 4 + padded(value.size() + 1);
}
std::uint8_t* putStringOption(std::uint8_t* p, std::uint16_t code, std::string_view value) {
    p = put16(p, code);
    p = put16(p, static_cast<std::uint16_t>(value.size() + 1));
    const std::size_t total = padded(value.size() + 1);
    // An empty view may have no data pointer at all (the empty interface name), which memcpy must not get.
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    // Covers the terminator and the padding in one go. For "eth0" the stated length is 5, the
    // padded total 8, and four zero bytes follow the text.
    std::memset(p + value.size(), 0, total - value.size());
    return p + total;
}
std::uint8_t* putEndOfOptions(std::uint8_t* p) {
    // A code and a zero length, 4 bytes together: the separate + 4 in the block sizes below.
    p = put16(p, pcapng::kOptionEnd);
    return put16(p, 0);
}

struct SystemTexts {
    std::string hardware;
    std::string os;
    std::string userApplication;
};

const SystemTexts& systemTexts() {
    // Built on the first call and kept, so the references handed out by hardwareText() and
    // osText() stay good. If uname() fails, hardware and OS are empty but still written as empty
    // options.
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

const std::string& PallexCaptureNGFile::hardwareText() {
    return systemTexts().hardware;
}
const std::string& PallexCaptureNGFile::osText() {
    return systemTexts().os;
}

PallexCaptureNGFile::PallexCaptureNGFile(std::optional<std::string> path, std::int64_t dataLinkType,
                                         UniqueFd fd, std::uint32_t snapshotLength)
    : PallexCaptureFile(std::move(path), dataLinkType, std::move(fd)), snapshotLength_(snapshotLength) {}

PallexCaptureFile::Ptr PallexCaptureNGFile::create(std::optional<std::string> path, std::int64_t dataLinkType,
                                                   UniqueFd fd, std::uint32_t snapshotLength) {
    std::unique_ptr<PallexCaptureNGFile> file(
        new PallexCaptureNGFile(std::move(path), dataLinkType, std::move(fd), snapshotLength));
    // Interfaces are described only when their first packet arrives, so a capture without packets
    // holds just this block.
    file->writeSectionHeader();
    return file;
}

PallexCaptureFile::Ptr PallexCaptureNGFile::initWithPath(const std::string& path, std::int64_t dataLinkType) {
    Result<UniqueFd> fd = openPath(path, Creation::Replace, "pcap_ng_dump_open()");
    if (!fd) {
        logLine(fd.error().message);
        return nullptr;
    }
    // The link type given here is only kept as dataLinkType(); the one written for an interface
    // comes from its first packet. Snapshot length 0 states no limit.
    return create(path, dataLinkType, std::move(*fd), 0);
}

PallexCaptureFile::Ptr PallexCaptureNGFile::initWithFileHandle(int fileHandle, std::int64_t dataLinkType) {
    Result<UniqueFd> fd = adoptHandle(fileHandle, "pcap_ng_dump_fopen()");
    if (!fd) {
        logLine(fd.error().message);
        return nullptr;
    }
    return create(std::nullopt, dataLinkType, std::move(*fd), 0);
}

void PallexCaptureNGFile::writeSectionHeader() {
    const SystemTexts& texts = systemTexts();
    // 28 is 24 fixed bytes in front of the options plus the 4-byte trailing length; the final 4 is
    // the end-of-options mark.
    const std::size_t total = 28 + stringOptionLength(texts.hardware) + stringOptionLength(texts.os) +
                              stringOptionLength(texts.userApplication) + 4;
    std::vector<std::uint8_t> block(total);
    std::uint8_t* p = block.data();
    p = put32(p, pcapng::kSectionHeaderBlock);
    p = put32(p, static_cast<std::uint32_t>(total));
    p = put32(p, pcapng::kByteOrderMagic);
    // Format version 1.0, major then minor.
    p = put16(p, 1);
    p = put16(p, 0);
    // Minus one tells readers that the section length is not given, so the header never has to be
    // rewritten, which a pipe would not allow.
    const std::int64_t unknownSectionLength = -1;
    std::memcpy(p, &unknownSectionLength, 8);
    p += 8;
    p = putStringOption(p, pcapng::kOptionShbHardware, texts.hardware);
    p = putStringOption(p, pcapng::kOptionShbOs, texts.os);
    p = putStringOption(p, pcapng::kOptionShbUserAppl, texts.userApplication);
    p = putEndOfOptions(p);
    // pcapng repeats the length at the end of each block so that readers can step backwards.
    put32(p, static_cast<std::uint32_t>(total));
    writeLeadingRecord(block.data(), block.size());
}

const PallexCaptureNGFile::Interface* PallexCaptureNGFile::interfaceFor(InterfaceName ifname,
                                                                        std::int32_t dlt) {
    // Packets tend to come in runs from one interface, so the last match is tried first. The
    // bounds check covers the empty list before the first packet.
    if (lastInterface_ < interfaces_.size() && interfaces_[lastInterface_].name == ifname) {
        return &interfaces_[lastInterface_];
    }
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        if (interfaces_[i].name == ifname) {
            lastInterface_ = i;
            return &interfaces_[i];
        }
    }
    // First packet of this name: its description goes out just before it. A later packet under the same name
    // with another link type is still filed under this one.
    const std::uint32_t linkType = linkTypeForDlt(dlt).value_or(static_cast<std::uint32_t>(dlt));
    // Only the written text is shortened. Lookups compare the full name, so two long names with
    // the same first 255 characters remain two interfaces.
    const std::string_view written = ifname.view().substr(0, kMaxNameLength);
    // Sixteen fixed bytes, the name, the end of options and the trailing length: 16 + 12 + 4 + 4 =
    // 36 for "eth0".
    const std::size_t total = 16 + stringOptionLength(written) + 4 + 4;
    std::vector<std::uint8_t> block(total);
    std::uint8_t* p = block.data();
    p = put32(p, pcapng::kInterfaceDescriptionBlock);
    p = put32(p, static_cast<std::uint32_t>(total));
    p = put16(p, static_cast<std::uint16_t>(linkType));
    p = put16(p, 0);
    p = put32(p, snapshotLength_);
    p = putStringOption(p, pcapng::kOptionIfName, written);
    p = putEndOfOptions(p);
    put32(p, static_cast<std::uint32_t>(total));
    const iovec part{block.data(), total};
    // On refusal the interface is not registered, so no packet can refer to a description that was
    // never queued.
    if (!appendRecord(&part, 1, false, 0)) return nullptr;

    // Readers number interfaces from 0 in the order their descriptions appear, so each queued
    // description must add exactly one entry here.
    const auto id = static_cast<std::uint32_t>(interfaces_.size());
    interfaces_.push_back(Interface{ifname, dlt, id});
    lastInterface_ = interfaces_.size() - 1;
    return &interfaces_.back();
}

void PallexCaptureNGFile::dumpWithHeader(const PacketHeader& header, const std::uint8_t* data,
                                         InterfaceName ifname, std::int32_t dlt) {
    if (!writable()) return;
    // Comes before the packet is queued because the description it may add has to precede the
    // first block that names its id.
    const Interface* interface = interfaceFor(ifname, dlt);
    if (interface == nullptr) return;

    // The length is not cut as in classic pcap; a block too large for the pending buffer is
    // written on its own by appendRecord().
    const std::uint32_t captured = data != nullptr ? header.capturedLength : 0;
    const std::size_t total = kEnhancedPacketOverhead + padded(captured);
    // The cast through int64_t keeps the sign of a negative microsecond part, so unsigned
    // wrap-around subtracts it: 10 s and -1 µs give 9999999.
    const std::uint64_t microseconds =
        static_cast<std::uint64_t>(header.seconds) * 1000000u +
        static_cast<std::uint64_t>(static_cast<std::int64_t>(header.microseconds));
    std::uint32_t leading[7];
    leading[0] = pcapng::kEnhancedPacketBlock;
    leading[1] = static_cast<std::uint32_t>(total);
    leading[2] = interface->id;
    // High half first, in microseconds, the pcapng default when the interface description names no
    // other resolution. 5000 s is 5000000000, stored as 1 and 705032704.
    leading[3] = static_cast<std::uint32_t>(microseconds >> 32);
    leading[4] = static_cast<std::uint32_t>(microseconds);
    leading[5] = captured;
    leading[6] = header.originalLength;
    // Zero padding to 4 bytes, then the trailing length.
    std::uint8_t trailing[8] = {};
    const std::size_t padding = padded(captured) - captured;
    // With 61 captured bytes the padding is 3, so the length sits at offset 3 and 7 trailing bytes
    // go out: 28 + 61 + 7 = 96, the same as total.
    put32(trailing + padding, static_cast<std::uint32_t>(total));
    const iovec parts[3] = {
        {leading, sizeof leading}, {const_cast<std::uint8_t*>(data), captured}, {trailing, padding + 4}};
    appendRecord(parts, 3, true, total);
}

}  // namespace pallex
