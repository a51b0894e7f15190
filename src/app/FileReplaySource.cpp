// The replay source. start()/stopCapture() on the main thread, everything else on "pallex-replay".
#include "app/FileReplaySource.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "capture/LinkType.h"
#include "capture/PcapngFormat.h"
#include "capture/PcapFileReader.h"
#include "capture/PcapngStreamReader.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// A file can wait for the disk, so it never makes the controller drop frames: it pauses while this much is
// queued, which also keeps memory flat however large the file. Small enough that the frames between the
// reader and the packet-queue worker stay in the processor's caches: with 8 MB the replay ran at half speed.
// Counted in whole allocations (2 KB for most frames), so about 1,500 frames.
constexpr std::uint64_t kQueueHighWater = 3ull * 1024 * 1024;
// Frames are handed to the queue in bursts: one lock and at most one wake-up per burst instead of per frame.
// A burst is bounded by bytes too, so large frames never pile up beyond the queue's limit (one frame, however
// large, always makes a burst).
constexpr std::size_t kBurst = 64;
constexpr std::size_t kBurstBytes = 256 * 1024;
constexpr std::uint32_t kMicrosecondMagic = 0xa1b2c3d4;
constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;
constexpr std::size_t kClassicHeader = 24;

// libpcap reads a FILE*: this one yields the bytes already read to tell the format, then the descriptor.
struct PrefixedStream {
    std::span<const std::uint8_t> prefix;
    std::size_t position = 0;
    int fd = -1;
};

