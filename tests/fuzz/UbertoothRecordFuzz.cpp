// libFuzzer target for the parsing of Ubertooth packet records and their clock; inputs it finds are replayed
// by tests/capture/FuzzRegressionTest.cpp. Single-threaded.
#include "FuzzEntryPoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pallex::fuzz::fuzzUbertoothRecord(data, size);
    return 0;
}
