// pallex-bench-floor IN.pcap OUT.pcap: copies a capture with pcap_next_ex + pcap_dump and nothing else, the
// floor that whole-process comparisons are read against. Single-threaded.
#include <cstdio>

#include "BenchSupport.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.pcap OUT.pcap\n", argv[0]);
        return 2;
    }
    const auto copied = pallex::bench::libpcapCopy(argv[1], argv[2]);
    if (!copied) {
        std::fprintf(stderr, "%s: %s\n", argv[0], copied.error().message.c_str());
        return 1;
    }
    return 0;
}
