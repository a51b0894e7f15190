// The pcap and pcapng writers: block layout byte by byte, accounting, pipes, write errors, and every file read
// back by tshark/capinfos.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <string>
#include <thread>

#include "capture/PallexCaptureFile.h"
#include "capture/PallexCaptureNGFile.h"
#include "platform/ApplicationInfo.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes are copied because a field may sit at an offset that is not aligned for a 32-bit load.
// The value comes out in the host's byte order, and `at + 4` must lie inside the buffer: there is
// no bounds check here.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty buffer and its own size checks fail as well.
Bytes readFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray all = file.readAll();
    return Bytes(all.begin(), all.end());
}

// One pcapng block with its framing removed. A block of total length 36 has a 24-byte body,
// because type, leading length and trailing length take 12.
struct Block {
    std::uint32_t type;
    Bytes body;  // between the leading length and the trailing length
};

// Walks the file from block to block by the length each one declares, checking the framing on the
// way. The packet, layout and pipe tests all rely on it to prove that the stream is well formed as
// well as to split it.
std::vector<Block> blocks(const Bytes& file) {
    std::vector<Block> out;
    std::size_t at = 0;
    // Twelve bytes is the smallest block: type and two lengths around an empty body.
    while (at + 12 <= file.size()) {
        const std::uint32_t total = le32(file, at + 4);
        EXPECT_EQ(total % 4, 0u);
        EXPECT_LE(at + total, file.size());
        // The EXPECTs above do not stop the walk, so this must. A total of 0 would loop forever,
        // and one past the end would build a body from iterators outside the buffer.
        if (total < 12 || at + total > file.size()) break;
        EXPECT_EQ(le32(file, at + total - 4), total) << "trailing length";
        out.push_back({le32(file, at), Bytes(file.begin() + static_cast<long>(at) + 8,
                                             file.begin() + static_cast<long>(at + total) - 4)});
        at += total;
    }
    // Catches a tail too short to be a block, and a walk that broke off early.
    EXPECT_EQ(at, file.size());
    return out;
}

// Options of a block body starting at `from`: code → value (without padding).
std::vector<std::pair<std::uint16_t, Bytes>> options(const Bytes& body, std::size_t from) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    std::size_t at = from;
    while (at + 4 <= body.size()) {
        // Each option starts with a 16-bit code and a 16-bit length. The length counts the value
        // without its padding.
        const std::uint16_t code = le16(body, at), length = le16(body, at + 2);
        out.push_back({code, Bytes(body.begin() + static_cast<long>(at) + 4,
                                   body.begin() + static_cast<long>(at) + 4 + length)});
        // Code 0 ends the list and is kept in the result, so callers count it: one interface name
        // gives two entries.
        if (code == 0) break;
        // Values are padded to a multiple of four: a length of 6 advances by 4 + 8, and a length
        // of 8 also by 4 + 8.
        at += 4 + ((length + 3u) & ~3u);
    }
    return out;
}

std::string asText(const Bytes& value) { return std::string(value.begin(), value.end()); }

// Leaving out `len`, or passing 0, means the packet was captured whole. Tests of cut packets pass
// both, as in caplen 3 of 60.
PacketHeader header(std::int64_t seconds, std::int32_t micros, std::uint32_t caplen, std::uint32_t len = 0) {
    return {seconds, micros, caplen, len != 0 ? len : caplen};
}

class CaptureFileWriterTest : public ::testing::Test {
protected:
    // Both settings outlive a single test. A format preference left behind would change what the
    // next test writes, and the sinks hold a reference to a vector local to the test. This also
    // runs when an ASSERT has ended the test early.
    void TearDown() override {
        Preferences::standard().removeObjectForKey(PreferenceKey::LegacyCaptureFileFormat);
        setLogSinkForTesting({});
    }
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
    std::string spath(const char* name) const { return path(name).toStdString(); }

    // Each test gets its own fixture object and so its own directory, which is deleted with its
    // contents when the fixture goes.
    QTemporaryDir dir_;
};

