// Shared benchmark pieces. QueuedPipeline's idle handler runs on its queue's worker; everything else on the
// calling (main) thread.
#include "BenchSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture/PallexCaptureNGFile.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex::bench {
namespace {

// A live source is paced by the air; a file or memory is not, so the producer is held back once this many
// packets wait, which keeps memory flat without making the two threads take turns.
constexpr std::size_t kMaxBacklog = 16384;
// The backlog check takes the queue's lock, so it is made once per this many packets, not per packet.
constexpr std::uint32_t kBacklogCheckInterval = 256;

}  // namespace

ScratchDir::ScratchDir() {
    char pattern[] = "/dev/shm/pallex-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
}

ScratchDir::~ScratchDir() {
    if (!valid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void setAdaptiveSlicing(bool on) {
    Preferences::standard().setBool(PreferenceKey::EnableAdaptivePacketSlicing, on);
}

Result<std::uint64_t> libpcapCopy(const std::string& input, const std::string& output) {
    char errorText[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> in(pcap_open_offline(input.c_str(), errorText),
                                                      &pcap_close);
    if (!in) return Error{EIO, errorText};
    std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> out(pcap_dump_open(in.get(), output.c_str()),
                                                                   &pcap_dump_close);
    if (!out) return Error{EIO, pcap_geterr(in.get())};

    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    std::uint64_t frames = 0;
    int status = 0;
    while ((status = pcap_next_ex(in.get(), &header, &data)) == 1) {
        pcap_dump(reinterpret_cast<u_char*>(out.get()), header, data);
        ++frames;
    }
    if (status != PCAP_ERROR_BREAK) return Error{EIO, pcap_geterr(in.get())};
    if (pcap_dump_flush(out.get()) != 0)
        return Error{errno, "writing " + output + ": " + std::strerror(errno)};
    return frames;
}

Result<std::unique_ptr<QueuedPipeline>> QueuedPipeline::open(const std::string& output, std::int32_t dlt) {
    PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(output, dlt);
    if (!file) return Error{EIO, "cannot open " + output + " (see the log line above)"};
    return std::unique_ptr<QueuedPipeline>(new QueuedPipeline(std::move(file), dlt));
}

QueuedPipeline::QueuedPipeline(PallexCaptureFile::Ptr file, std::int32_t dlt)
    : file_(std::move(file)), delegate_(*file_), dlt_(dlt) {
    queue_.setIdleHandler([this] { file_->flush(); });
}

QueuedPipeline::~QueuedPipeline() {
    queue_.waitUntilAllOperationsAreFinished();
}

void QueuedPipeline::add(const pcap_pkthdr& header, const std::uint8_t* data) {
    static const InterfaceName name(kInterfaceName);
    PallexPacket::Ptr packet = PallexPacket::initWithPcapHeader(header, data, name, dlt_, PallexPacket::now());
    packet->setDelegate(&delegate_);
    queue_.addOperation(std::move(packet));
    if (++sinceCheck_ < kBacklogCheckInterval) return;
    sinceCheck_ = 0;
    while (queue_.operationCount() > kMaxBacklog) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::optional<Error> QueuedPipeline::finish() {
    queue_.waitUntilAllOperationsAreFinished();
    file_->close();
    return file_->writeError();
}

}  // namespace pallex::bench
