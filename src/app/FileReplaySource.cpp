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
#include "capture/PcapngStreamReader.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace pallex {
namespace {

// A file can wait for the disk, so it never makes the controller drop frames: it pauses while this much is
// queued, which also keeps memory flat however large the file.
constexpr std::uint64_t kQueueHighWater = 8ull * 1024 * 1024;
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
        reader_ = std::make_unique<NamedThread>("pallex-replay", [this, owned = fd.release()](std::stop_token) {
            UniqueFd input(owned);
            readPcapng(input.get());
        });
        return std::nullopt;
    }
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* probe = pcap_open_offline(native.constData(), error);
    if (probe == nullptr) return Error{EINVAL, "Cannot read " + path_.toStdString() + ": " + error};
    pcap_close(probe);
    reader_ = std::make_unique<NamedThread>("pallex-replay", [this](std::stop_token) { readPcap(); });
    return std::nullopt;
}

void FileReplaySource::stopCapture() { stopRequested_ = true; }

std::optional<Error> FileReplaySource::readError() const {
    std::lock_guard lock(errorMutex_);
    return readError_;
}

void FileReplaySource::setReadError(Error error) {
    logLine(error.message);
    std::lock_guard lock(errorMutex_);
    if (!readError_) readError_ = std::move(error);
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
                                       : reader.interfaceCount() > 0 ? reader.linkType(0)
                                                                      : DLT_EN10MB;
    controller_.createCaptureWithDataLinkType(firstLinkType);
    std::vector<std::string> names;  // per interface, refreshed when a section declares more
    std::vector<PallexPacket::Ptr> burst;
    burst.reserve(kBurst);
    while (!stopRequested_) {
        if (!next.ok()) {
            setReadError(Error{next.error().code, path_.toStdString() + ": " + next.error().message});
            break;
        }
        if (!next->has_value()) break;
        const PcapngStreamReader::Packet& packet = **next;
        if (names.size() != reader.interfaceCount()) {
            names.clear();
            for (std::size_t i = 0; i < reader.interfaceCount(); ++i) names.push_back(reader.interfaceName(i));
        }
        const PacketHeader header{packet.seconds, static_cast<std::int32_t>(packet.nanoseconds / 1000),
                                  packet.capturedLength, packet.originalLength};
        const char* name = packet.interfaceIndex < names.size() ? names[packet.interfaceIndex].c_str() : "";
        burst.push_back(PallexPacket::initWithHeader(header, packet.data.data(), name, packet.linkType));
        ++framesRead_;
        if (burst.size() == kBurst) {
            waitForQueueRoom();
            controller_.enqueuePackets(burst);
        }
        next = reader.nextPacket();
    }
    controller_.enqueuePackets(burst);
    controller_.finalizeCapture();
}

// Reader thread.
void FileReplaySource::readPcap() {
    char error[PCAP_ERRBUF_SIZE] = {};
    FILE* stream = std::fopen(QFile::encodeName(path_).constData(), "rbe");
    // libpcap reads through the stream; a large buffer turns thousands of small reads into a few big ones.
    // (glibc ignores the size unless it is given the buffer; it must outlive the stream.)
    constexpr std::size_t kReadBuffer = 1 << 20;
    const auto buffer = std::make_unique<char[]>(kReadBuffer);
    if (stream != nullptr) std::setvbuf(stream, buffer.get(), _IOFBF, kReadBuffer);
    pcap_t* pcap = stream != nullptr ? pcap_fopen_offline(stream, error) : nullptr;
    if (pcap == nullptr) {
        if (stream == nullptr) std::snprintf(error, sizeof error, "%s", std::strerror(errno));
        else std::fclose(stream);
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
    while (!stopRequested_ && (status = pcap_next_ex(pcap, &header, &data)) == 1) {
        // Classic files have no interface names.
        burst.push_back(PallexPacket::initWithPcapHeader(*header, data, "", linkType));
        ++framesRead_;
        if (burst.size() == kBurst) {
            waitForQueueRoom();
            controller_.enqueuePackets(burst);
        }
    }
    controller_.enqueuePackets(burst);
    if (status == PCAP_ERROR) setReadError(Error{EIO, path_.toStdString() + ": " + pcap_geterr(pcap)});
    pcap_close(pcap);
    controller_.finalizeCapture();
}

}  // namespace pallex