TEST_F(CaptureFileWriterTest, PcapngLayoutWithTwoInterfaces) {
    const Bytes payload(100, 0x5A);
    {
        // The legacy preference is not set here, so the factory is expected to choose pcapng.
        PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithPath(spath("two.pcapng"), 127);
        ASSERT_TRUE(file);
        file->dumpWithHeader(header(1700000000, 123456, 100), payload.data(), "wlan0", 127);
        file->dumpWithHeader(header(1700000001, 1, 3, 60), payload.data(), "wlan0", 127);
        // A name first seen in mid-stream needs its description written before the packet that
        // refers to it, which puts a second interface block between packets.
        file->dumpWithHeader(header(1700000002, 2, 100), payload.data(), "sensor", 1);
        // Same name, other link type: still filed under the first description of the name.
        file->dumpWithHeader(header(1700000003, 3, 100), payload.data(), "wlan0", 1);
        EXPECT_EQ(file->frames(), 4u);
        // An enhanced packet block costs 32 bytes plus the padded data: 100 gives 132, and 3 is
        // padded to 4 and gives 36. The section and interface blocks are left out of the sum.
        EXPECT_EQ(file->size(), 132u + 36u + 132u + 132u) << "only packet blocks count";
        file->close();
    }
    const std::vector<Block> b = blocks(readFile(path("two.pcapng")));
    ASSERT_EQ(b.size(), 7u);
    // Section header, then interface, two packets, interface, two packets. The last packet adds no
    // third description even though its link type differs.
    const std::uint32_t types[] = {0x0A0D0D0A, 1, 6, 6, 1, 6, 6};
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].type, types[i]) << i;

    // Section header: magic, version 1.0, unknown length, hardware / OS / application texts, end of options.
    const Bytes& shb = b[0].body;
    EXPECT_EQ(le32(shb, 0), 0x1A2B3C4Du);
    EXPECT_EQ(le16(shb, 4), 1);
    EXPECT_EQ(le16(shb, 6), 0);
    std::int64_t sectionLength;
    std::memcpy(&sectionLength, shb.data() + 8, 8);
    EXPECT_EQ(sectionLength, -1);
    // Options follow 16 fixed bytes: magic 4, version 4, section length 8.
    const auto shbOptions = options(shb, 16);
    ASSERT_EQ(shbOptions.size(), 4u);
    EXPECT_EQ(shbOptions[0].first, 2);
    // The terminating zero is part of the option's value and counted in its length, so it has to
    // be appended to the expected text.
    EXPECT_EQ(asText(shbOptions[0].second), PallexCaptureNGFile::hardwareText() + '\0');
    EXPECT_EQ(shbOptions[1].first, 3);
    EXPECT_EQ(asText(shbOptions[1].second), PallexCaptureNGFile::osText() + '\0');
    EXPECT_EQ(shbOptions[2].first, 4);
    EXPECT_EQ(asText(shbOptions[2].second), userApplicationText() + '\0');
    EXPECT_EQ(shbOptions[3].first, 0);

    // Interface descriptions: link type, snapshot length, if_name with its zero, padded.
    EXPECT_EQ(le16(b[1].body, 0), 127);
    EXPECT_EQ(le32(b[1].body, 4), 0u) << "no snapshot length: frames are written whole";
    // Here the fixed part is 8 bytes: link type 2, reserved 2, snapshot length 4.
    const auto if0 = options(b[1].body, 8);
    ASSERT_EQ(if0.size(), 2u);
    EXPECT_EQ(if0[0].first, 2);
    EXPECT_EQ(if0[0].second.size(), 6u) << "5 characters and the terminating zero";
    EXPECT_EQ(asText(if0[0].second), std::string("wlan0") + '\0');
    // In order: the fixed part, the option's code and length, the 6-byte name after padding, and
    // the end-of-options entry.
    EXPECT_EQ(b[1].body.size(), 8u + 4u + 8u + 4u) << "value padded to 8";
    EXPECT_EQ(le16(b[4].body, 0), 1);

    // Packets: interface id, microsecond timestamp split high/low, lengths, data padded.
    const std::uint64_t ts = 1700000000ull * 1000000 + 123456;
    EXPECT_EQ(le32(b[2].body, 0), 0u);
    EXPECT_EQ(le32(b[2].body, 4), static_cast<std::uint32_t>(ts >> 32));
    EXPECT_EQ(le32(b[2].body, 8), static_cast<std::uint32_t>(ts));
    EXPECT_EQ(le32(b[2].body, 12), 100u);
    EXPECT_EQ(b[3].body.size() + 12, 36u) << "caplen 3: one byte of padding, total 36";
    EXPECT_EQ(le32(b[3].body, 12), 3u);
    EXPECT_EQ(le32(b[3].body, 16), 60u);
    // The data starts after 20 fixed bytes, so three bytes fill 20 to 22 and the padding is at 23.
    EXPECT_EQ(b[3].body[23], 0) << "padding is zero";
    // Interface ids are not stored in the descriptions; they count them in file order from 0. So
    // "sensor" is 1, and the last packet goes back to 0.
    EXPECT_EQ(le32(b[5].body, 0), 1u);
    EXPECT_EQ(le32(b[6].body, 0), 0u);
}

