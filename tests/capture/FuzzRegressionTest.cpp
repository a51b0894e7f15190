// Replays every seed and every crash input of each fuzz target (tests/fixtures/fuzz/<Target>/) through the
// very code the libFuzzer binary runs, so a fixed crash stays fixed in the normal test run. Test main thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/FuzzEntryPoints.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

struct FuzzTarget {
    const char* name;
    void (*run)(const std::uint8_t*, std::size_t);
};

TEST(FuzzRegressionTest, ReplaysEveryInputOfEveryTarget) {
    const FuzzTarget targets[] = {
        {"PcapngStreamReaderFuzz", fuzz::fuzzPcapngStreamReader},
        {"AdaptiveSlicingFuzz", fuzz::fuzzAdaptiveSlicing},
        {"SensorImportFuzz", fuzz::fuzzSensorImport},
        {"RapidConnectReassemblerFuzz", fuzz::fuzzRapidConnectReassembler},
        {"CC2531TransferFuzz", fuzz::fuzzCC2531Transfer},
        {"CC2540TransferFuzz", fuzz::fuzzCC2540Transfer},
        {"PcapdPacketFuzz", fuzz::fuzzPcapdPacket},
        {"UbertoothRecordFuzz", fuzz::fuzzUbertoothRecord},
    };
    for (const FuzzTarget& target : targets) {
        const QDir dir(test::fixturePath(QStringLiteral("fuzz/") + target.name));
        const QStringList files = dir.entryList(QDir::Files, QDir::Name);
        // An empty or misplaced folder would pass silently.
        EXPECT_FALSE(files.isEmpty()) << "no inputs in " << dir.path().toStdString();
        for (const QString& name : files) {
            // A crash ends the process before any trace is shown; this line names the input in ctest's
            // output.
            std::fprintf(stderr, "replaying %s\n", qPrintable(dir.filePath(name)));
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            // Exactly sized, as under libFuzzer, so that AddressSanitizer builds catch over-reads.
            const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            target.run(input.data(), input.size());
        }
    }
}

}  // namespace
}  // namespace pallex