ssize_t readPrefixed(void* cookie, char* buffer, std::size_t size) {
    auto* stream = static_cast<PrefixedStream*>(cookie);
    if (stream->position < stream->prefix.size()) {
        const std::size_t take = std::min(size, stream->prefix.size() - stream->position);
        std::memcpy(buffer, stream->prefix.data() + stream->position, take);
        stream->position += take;
        return static_cast<ssize_t>(take);
    }
    for (;;) {
        const ssize_t got = ::read(stream->fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

FileReplaySource::FileReplaySource(AppDelegate& controller, QString path)
    : controller_(controller),
      path_(std::move(path)),
      name_(path_ == QLatin1String("-") ? QStringLiteral("standard input") : path_) {}

FileReplaySource::FileReplaySource(AppDelegate& controller, UniqueFd input, QString name)
    : controller_(controller), name_(std::move(name)), input_(std::move(input)) {}

FileReplaySource::~FileReplaySource() {
    stopRequested_ = true;
    reader_.reset();  // joins
}

std::optional<Error> FileReplaySource::start() {
    const std::string name = name_.toStdString();
    if (path_ == QLatin1String("-")) {
        input_.reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!input_.valid())
            return Error{errno, "Cannot read standard input: " + std::string(std::strerror(errno))};
    } else if (!path_.isEmpty()) {
        input_.reset(::open(QFile::encodeName(path_).constData(), O_RDONLY | O_CLOEXEC));
        if (!input_.valid()) return Error{errno, "Cannot open " + name + ": " + std::strerror(errno)};
    }
    if (!input_.valid()) return Error{EBADF, "Cannot read " + name + ": " + std::strerror(EBADF)};

    struct stat status {};
    const bool file = ::fstat(input_.get(), &status) == 0 && S_ISREG(status.st_mode);
    std::optional<Detected> detected;
    if (file) {
        // A file answers at once: check it here, where the error can still stop the capture from starting.
        Result<Detected> found = detect(input_.get());
        if (!found) return found.error();
        if (found->format == Format::Pcap && !linkTypeForDlt(found->dataLinkType)) {
            return Error{EINVAL, "Cannot read " + name + ": link type " +
                                     std::to_string(found->dataLinkType) + " is not supported"};
        }
        if (found->format == Format::Libpcap && !path_.isEmpty()) {
            if (std::optional<Error> error = checkWithLibpcap()) return error;
        }
        detected = std::move(*found);
    }
    // A stream may take its time to send its first bytes: the reader thread waits for them.
    reader_ = std::make_unique<NamedThread>("pallex-replay", [this, detected](std::stop_token) mutable {
        if (beginAtOnce_) {
            controller_.createCaptureWithDataLinkType(*beginAtOnce_);
            began_ = true;
        }
        if (!detected) {
            Result<Detected> found = detect(input_.get());
            if (!found) {
                setReadError(found.error());
                if (!began_) controller_.createCaptureWithDataLinkType(DLT_EN10MB);
                controller_.finalizeCapture();
                return;
            }
            detected = std::move(*found);
        }
        read(std::move(*detected));
    });
    return std::nullopt;
}

// Reads the first bytes, as many as a classic file header, without seeking: a pipe cannot.
Result<FileReplaySource::Detected> FileReplaySource::detect(int fd) const {
    Detected detected;
    detected.prefix.resize(kClassicHeader);
    std::size_t have = 0;
    while (have < kClassicHeader) {
        const ssize_t got = ::read(fd, detected.prefix.data() + have, kClassicHeader - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error{errno, "Cannot read " + name_.toStdString() + ": " + std::strerror(errno)};
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    detected.prefix.resize(have);
    if (have < 4) return Error{EINVAL, name_.toStdString() + " is not a capture file"};
    std::uint32_t magic = 0;
    std::memcpy(&magic, detected.prefix.data(), sizeof magic);
    if (magic == pcapng::kSectionHeaderBlock) {
        detected.format = Format::Pcapng;
        return detected;
    }
    std::uint16_t major = 0;
    if (have == kClassicHeader) std::memcpy(&major, detected.prefix.data() + 4, sizeof major);
    if ((magic == kMicrosecondMagic || magic == kNanosecondMagic) && major == 2) {
        std::uint32_t linkType = 0;
        std::memcpy(&linkType, detected.prefix.data() + 20, sizeof linkType);
        detected.format = Format::Pcap;
        // The low 26 bits name the link type; the ones above describe a frame check sequence.
        detected.dataLinkType = dltForLinkType(linkType & 0x03FFFFFF);
        return detected;
    }
    // The other byte order, old versions, or nothing libpcap knows either: it judges.
    detected.format = Format::Libpcap;
    return detected;
}

// libpcap judges a file our own readers do not take, so that a file it refuses never starts a capture.
std::optional<Error> FileReplaySource::checkWithLibpcap() const {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* probe = pcap_open_offline(QFile::encodeName(path_).constData(), error);
    if (probe == nullptr) return Error{EINVAL, "Cannot read " + name_.toStdString() + ": " + error};
    const int dataLinkType = pcap_datalink(probe);
    pcap_close(probe);
    if (!linkTypeForDlt(dataLinkType)) {
        return Error{EINVAL, "Cannot read " + name_.toStdString() + ": link type " +
                                 std::to_string(dataLinkType) + " is not supported"};
    }
    return std::nullopt;
}

void FileReplaySource::stopCapture() {
    stopRequested_ = true;
}

void FileReplaySource::join() {
    if (reader_) reader_->join();
}

std::optional<Error> FileReplaySource::readError() const {
    std::lock_guard lock(errorMutex_);
    return readError_;
}

void FileReplaySource::setReadError(Error error) {
    logLine(error.message);
    std::lock_guard lock(errorMutex_);
    if (!readError_) readError_ = std::move(error);
}

// Reader thread.
void FileReplaySource::read(Detected detected) {
    struct stat status {};
    inputIsFile_ = ::fstat(input_.get(), &status) == 0 && S_ISREG(status.st_mode);
    switch (detected.format) {
        case Format::Pcapng:
            readPcapng(detected.prefix);
            break;
        case Format::Pcap:
            readPcap(detected.prefix, detected.dataLinkType);
            break;
        case Format::Libpcap:
            readPcapWithLibpcap(detected.prefix);
            break;
    }
    // The descriptor is ours (a dup of standard input, or the file): done with it.
    input_.reset();
}

// Reader thread.
bool FileReplaySource::beginCapture(std::int64_t dataLinkType) {
    if (began_) return true;
    if (linkTypeForDlt(dataLinkType)) {
        controller_.createCaptureWithDataLinkType(dataLinkType);
        return true;
    }
    setReadError(Error{EINVAL, "Cannot read " + name_.toStdString() + ": link type " +
                                   std::to_string(dataLinkType) + " is not supported"});
    controller_.createCaptureWithDataLinkType(DLT_EN10MB);
    controller_.finalizeCapture();
    return false;
}

// Reader thread. The wait comes before the frame is copied, so at most one burst is held beyond the queue.
template <typename Make>
void FileReplaySource::deliver(std::uint32_t bytes, Make&& make) {
    if (!burst_.empty() && (burst_.size() == kBurst || burstBytes_ + bytes > kBurstBytes)) handOver();
    if (burst_.empty()) {
        waitForQueueRoom();
        arrival_ = PallexPacket::now();
    }
    burst_.push_back(make(arrival_));
    burstBytes_ += bytes;
}

// Reader thread. Counted per burst: a locked add per frame would make every frame wait for its own stores.
void FileReplaySource::handOver() {
    if (burst_.empty()) return;
    framesRead_.fetch_add(burst_.size(), std::memory_order_relaxed);
    if (inputIsFile_) {
        controller_.processPackets(burst_);
    } else {
        controller_.enqueuePackets(burst_);
    }
    burst_.clear();
    burstBytes_ = 0;
}

// Reader thread. A capture ended early (stopped, or its file could not be written) holds only the frames
// read until then: say how far into the input that was.
void FileReplaySource::endReading() {
    handOver();
    if (stopRequested_) {
        logLine("Stopped reading " + name_.toStdString() + " after " + std::to_string(framesRead_.load()) +
                " frames.");
    }
}

void FileReplaySource::waitForQueueRoom() {
    while (controller_.queuedBytes() > kQueueHighWater && !stopRequested_) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Reader thread.
void FileReplaySource::readPcapng(std::span<const std::uint8_t> prefix) {
    PcapngStreamReader reader(input_.get(), prefix);
    Result<std::optional<PcapngStreamReader::Packet>> next = reader.nextPacket();
    // Interfaces name LINKTYPE values; the controller and the writers take DLT values.
    const std::uint32_t firstLinkType =
        next.ok() && next->has_value() ? static_cast<std::uint32_t>((*next)->linkType)
        : reader.interfaceCount() > 0  ? static_cast<std::uint32_t>(reader.linkType(0))
                                       : 1u;  // Ethernet
    if (!beginCapture(dltForLinkType(firstLinkType))) return;
    // Per interface of the current section, resolved when the reader's table changes, not per frame.
    std::vector<InterfaceName> names;
    std::vector<std::int64_t> dlts;
    std::uint64_t interfacesVersion = 0;
    while (!stopRequested_) {
        if (!next.ok()) {
            setReadError(Error{next.error().code, name_.toStdString() + ": " + next.error().message});
            break;
        }
        if (!next->has_value()) break;
        const PcapngStreamReader::Packet& packet = **next;
        if (interfacesVersion != reader.interfacesVersion()) {
            interfacesVersion = reader.interfacesVersion();
            names.clear();
            dlts.clear();
            for (std::size_t i = 0; i < reader.interfaceCount(); ++i) {
                names.emplace_back(reader.interfaceName(i));
                dlts.push_back(dltForLinkType(static_cast<std::uint32_t>(reader.linkType(i))));
            }
        }
        const PacketHeader header{packet.seconds, static_cast<std::int32_t>(packet.nanoseconds / 1000),
                                  packet.capturedLength, packet.originalLength};
        const bool known = packet.interfaceIndex < names.size();
        const InterfaceName name = known ? names[packet.interfaceIndex] : InterfaceName();
        const std::int64_t dlt =
            known ? dlts[packet.interfaceIndex] : dltForLinkType(static_cast<std::uint32_t>(packet.linkType));
        deliver(packet.capturedLength, [&](PallexPacket::Clock::time_point arrival) {
            return PallexPacket::initWithHeader(header, packet.data.data(), name,
                                                static_cast<std::int32_t>(dlt), arrival);
        });
        next = reader.nextPacket();
    }
    endReading();
    controller_.finalizeCapture();
}

// Reader thread.
void FileReplaySource::readPcap(std::span<const std::uint8_t> prefix, std::int64_t dataLinkType) {
    PcapFileReader reader(input_.get(), prefix);
    Result<bool> opened = reader.open();
    if (!opened || !*opened) {
        setReadError(Error{opened ? EINVAL : opened.error().code,
                           "Cannot read " + name_.toStdString() + ": " +
                               (opened ? std::string("not a capture file") : opened.error().message)});
        if (!began_) controller_.createCaptureWithDataLinkType(DLT_EN10MB);
        controller_.finalizeCapture();
        return;
    }
    if (!beginCapture(dataLinkType)) return;
    const auto dlt = static_cast<std::int32_t>(dataLinkType);
    while (!stopRequested_) {
        Result<std::optional<PcapFileReader::Packet>> next = reader.nextPacket();
        if (!next) {
            setReadError(Error{next.error().code, name_.toStdString() + ": " + next.error().message});
            break;
        }
        if (!next->has_value()) break;
        const PcapFileReader::Packet& packet = **next;
        // Classic files have no interface names.
        deliver(packet.header.capturedLength, [&](PallexPacket::Clock::time_point arrival) {
            return PallexPacket::initWithHeader(packet.header, packet.data.data(), InterfaceName(), dlt, arrival);
        });
    }
    endReading();
    controller_.finalizeCapture();
}

// Reader thread.
void FileReplaySource::readPcapWithLibpcap(std::span<const std::uint8_t> prefix) {
    char error[PCAP_ERRBUF_SIZE] = {};
    PrefixedStream source{prefix, 0, input_.get()};
    cookie_io_functions_t functions{};
    functions.read = readPrefixed;
    FILE* stream = fopencookie(&source, "rb", functions);
    // libpcap reads through the stream; a large buffer turns thousands of small reads into a few big ones.
    // (glibc ignores the size unless it is given the buffer; it must outlive the stream.)
    constexpr std::size_t kReadBuffer = 1 << 20;
    const auto buffer = std::make_unique<char[]>(kReadBuffer);
    if (stream != nullptr) std::setvbuf(stream, buffer.get(), _IOFBF, kReadBuffer);
    pcap_t* pcap = stream != nullptr ? pcap_fopen_offline(stream, error) : nullptr;
    if (pcap == nullptr) {
        if (stream == nullptr)
            std::snprintf(error, sizeof error, "%s", std::strerror(errno));
        else
            std::fclose(stream);
        setReadError(Error{EINVAL, "Cannot read " + name_.toStdString() + ": " + error});
        if (!began_) controller_.createCaptureWithDataLinkType(DLT_EN10MB);
        controller_.finalizeCapture();
        return;
    }
    const int linkType = pcap_datalink(pcap);
    if (!beginCapture(linkType)) {
        pcap_close(pcap);
        return;
    }
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    while (!stopRequested_ && (status = pcap_next_ex(pcap, &header, &data)) == 1) {
        // Classic files have no interface names.
        deliver(header->caplen, [&](PallexPacket::Clock::time_point arrival) {
            return PallexPacket::initWithPcapHeader(*header, data, InterfaceName(), linkType, arrival);
        });
    }
    endReading();
    if (status == PCAP_ERROR) setReadError(Error{EIO, name_.toStdString() + ": " + pcap_geterr(pcap)});
    pcap_close(pcap);
    controller_.finalizeCapture();
}

}  // namespace pallex
