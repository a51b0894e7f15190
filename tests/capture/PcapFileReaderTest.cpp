// PcapFileReader against libpcap on the same files: records of every size, including ones larger than a read
// and ones across read boundaries, in both timestamp resolutions; which files it leaves to libpcap; and the
// damaged ends libpcap also refuses. Test main thread.
#include "capture/PcapFileReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One record as it goes into the file. capturedLength is written as given and need not match
// data.size(), which lets a test announce bytes that never follow. The fraction counts
// microseconds or nanoseconds, depending on the file's magic.
struct Record {
    std::uint32_t seconds, fraction, capturedLength, originalLength;
    Bytes data;
};

// Appends the value as it lies in this machine's memory, or reversed when swapped is set, so
// "swapped" means the opposite of the host's order and not a fixed endianness.
void put32(Bytes& out, std::uint32_t value, bool swapped) {
    if (swapped) value = __builtin_bswap32(value);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + 4);
}

// Builds a 24-byte file header, then for each record a 16-byte header and its data with no padding
// between records. The tests that cut files short count on these sizes.
Bytes classicFile(std::uint32_t magic, const std::vector<Record>& records, bool swapped = false,
                  std::uint16_t major = 2, std::uint32_t snapLength = 262144, std::uint32_t linkType = 105) {
    Bytes out;
    put32(out, magic, swapped);
    // Major and minor are two 16-bit fields, so each is swapped in place; put32 would also
    // exchange them. On a little-endian host version 2.4 gives the bytes 02 00 04 00, and swapped
    // 00 02 00 04.
    const std::uint32_t version = swapped ? (std::uint32_t{major} << 8 | 4u << 24) : (4u << 16 | major);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&version),
               reinterpret_cast<const std::uint8_t*>(&version) + 4);
    // Time zone offset and timestamp accuracy, both zero in practice.
    put32(out, 0, swapped);
    put32(out, 0, swapped);
    put32(out, snapLength, swapped);
    put32(out, linkType, swapped);  // 105: IEEE 802.11
    for (const Record& r : records) {
        put32(out, r.seconds, swapped);
        put32(out, r.fraction, swapped);
        put32(out, r.capturedLength, swapped);
        put32(out, r.originalLength, swapped);
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

class PcapFileReaderTest : public ::testing::Test {
protected:
    // The counter gives each file of a test its own name, so a later one does not overwrite one
    // still open. The directory goes away with the fixture.
    QString write(const Bytes& bytes) {
        return test::writeFile(
            dir_.filePath(QStringLiteral("f%1.pcap").arg(++files_)),
            QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
    // The caller keeps the returned owner in a variable declared before the reader, so the
    // descriptor is still open for as long as the reader exists.
    static UniqueFd openFd(const QString& path) {
        return UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    }
    QTemporaryDir dir_;
    int files_ = 0;
};

TEST_F(PcapFileReaderTest, ReadsWhatLibpcapReads) {
    const struct {
        const char* name;
        std::uint32_t magic, snapLength, linkType;
        std::uint32_t largeLength;  // every 997th record (from the 6th)
    } cases[] = {
        {"microseconds, frames up to the 802.11 maximum", 0xa1b2c3d4, 262144, 105, 262144},
        {"nanoseconds, D-Bus messages larger than one read", 0xa1b23c4d, 0, 231, 1'500'000},
        {"frames cut to a small snapshot length", 0xa1b2c3d4, 100, 105, 5000},
        {"a frame beyond the 802.11 maximum ends the file with an error", 0xa1b2c3d4, 262144, 105, 262145},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed, restarted for each case, makes a failure repeatable.
        std::minstd_rand random(7);
        auto draw = [&random](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
        std::vector<Record> records;
        for (int i = 0; i < 3000; ++i) {
            // Indexes 5, 1002, 1999 and 2996 get the large length, multiples of 500 are empty, and
            // the rest have 0 to 2399 bytes. The varied sizes make records fall across read
            // boundaries at many different offsets.
            std::uint32_t length = i % 997 == 5 ? c.largeLength : draw(2400);
            if (i % 500 == 0) length = 0;
            Bytes data(length);
            for (auto& b : data) b = static_cast<std::uint8_t>(random());
            // The original length exceeds the captured one by 0, 1 or 2, so the two cannot be
            // confused unnoticed.
            records.push_back({1700000000u + static_cast<std::uint32_t>(i), draw(1000000), length,
                               length + static_cast<std::uint32_t>(i % 3), std::move(data)});
        }
        const QString path = write(classicFile(c.magic, records, false, 2, c.snapLength, c.linkType));
        UniqueFd fd = openFd(path);
        PcapFileReader reader(fd.get());
        Result<bool> ours = reader.open();
        // Checks both levels: the Result must hold a value, and that value must be true, meaning
        // the reader takes the file itself.
        ASSERT_TRUE(ours && *ours);
        char error[PCAP_ERRBUF_SIZE] = {};
        pcap_t* pcap = pcap_open_offline(QFile::encodeName(path).constData(), error);
        ASSERT_NE(pcap, nullptr) << error;
        pcap_pkthdr* expected = nullptr;
        const u_char* expectedData = nullptr;
        std::size_t count = 0;
        int status = 0;
        // Both readers advance in step, with libpcap deciding how many records there are. Its
        // header and data pointers are good only until its next call, so each record is compared
        // at once.
        while ((status = pcap_next_ex(pcap, &expected, &expectedData)) == 1) {
            Result<std::optional<PcapFileReader::Packet>> got = reader.nextPacket();
            ASSERT_TRUE(got && got->has_value()) << "record " << count;
            const PcapFileReader::Packet& packet = **got;
            ASSERT_EQ(packet.header.seconds, expected->ts.tv_sec) << count;
            // Opened this way libpcap reports microseconds even for a nanosecond file, so a stored
            // fraction of 123456 is expected as 123.
            ASSERT_EQ(packet.header.microseconds, expected->ts.tv_usec) << count;
            // Compared with libpcap's length and not the generated one, because a small snapshot
            // length makes the two differ.
            ASSERT_EQ(packet.header.capturedLength, expected->caplen) << count;
            ASSERT_EQ(packet.header.originalLength, expected->len) << count;
            ASSERT_TRUE(std::equal(packet.data.begin(), packet.data.end(), expectedData)) << count;
            ++count;
        }
        pcap_close(pcap);
        // One read past libpcap's last record must show how the file ended: a failed Result for
        // damage, an empty optional for a normal end.
        Result<std::optional<PcapFileReader::Packet>> end = reader.nextPacket();
        // The 262144 limit depends on the link type: the D-Bus case has records of 1500000 bytes
        // and must still read to its end.
        ASSERT_EQ(status == PCAP_ERROR, c.largeLength > 262144 && c.linkType == 105) << "libpcap's verdict";
        if (status == PCAP_ERROR) {
            // Records 0 to 4 come through; index 5 is the first oversized one.
            EXPECT_EQ(count, 5u);
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message,
                      "invalid packet capture length 262145, bigger than the maximum of 262144");
        } else {
            EXPECT_EQ(count, records.size());
            ASSERT_TRUE(end);
            EXPECT_FALSE(end->has_value());
        }
    }
}

TEST_F(PcapFileReaderTest, LeavesOtherFilesToLibpcapAndRefusesDamagedEnds) {
    const Record frame{1, 2, 4, 4, {1, 2, 3, 4}};
    // Files that open() declines by returning a successful false. That is not an error, so a
    // caller can tell "use libpcap for this" from a failed read.
    const struct {
        const char* name;
        Bytes bytes;
    } leftToLibpcap[] = {
        {"other byte order", classicFile(0xa1b2c3d4, {frame}, true)},
        {"other byte order, nanoseconds", classicFile(0xa1b23c4d, {frame}, true)},
        {"version 1", classicFile(0xa1b2c3d4, {frame}, false, 1)},
        {"pcapng", Bytes{0x0a, 0x0d, 0x0d, 0x0a, 28,   0,    0,    0,    0x4d, 0x3c, 0x2b, 0x1a, 1, 0,
                         0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 28,   0,    0, 0}},
        {"shorter than a file header", Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0}},
    };
    for (const auto& c : leftToLibpcap) {
        UniqueFd fd = openFd(write(c.bytes));
        PcapFileReader reader(fd.get());
        Result<bool> ours = reader.open();
        ASSERT_TRUE(ours) << c.name;
        EXPECT_FALSE(*ours) << c.name;
    }

    // 64 bytes: 24 of file header and two records of 16 + 4. The second record starts at 44, so
    // removing 12 bytes leaves 8 of its header, and removing 1 leaves 3 of its 4 data bytes.
    Bytes whole = classicFile(0xa1b2c3d4, {frame, frame});
    const struct {
        const char* name;
        Bytes bytes;
        // Only the part of the message that tells this damage from the others.
        const char* message;
    } damaged[] = {
        {"record header cut", Bytes(whole.begin(), whole.end() - 12), "header is cut short (8 of 16"},
        {"data cut", Bytes(whole.begin(), whole.end() - 1), "record is cut short (3 of 4"},
        {"absurd length", classicFile(0xa1b2c3d4, {frame, Record{1, 2, 0x7fffffff, 0x7fffffff, {}}}),
         "invalid packet capture length 2147483647"},
    };
    for (const auto& c : damaged) {
        UniqueFd fd = openFd(write(c.bytes));
        PcapFileReader reader(fd.get());
        Result<bool> ours = reader.open();
        ASSERT_TRUE(ours && *ours) << c.name;
        // The damage sits in the second record, so it must not cost the intact one before it.
        Result<std::optional<PcapFileReader::Packet>> first = reader.nextPacket();
        ASSERT_TRUE(first && first->has_value()) << c.name << ": the whole first frame is still read";
        Result<std::optional<PcapFileReader::Packet>> second = reader.nextPacket();
        ASSERT_FALSE(second) << c.name;
        EXPECT_EQ(second.error().code, EBADMSG) << c.name;
        EXPECT_NE(second.error().message.find(c.message), std::string::npos) << second.error().message;
        // A further call must fail too, and not report a normal end or resume somewhere inside the
        // damaged record.
        EXPECT_FALSE(reader.nextPacket()) << c.name << ": the error stays";
    }
}

}  // namespace
}  // namespace pallex
