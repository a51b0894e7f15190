// libFuzzer target for the RapidConnect stick's frame reassembly; inputs it finds are replayed by
// tests/capture/FuzzRegressionTest.cpp. Single-threaded.
#include "FuzzEntryPoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pallex::fuzz::fuzzRapidConnectReassembler(data, size);
    return 0;
}
