// What the benchmark programs share: a tmpfs scratch directory, the slicing preference, libpcap's copy loop
// (the floor) and the queued capture path. Main thread of each program; QueuedPipeline writes on its worker.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/PallexCaptureFile.h"
#include "capture/PallexPacket.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"

namespace pallex::bench {

// The interface name every benchmark packet carries (the pcapng writer describes it once).
inline constexpr char kInterfaceName[] = "wlan0mon";

// A 0700 directory on /dev/shm for outputs, also made the XDG config home so that setting a preference never
// touches the user's file. Create it before the first Preferences::standard(); removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool valid() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void setAdaptiveSlicing(bool on);

// Writes each processed packet to a capture file. Runs on whichever thread runs the packet's main().
class WriterDelegate final : public PallexPacketDelegate {
public:
    explicit WriterDelegate(PallexCaptureFile& file) : file_(file) {}
    void didProcessPacket(PallexPacket& packet) override { file_.dumpPacket(packet); }

private:
    PallexCaptureFile& file_;
};

// pcap_open_offline + pcap_next_ex + pcap_dump from input to output: the least any copying tool does.
// Returns the number of frames copied.
Result<std::uint64_t> libpcapCopy(const std::string& input, const std::string& output);

// The capture controller's path: the producer makes packets and adds them to a SerialQueue, whose worker
// slices (per the preference) and writes them through the pcapng writer, flushing whenever it runs empty.
class QueuedPipeline {
public:
    static Result<std::unique_ptr<QueuedPipeline>> open(const std::string& output, std::int32_t dlt);
    ~QueuedPipeline();

    // Producer thread.
    void add(const pcap_pkthdr& header, const std::uint8_t* data);
    // Waits for the queue to drain, then closes the file; the first write error, if any.
    std::optional<Error> finish();

private:
    QueuedPipeline(PallexCaptureFile::Ptr file, std::int32_t dlt);

    PallexCaptureFile::Ptr file_;
    WriterDelegate delegate_;
    std::int32_t dlt_;
    std::uint32_t sinceCheck_ = 0;
    SerialQueue queue_{"pallex-bench-q"};  // last: its worker stops before the file goes
};

}  // namespace pallex::bench
