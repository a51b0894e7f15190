// pallex-bench-sequence OUT.pcapng IN.pcap...: the captures read as interleaved streams (one frame of each in
// turn), merged through PallexPacketSequencer with no delay and written to one pcapng file by the consumer on
// the main thread, as a multi-source capture does. Threads: "bench-producer" reads and enqueues, the
// sequencer's worker releases, the main thread writes.
#include <pcap/pcap.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "capture/PallexCaptureNGFile.h"
#include "capture/PallexPacketSequencer.h"
#include "platform/Dispatch.h"
#include "platform/NamedThread.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace {

// A file is not paced by the air: the producer waits once this many frames are between it and the writer,
// which keeps memory flat.
constexpr std::ptrdiff_t kMaxInFlight = 65536;
// Room is handed back in blocks: a producer blocked on a full window would otherwise be woken (a futex call
// each way) for every single frame written.
constexpr std::ptrdiff_t kReleaseBlock = 4096;

using InFlight = std::counting_semaphore<kMaxInFlight>;

class Writer final : public pallex::PallexPacketSequencerDelegate {
public:
    Writer(pallex::PallexCaptureFile& file, InFlight& inFlight) : file_(file), inFlight_(inFlight) {}
    // Main thread.
    void didSequencePacket(pallex::PallexPacket::Ptr packet) override {
        file_.dumpPacket(*packet);
        if (++written_ == kReleaseBlock) {
            inFlight_.release(kReleaseBlock);
            written_ = 0;
        }
    }

private:
    std::ptrdiff_t written_ = 0;
    pallex::PallexCaptureFile& file_;
    InFlight& inFlight_;
};

struct Stream {
    std::unique_ptr<pcap_t, decltype(&pcap_close)> pcap{nullptr, &pcap_close};
    pallex::InterfaceName interface;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.pcapng IN.pcap...\n", argv[0]);
        return 2;
    }
    const pallex::bench::ScratchDir scratch;
    if (!scratch.valid()) {
        std::fprintf(stderr, "%s: cannot create a scratch directory on /dev/shm\n", argv[0]);
        return 1;
    }
    QCoreApplication app(argc, argv);
    pallex::Preferences::standard().setOverride(pallex::PreferenceKey::PacketSequencerDelay, 0.0);

    std::vector<Stream> streams;
    for (int i = 2; i < argc; ++i) {
        char errorText[PCAP_ERRBUF_SIZE] = {};
        Stream stream;
        stream.pcap.reset(pcap_open_offline(argv[i], errorText));
        if (!stream.pcap) {
            std::fprintf(stderr, "%s: %s\n", argv[0], errorText);
            return 1;
        }
        stream.interface = pallex::InterfaceName("stream" + std::to_string(i - 2));
        streams.push_back(std::move(stream));
    }
    const int dlt = pcap_datalink(streams.front().pcap.get());
    pallex::PallexCaptureFile::Ptr file = pallex::PallexCaptureNGFile::initWithPath(argv[1], dlt);
    if (!file) return 1;

    InFlight inFlight(kMaxInFlight);
    Writer writer(*file, inFlight);
    pallex::PallexPacketSequencer sequencer;
    sequencer.setDelegate(&writer);
    std::atomic<bool> readFailed = false;

    pallex::NamedThread producer("bench-producer", [&](std::stop_token) {
        std::size_t open = streams.size();
        std::vector<bool> ended(streams.size(), false);
        while (open > 0) {
            for (std::size_t s = 0; s < streams.size(); ++s) {
                if (ended[s]) continue;
                pcap_pkthdr* header = nullptr;
                const u_char* data = nullptr;
                const int status = pcap_next_ex(streams[s].pcap.get(), &header, &data);
                if (status != 1) {
                    if (status != PCAP_ERROR_BREAK) readFailed = true;
                    ended[s] = true;
                    --open;
                    continue;
                }
                inFlight.acquire();
                sequencer.enqueuePacket(pallex::PallexPacket::initWithPcapHeader(
                    *header, data, streams[s].interface, dlt));
            }
        }
        sequencer.shutdownAndWaitUntilAllPacketsAreSequenced();
        // Posted after the last delivery, so every frame is written when the loop ends.
        pallex::dispatchMain([] { QCoreApplication::quit(); });
    });
    app.exec();
    producer.join();
    file->close();
    if (readFailed || file->writeError()) {
        std::fprintf(stderr, "%s: reading or writing failed\n", argv[0]);
        return 1;
    }
    std::printf("%llu frames\n", static_cast<unsigned long long>(file->frames()));
    return 0;
}
