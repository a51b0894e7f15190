// pallex-generate-capture OUT.pcap [FRAMES=2000000] [SEED=1]: writes the synthetic radiotap capture the
// benchmarks read. Single-threaded.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "CaptureGenerator.h"

namespace {

// The whole text has to be a number: from_chars stops at the first character it can't use, so
// "2e6" reads 2, leaves "e6" and is refused, as are an empty text and one too large for 64 bits.
bool parseCount(const char* text, std::uint64_t& value) {
    const std::string_view s(text);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t frames = 2000000;
    std::uint64_t seed = 1;
    // The argc tests come first, so an argument is parsed only if present; otherwise its default
    // stands.
    if (argc < 2 || argc > 4 || (argc > 2 && !parseCount(argv[2], frames)) ||
        (argc > 3 && !parseCount(argv[3], seed))) {
        std::fprintf(stderr, "usage: %s OUT.pcap [FRAMES=2000000] [SEED=1]\n", argv[0]);
        return 2;
    }
    if (auto error = pallex::bench::generateCapture(argv[1], frames, seed)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error->message.c_str());
        return 1;
    }
    return 0;
}