TEST_F(CaptureFileWriterTest, TsharkReadsBackWhatWeWrote) {
    const Bytes payload(1500, 0x42);
    for (bool legacy : {false, true}) {
        // Has to be set before the factory is called, which picks the format when it creates the
        // file.
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacy);
        const std::string name = legacy ? "peer.pcap" : "peer.pcapng";
        PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithPath(spath(name.c_str()), 127);
        ASSERT_TRUE(file);
        // All three packets use the link type the file was opened with, since a classic file has
        // room for just one in its header. That lets both formats share the same expectations.
        file->dumpWithHeader(header(1700000000, 250000, 1500), payload.data(), "alpha", 127);
        // The largest microsecond value, in a packet cut to 60 of 1500 bytes.
        file->dumpWithHeader(header(1700000001, 999999, 60, 1500), payload.data(), "beta", 127);
        file->dumpWithHeader(header(1700000002, 0, 1), payload.data(), "alpha", 127);
        file->close();

        const QString out = path(name.c_str());
        // A table row without its header, fields separated by tabs, so the packet count appears as
        // a tab followed by 3.
        ToolResult info = runTool("capinfos", {"-M", "-c", "-T", "-r", "-E", out});
        ASSERT_EQ(info.exitCode, 0) << info.errors.toStdString();
        EXPECT_TRUE(info.output.contains("\t3")) << info.output.toStdString();
        EXPECT_TRUE(info.output.contains(legacy ? "pcap" : "pcapng")) << info.output.toStdString();

        ToolResult fields = runTool("tshark", {"-r", out, "-T", "fields", "-E", "separator=,", "-e",
                                               "frame.time_epoch", "-e", "frame.cap_len", "-e", "frame.len", "-e",
                                               "frame.interface_name", "-e", "frame.encap_type"});
        ASSERT_EQ(fields.exitCode, 0) << fields.errors.toStdString();
        QStringList lines = fields.output.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 3);
        const char* ifnames[] = {"alpha", "beta", "alpha"};
        // tshark prints nine decimals, so 250000 microseconds reads as .250000000.
        const char* times[] = {"1700000000.250000000", "1700000001.999999000", "1700000002.000000000"};
        const char* caps[] = {"1500", "60", "1"};
        for (int i = 0; i < 3; ++i) {
            // Empty parts are kept by split, so a classic file's missing interface name still
            // leaves five fields.
            const QStringList f = lines[i].split(',');
            ASSERT_EQ(f.size(), 5) << lines[i].toStdString();
            EXPECT_EQ(f[0], times[i]);
            EXPECT_EQ(f[1], caps[i]);
            EXPECT_EQ(f[3], legacy ? QString() : QString(ifnames[i])) << "classic files carry no names";
            EXPECT_EQ(f[4], "23") << "802.11 with radiotap";
        }
    }
}

