// libFuzzer target for the sensor registry's import of a sensor file; inputs it finds are replayed by
// tests/capture/FuzzRegressionTest.cpp. Single-threaded.
#include "FuzzEntryPoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pallex::fuzz::fuzzSensorImport(data, size);
    return 0;
}
