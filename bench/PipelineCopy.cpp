// pallex-bench-write [--slice] IN.pcap OUT.pcapng: a capture replayed through PallexPacket, the packet queue,
// slicing (--slice) and the pcapng writer. The main thread reads and adds packets; the queue's worker writes.
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

int fail(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool slice = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--slice") == 0) {
            slice = true;
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "usage: %s [--slice] IN.pcap OUT.pcapng\n", argv[0]);
        return 2;
    }

    const pallex::bench::ScratchDir scratch;  // holds the preferences this run sets
    if (!scratch.valid()) return fail(argv[0], "cannot create a scratch directory on /dev/shm");
    pallex::bench::setAdaptiveSlicing(slice);

    char errorText[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> in(pcap_open_offline(paths[0].c_str(), errorText),
                                                      &pcap_close);
    if (!in) return fail(argv[0], errorText);
    auto pipeline = pallex::bench::QueuedPipeline::open(paths[1], pcap_datalink(in.get()));
    if (!pipeline) return fail(argv[0], pipeline.error().message);

    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    while ((status = pcap_next_ex(in.get(), &header, &data)) == 1) (*pipeline)->add(*header, data);
    if (status != PCAP_ERROR_BREAK) return fail(argv[0], pcap_geterr(in.get()));
    if (auto error = (*pipeline)->finish()) return fail(argv[0], error->message);
    return 0;
}