TEST_F(CaptureFileWriterTest, ClassicAccountingAndIdempotentClose) {
    Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, true);
    PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithPath(spath("classic.pcap"), 195);
    ASSERT_TRUE(file);
    // Shows that the preference selected the classic writer and not the pcapng subclass.
    EXPECT_EQ(dynamic_cast<PallexCaptureNGFile*>(file.get()), nullptr);
    const Bytes payload(100, 1);
    file->dumpWithHeader(header(10, 0, 100), payload.data(), "a", 195);
    // Another name and link type are accepted but leave no trace in the file: the header checked
    // below still says 195.
    file->dumpWithHeader(header(11, 0, 60), payload.data(), "b", 1);
    // Each classic record has a 16-byte header and no padding: 116 + 76.
    EXPECT_EQ(file->size(), 192u);
    EXPECT_EQ(file->frames(), 2u);
    file->close();
    // A second close must do nothing, and a packet after it must be dropped without being counted.
    file->close();
    file->dumpWithHeader(header(12, 0, 60), payload.data(), "a", 195);
    EXPECT_EQ(file->frames(), 2u);
    const Bytes bytes = readFile(path("classic.pcap"));
    // The 24-byte file header is on disk but is not part of what size() reports.
    ASSERT_EQ(bytes.size(), 24u + 192u);
    EXPECT_EQ(le32(bytes, 0), 0xA1B2C3D4u);
    EXPECT_EQ(le32(bytes, 16), 262144u) << "covers every frame written, as tcpdump's";
    EXPECT_EQ(le32(bytes, 20), 195u);
}

TEST_F(CaptureFileWriterTest, EmptyCaptureIsAValidFileAndRemoveDeletesIt) {
    for (bool legacy : {false, true}) {
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacy);
        // The name has no extension, so the format can come only from the preference. Both rounds
        // can use the same path because remove() deletes it at the end of each.
        PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithPath(spath("empty"), 1);
        ASSERT_TRUE(file);
        // The leading content is on disk before anything is closed or flushed.
        EXPECT_GT(QFile(path("empty")).size(), 0);
        file->close();
        EXPECT_EQ(runTool("capinfos", {"-c", path("empty")}).exitCode, 0);
        file->remove();
        EXPECT_FALSE(QFile::exists(path("empty")));
    }
}

// Lengths above 65535 and, in the last packet, above the 262144 that the classic header announces:
// none may be cut.
TEST_F(CaptureFileWriterTest, OversizedPacketIsKeptWhole) {
    const Bytes huge(300000, 0x33);
    PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(spath("huge.pcapng"), 1);
    ASSERT_TRUE(file);
    file->dumpWithHeader(header(1, 0, 70000), huge.data(), "eth0", 1);
    file->dumpWithHeader(header(2, 0, 69596), huge.data(), "eth0", 1);
    file->dumpWithHeader(header(3, 0, 300000, 400000), huge.data(), "eth0", 1);
    file->close();
    const std::vector<Block> b = blocks(readFile(path("huge.pcapng")));
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(le32(b[2].body, 12), 70000u);
    EXPECT_EQ(le32(b[2].body, 16), 70000u);
    EXPECT_EQ(le32(b[3].body, 12), 69596u);
    EXPECT_EQ(le32(b[4].body, 12), 300000u);
    EXPECT_EQ(le32(b[4].body, 16), 400000u);
    // All three lengths are multiples of four, so no padding enters the sum. The count stays
    // readable after close().
    EXPECT_EQ(file->size(), 32u + 70000u + 32u + 69596u + 32u + 300000u);
}

TEST_F(CaptureFileWriterTest, WriterOnAPipeStreamsAndClosesIt) {
    for (bool legacy : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacy);
        // The writer takes over the write end, so the test closes only the read end.
        PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithFileHandle(fds[1], 1);
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->path());
        Bytes received;
        // Reading has to go on while packets are written. The stream is 80,024 bytes in classic
        // form and 96,000 of packet blocks in pcapng, more than a Linux pipe holds by default, so
        // without a reader the writer would block.
        std::thread reader([&] {
            std::uint8_t chunk[4096];
            ssize_t n;
            while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.insert(received.end(), chunk, chunk + n);
        });
        const Bytes payload(64, 7);
        for (int i = 0; i < 1000; ++i) file->dumpWithHeader(header(i, 0, 64), payload.data(), "eth0", 1);
        file->close();  // the reader sees the end of the stream only if the write end is closed
        // `received` belongs to the reader thread until this join; only afterwards may the checks
        // below look at it.
        reader.join();
        close(fds[0]);
        if (legacy) {
            // File header, then 1000 records of 16 + 64 bytes.
            EXPECT_EQ(received.size(), 24u + 1000u * 80u);
        } else {
            EXPECT_EQ(blocks(received).size(), 1002u) << "section, interface, 1000 packets";
        }
    }
}

