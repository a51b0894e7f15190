#include "app/FileReplaySource.h"

#include <fcntl.h>
#include <pcap/pcap.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "capture/PcapFileReader.h"
#include "capture/PcapngStreamReader.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace pallex {
namespace {

// A file can wait for the disk, so it never makes the controller drop frames: it pauses while this much is
// queued, which also keeps memory flat however large the file. Small enough that the frames between the
// reader and the packet-queue worker stay in the processor's caches: with 8 MB the replay ran at half speed.
constexpr std::uint64_t kQueueHighWater = 1ull * 1024 * 1024;
constexpr std::uint32_t kPcapngMagic = 0x0A0D0D0A;
// Frames are handed to the queue in bursts: one lock and at most one wake-up per burst instead of per frame.
constexpr std::size_t kBurst = 64;

}  // namespace

FileReplaySource::FileReplaySource(AppDelegate& controller, QString path)
    : controller_(controller), path_(std::move(path)) {}

FileReplaySource::~FileReplaySource() {
    stopRequested_ = true;
    reader_.reset();  // joins
}

std::optional<Error> FileReplaySource::start() {
    const QByteArray native = QFile::encodeName(path_);
    UniqueFd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error{errno, "Cannot open " + path_.toStdString() + ": " + std::strerror(errno)};
    std::uint32_t magic = 0;
    if (::pread(fd.get(), &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) {
        return Error{EINVAL, path_.toStdString() + " is not a capture file"};
    }
    if (magic == kPcapngMagic) {
        reader_ =
            std::make_unique<NamedThread>("pallex-replay", [this, owned = fd.release()](std::stop_token) {
                UniqueFd input(owned);
                readPcapng(input.get());
            });
        return std::nullopt;
    }
    // libpcap judges the file and names its link type (its LINKTYPE-to-DLT mapping is the reference).
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* probe = pcap_open_offline(native.constData(), error);
    if (probe == nullptr) return Error{EINVAL, "Cannot read " + path_.toStdString() + ": " + error};
    const int dataLinkType = pcap_datalink(probe);
    pcap_close(probe);
    reader_ = std::make_unique<NamedThread>("pallex-replay",
                                            [this, owned = fd.release(), dataLinkType](std::stop_token) {
                                                UniqueFd input(owned);
                                                readPcap(input.get(), dataLinkType);
                                            });
    return std::nullopt;
}

void FileReplaySource::stopCapture() {
    stopRequested_ = true;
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

// Reader thread. Counted per burst: a locked add per frame would make every frame wait for its own stores.
void FileReplaySource::handOver(std::vector<PallexPacket::Ptr>& burst) {
    framesRead_.fetch_add(burst.size(), std::memory_order_relaxed);
    waitForQueueRoom();
    controller_.enqueuePackets(burst);
}

void FileReplaySource::waitForQueueRoom() {
    while (controller_.queuedBytes() > kQueueHighWater && !stopRequested_) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Reader thread.
void FileReplaySource::readPcapng(int fd) {
    PcapngStreamReader reader(fd);
    Result<std::optional<PcapngStreamReader::Packet>> next = reader.nextPacket();
    const std::int64_t firstLinkType = next.ok() && next->has_value() ? (*next)->linkType
                                       : reader.interfaceCount() > 0  ? reader.linkType(0)
                                                                      : DLT_EN10MB;
    controller_.createCaptureWithDataLinkType(firstLinkType);
    std::vector<std::string> names;  // per interface, refreshed when a section declares more
    std::vector<PallexPacket::Ptr> burst;
    burst.reserve(kBurst);
    PallexPacket::Clock::time_point arrival;  // one clock read per burst: it only orders merged sources
    while (!stopRequested_) {
        if (!next.ok()) {
            setReadError(Error{next.error().code, path_.toStdString() + ": " + next.error().message});
            break;
        }
        if (!next->has_value()) break;
        const PcapngStreamReader::Packet& packet = **next;
        if (names.size() != reader.interfaceCount()) {
            names.clear();
            for (std::size_t i = 0; i < reader.interfaceCount(); ++i)
                names.push_back(reader.interfaceName(i));
        }
        const PacketHeader header{packet.seconds, static_cast<std::int32_t>(packet.nanoseconds / 1000),
                                  packet.capturedLength, packet.originalLength};
        const char* name = packet.interfaceIndex < names.size() ? names[packet.interfaceIndex].c_str() : "";
        if (burst.empty()) arrival = PallexPacket::now();
        burst.push_back(
            PallexPacket::initWithHeader(header, packet.data.data(), name, packet.linkType, arrival));
        if (burst.size() == kBurst) handOver(burst);
        next = reader.nextPacket();
    }
    handOver(burst);
    controller_.finalizeCapture();
}

// Reader thread.
void FileReplaySource::readPcap(int fd, int dataLinkType) {
    PcapFileReader reader(fd);
    Result<bool> ours = reader.open();
    if (!ours || !*ours) {
        readPcapWithLibpcap();
        return;
    }
    controller_.createCaptureWithDataLinkType(dataLinkType);
    std::vector<PallexPacket::Ptr> burst;
    burst.reserve(kBurst);
    PallexPacket::Clock::time_point arrival;  // one clock read per burst: it only orders merged sources
    while (!stopRequested_) {
        Result<std::optional<PcapFileReader::Packet>> next = reader.nextPacket();
        if (!next) {
            setReadError(Error{next.error().code, path_.toStdString() + ": " + next.error().message});
            break;
        }
        if (!next->has_value()) break;
        // Classic files have no interface names.
        if (burst.empty()) arrival = PallexPacket::now();
        burst.push_back(
            PallexPacket::initWithHeader((*next)->header, (*next)->data.data(), "", dataLinkType, arrival));
        if (burst.size() == kBurst) handOver(burst);
    }
    handOver(burst);
    controller_.finalizeCapture();
}

// Reader thread.
void FileReplaySource::readPcapWithLibpcap() {
    char error[PCAP_ERRBUF_SIZE] = {};
    FILE* stream = std::fopen(QFile::encodeName(path_).constData(), "rbe");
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
        setReadError(Error{EINVAL, "Cannot read " + path_.toStdString() + ": " + error});
        controller_.createCaptureWithDataLinkType(DLT_EN10MB);
        controller_.finalizeCapture();
        return;
    }
    const int linkType = pcap_datalink(pcap);
    controller_.createCaptureWithDataLinkType(linkType);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    std::vector<PallexPacket::Ptr> burst;
    burst.reserve(kBurst);
    PallexPacket::Clock::time_point arrival;  // one clock read per burst: it only orders merged sources
    while (!stopRequested_ && (status = pcap_next_ex(pcap, &header, &data)) == 1) {
        // Classic files have no interface names.
        if (burst.empty()) arrival = PallexPacket::now();
        burst.push_back(PallexPacket::initWithPcapHeader(*header, data, "", linkType, arrival));
        if (burst.size() == kBurst) handOver(burst);
    }
    handOver(burst);
    if (status == PCAP_ERROR) setReadError(Error{EIO, path_.toStdString() + ": " + pcap_geterr(pcap)});
    pcap_close(pcap);
    controller_.finalizeCapture();
}

}  // namespace pallex
