// The FCS check's crc32 (libdeflate) against zlib's, the reference the frame builders use: random buffers at
// every alignment, checksums continued across pieces, and every frame of the real captures and fuzz inputs.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <random>

#include "capture/FrameBuilder.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

std::uint32_t zlibCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(length)));
}

// Every start up to 64 bytes in (where the 802.11 part of a frame begins), to the end and to just before an
// FCS; and the whole buffer in two pieces split at every point up to 64 bytes.
void expectAgreement(const Bytes& bytes, const std::string& what) {
    const std::size_t size = bytes.size();
    const std::uint8_t* data = bytes.data();
    for (std::size_t start = 0; start <= std::min<std::size_t>(size, 64); ++start) {
        for (std::size_t end : {size, size >= 4 ? size - 4 : size}) {
            if (end < start) continue;
            ASSERT_EQ(libdeflate_crc32(0, data + start, end - start), zlibCrc(0, data + start, end - start))
                << what << ": bytes " << start << " to " << end;
        }
        const std::uint32_t first = libdeflate_crc32(0, data, start);
        ASSERT_EQ(libdeflate_crc32(first, data + start, size - start), zlibCrc(0, data, size))
            << what << ": continued at " << start;
    }
}

TEST(Crc32AgreementTest, RandomBuffersAtEveryAlignment) {
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    // Lengths around the word and vector widths the fast paths take, then frame sizes.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 160; ++n) lengths.push_back(n);
    for (int i = 0; i < 200; ++i) lengths.push_back(std::uniform_int_distribution<std::size_t>(161, 9000)(random));
    for (std::size_t length : lengths) {
        Bytes storage(length + 16);
        for (std::uint8_t& byte : storage) byte = static_cast<std::uint8_t>(random());
        const std::size_t offset = length % 16;  // every alignment of the start
        const Bytes buffer(storage.begin() + static_cast<std::ptrdiff_t>(offset),
                           storage.begin() + static_cast<std::ptrdiff_t>(offset + length));
        expectAgreement(buffer, "seed " + std::to_string(seed) + ", " + std::to_string(length) + " random bytes");
        if (HasFatalFailure()) return;
    }
    // Runs of one value, which a table-driven implementation with a wrong entry would get wrong together.
    for (int value : {0x00, 0xFF, 0x80, 0x01}) {
        expectAgreement(Bytes(1600, static_cast<std::uint8_t>(value)), "1600 bytes of " + std::to_string(value));
    }
}

TEST(Crc32AgreementTest, EveryFrameOfTheRealCapturesAndTheFuzzInputs) {
    std::size_t frames = 0;
    const QDir captures(fixturePath(QStringLiteral("captures")));
    for (const QString& name : captures.entryList({QStringLiteral("*.pcap")}, QDir::Files)) {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* pcap = pcap_open_offline(captures.filePath(name).toLocal8Bit().constData(), error);
        ASSERT_NE(pcap, nullptr) << error;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        while (pcap_next_ex(pcap, &header, &data) == 1) {
            expectAgreement(Bytes(data, data + header->caplen), name.toStdString());
            ++frames;
        }
        pcap_close(pcap);
    }
    const QDir inputs(fixturePath(QStringLiteral("fuzz/AdaptiveSlicingFuzz")));
    for (const QString& name : inputs.entryList(QDir::Files)) {
        QFile file(inputs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        expectAgreement(Bytes(bytes.begin(), bytes.end()), name.toStdString());
        ++frames;
    }
    EXPECT_GT(frames, 20u) << "the fixtures are missing";
}

}  // namespace
}  // namespace pallex::test