TEST_F(CaptureFileWriterTest, WriteErrorsStopTheWriterAndAreReported) {
    std::vector<std::string> log;
    setLogSinkForTesting([&](std::string_view line) { log.emplace_back(line); });
    const Bytes payload(1000, 9);
    // A reader that has gone away: EPIPE, whichever format.
    for (bool legacy : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // With no read end left, a write fails with EPIPE. That needs SIGPIPE to be ignored or
        // blocked, as its default action would end the process.
        close(fds[0]);
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacy);
        PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithFileHandle(fds[1], 1);
        ASSERT_TRUE(file);
        for (int i = 0; i < 100; ++i) file->dumpWithHeader(header(i, 0, 1000), payload.data(), "eth0", 1);
        // Pushes out whatever is still buffered, so the error must be known by now however much
        // the writer holds back.
        file->flush();
        ASSERT_TRUE(file->writeError()) << (legacy ? "pcap" : "pcapng");
        EXPECT_EQ(file->writeError()->code, EPIPE);
        EXPECT_NE(file->writeError()->message.find("Broken pipe"), std::string::npos);
        // The count is taken here instead of being a fixed number, because how many packets are
        // accepted before the error shows depends on buffering.
        const std::uint64_t frames = file->frames();
        file->dumpWithHeader(header(1, 0, 1000), payload.data(), "eth0", 1);
        EXPECT_EQ(file->frames(), frames) << "nothing more is accepted after the error";
        file->close();
    }
    // A full disk.
    PallexCaptureFile::Ptr full = PallexCaptureNGFile::initWithPath("/dev/full", 1);
    ASSERT_TRUE(full);
    full->dumpWithHeader(header(1, 0, 1000), payload.data(), "eth0", 1);
    // No flush this time: closing alone has to bring the error to light, and it must still be
    // readable afterwards.
    full->close();
    ASSERT_TRUE(full->writeError());
    EXPECT_EQ(full->writeError()->code, ENOSPC);
    EXPECT_FALSE(log.empty());
}

TEST_F(CaptureFileWriterTest, OpenFailuresAreLoggedAndGiveNoWriter) {
    std::vector<std::string> log;
    setLogSinkForTesting([&](std::string_view line) { log.emplace_back(line); });
    // The parent directory does not exist, and neither format may create it.
    const std::string missing = spath("no-such-dir/x");
    EXPECT_FALSE(PallexCaptureNGFile::initWithPath(missing, 1));
    EXPECT_FALSE(PallexCaptureFile::initWithPath(missing, 1));
    EXPECT_FALSE(PallexCaptureNGFile::initWithFileHandle(-1, 1));
    // A valid descriptor that cannot be written to, unlike -1 above, so it must be turned down for
    // its access mode.
    const int readOnly = open("/dev/null", O_RDONLY);
    EXPECT_FALSE(PallexCaptureNGFile::initWithFileHandle(readOnly, 1));
    // fcntl fails on a closed descriptor. The check comes before anything else is opened, since a
    // new file could be given the same number.
    EXPECT_EQ(fcntl(readOnly, F_GETFD), -1) << "the descriptor was taken over and closed";
    // One line for each of the four refusals, in call order.
    ASSERT_EQ(log.size(), 4u);
    // The first message is compared in full. The next two are matched only up to the reason, whose
    // wording is left open.
    EXPECT_EQ(log[0], "pcap_ng_dump_open() failed for file " + missing + ": " + missing + ": No such file or directory");
    EXPECT_EQ(log[1].rfind("pcap_dump_open() failed for file " + missing + ": ", 0), 0u) << log[1];
    EXPECT_EQ(log[2].rfind("pcap_ng_dump_fopen() failed for file handle -1: ", 0), 0u) << log[2];
}

}  // namespace
}  // namespace pallex::test
