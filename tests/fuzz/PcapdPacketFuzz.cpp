// libFuzzer target for the phone packet-capture service's message parser; inputs it finds are replayed by
// tests/capture/FuzzRegressionTest.cpp. Single-threaded.
#include "FuzzEntryPoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pallex::fuzz::fuzzPcapdPacket(data, size);
    return 0;
}
