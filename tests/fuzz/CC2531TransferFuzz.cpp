// libFuzzer target for the parsing of CC2531 bulk transfers; inputs it finds are replayed by
// tests/capture/FuzzRegressionTest.cpp. Single-threaded.
#include "FuzzEntryPoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pallex::fuzz::fuzzCC2531Transfer(data, size);
    return 0;
}
