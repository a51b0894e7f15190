// The writers under faults and at their limits: exclusive locked creation, a full disk (a real tmpfs), a
// write-behind thread held up and then failing, frames beyond 64 KiB, a pipe whose reader stalls, and
// link-type numbering checked against libpcap itself. Every file is read back by capinfos/tshark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <csignal>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "capture/FileWriteBehind.h"
#include "capture/LinkType.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexCaptureNGFile.h"
#include "capture/PcapFileReader.h"
#include "capture/PcapngStreamReader.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The second field is the fraction of a second, left at 0. Captured and original length get the
// same value, so no frame written through this helper counts as truncated.
PacketHeader header(std::int64_t seconds, std::uint32_t caplen) {
    return {seconds, 0, caplen, caplen};
}

// The format preference lives in a store shared by the whole process and the tmpfs in the system's
// mount table, so neither goes away with the fixture object. TearDown has to undo both, or later
// tests would inherit them.
class CaptureFileFaultsTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. The mount has to go before dir_ is destroyed, since a
    // mounted directory cannot be removed; MNT_DETACH lets that work even when a test that
    // returned early still holds a file open on the disk.
    void TearDown() override {
        Preferences::standard().removeObjectForKey(PreferenceKey::LegacyCaptureFileFormat);
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    }
    // Picks what the next createCaptureFile() writes: true gives classic pcap, false gives pcapng.
    // Call it before creating the file.
    static void useLegacy(bool legacy) {
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacy);
    }
    std::string spath(const std::string& name) const {
        return dir_.filePath(QString::fromStdString(name)).toStdString();
    }
    // A tmpfs of the given size under the temp dir; unmounted in TearDown.
    std::string tinyDisk(const char* size) {
        // Mounting needs root or an equivalent capability. On failure the result is an empty
        // string, so callers must check it before building a path from it, or the file would land
        // in the root directory.
        mount_ = spath("disk");
        EXPECT_EQ(mkdir(mount_.c_str(), 0700), 0);
        const std::string options = std::string("size=") + size + ",nr_inodes=16";
        if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
            return {};
        }
        // Set only once the mount has succeeded, so that TearDown does not try to detach a plain
        // directory.
        mounted_ = true;
        return mount_;
    }

    QTemporaryDir dir_;
    std::string mount_;
    bool mounted_ = false;
};

// The -1 values stand until a run fills them in. A count that cannot be parsed becomes 0, not -1,
// because toInt() returns 0 on failure.
struct Capinfos {
    int exitCode = -1;
    int frames = -1;
    QString all;
};

Capinfos capinfos(const std::string& path) {
    // With -T and -r the tool prints one tab-separated row and no heading, and -c limits it to the
    // packet count. The count is therefore the last field: a row ending in a tab and 42 gives
    // frames = 42.
    const ToolResult result = runTool("capinfos", {"-M", "-T", "-r", "-c", QString::fromStdString(path)});
    // Both output streams are joined because the callers search the text for warnings such as "cut
    // short", which may be on either.
    return {result.exitCode, result.output.trimmed().section('\t', -1).toInt(),
            result.output + result.errors};
}

TEST_F(CaptureFileFaultsTest, CreationIsExclusivePrivateAndLockedUntilTheWriterGoes) {
    for (bool legacy : {false, true}) {
        useLegacy(legacy);
        const std::string path = spath(legacy ? "a.pcap" : "a.pcapng");
        Result<PallexCaptureFile::Ptr> file = PallexCaptureFile::createCaptureFile(path, 1);
        ASSERT_TRUE(file) << file.error().message;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // The path now exists, so a second creation must be refused rather than truncate the
        // capture in progress. The message has to carry the path as well as the code.
        Result<PallexCaptureFile::Ptr> again = PallexCaptureFile::createCaptureFile(path, 1);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, EEXIST);
        EXPECT_NE(again.error().message.find(path), std::string::npos) << again.error().message;
        EXPECT_FALSE(PallexCaptureFile::createCaptureFileWithPath(path, 1));

        // Another process scanning the folder sees the lock for as long as the writer exists, closed or not.
        const auto lockedByOthers = [&] {
            // An flock lock belongs to the open file description, so a fresh open() in this same
            // process conflicts with the writer just as another process would. If the probe does
            // get the lock, closing its descriptor gives it back, so probing leaves no trace.
            const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(other, 0);
            const bool locked = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            close(other);
            return locked;
        };
        EXPECT_TRUE(lockedByOthers());
        (*file)->close();
        // close() finishes the file but the lock stays; it is the destruction of the writer by
        // reset() that releases it.
        EXPECT_TRUE(lockedByOthers());
        file->reset();
        EXPECT_FALSE(lockedByOthers());
        EXPECT_EQ(capinfos(path).exitCode, 0);
    }
}

TEST_F(CaptureFileFaultsTest, AFullDiskLeavesAWholeFileThatMatchesTheCounts) {
    const std::string disk = tinyDisk("64k");
    ASSERT_FALSE(disk.empty());
    // Frame sizes that do not divide the disk, so the last record is cut in the middle.
    const Bytes payload(1499, 0x5A);
    for (bool legacy : {false, true}) {
        useLegacy(legacy);
        const std::string path = disk + (legacy ? "/full.pcap" : "/full.pcapng");
        Result<PallexCaptureFile::Ptr> created = PallexCaptureFile::createCaptureFile(path, 1);
        ASSERT_TRUE(created) << created.error().message;
        PallexCaptureFile& file = **created;
        // The largest possible frame is 1000 + 199 = 1199 bytes, within the 1499 of payload. Two
        // hundred such frames come to over 220,000 bytes against a 64 KiB disk, so the loop ends
        // through the write error and not through its bound.
        for (int i = 0; i < 200 && !file.writeError(); ++i) {
            file.dumpWithHeader(header(1700000000 + i, 1000 + static_cast<std::uint32_t>(i)), payload.data(),
                                "eth0", 1);
            // Flushes at frames 0, 7, 14 and so on, so the disk is met at varying fill levels of
            // the buffer.
            if (i % 7 == 0) file.flush();
        }
        file.close();
        ASSERT_TRUE(file.writeError()) << "the disk never filled";
        EXPECT_EQ(file.writeError()->code, ENOSPC);
        EXPECT_NE(file.writeError()->message.find(std::strerror(ENOSPC)), std::string::npos);
        EXPECT_NE(file.writeError()->message.find(path), std::string::npos);
        // Guards against an empty pass: a writer that dropped everything would also have matching
        // counts.
        EXPECT_GT(file.frames(), 10u);

        const Capinfos info = capinfos(path);
        EXPECT_EQ(info.exitCode, 0) << info.all.toStdString();
        EXPECT_FALSE(info.all.contains("cut short")) << info.all.toStdString();
        EXPECT_FALSE(info.all.contains("truncated", Qt::CaseInsensitive)) << info.all.toStdString();
        EXPECT_EQ(info.frames, static_cast<int>(file.frames()));
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        const std::uint64_t headers = legacy ? 24 : static_cast<std::uint64_t>(status.st_size) - file.size();
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file.size() + headers);
        if (legacy) {
            // Each classic record is a 16-byte header plus its frame. Three frames would give 1016
            // + 1017 + 1018 = 3051, and the file would be 24 bytes longer, because size() leaves
            // out the file header.
            std::uint64_t records = 0;
            for (std::uint64_t i = 0; i < file.frames(); ++i) records += 16 + 1000 + i;
            EXPECT_EQ(file.size(), records);
        }
        // The writer goes before the unlink: a deleted file that is still open keeps its blocks,
        // and the pcapng or pcap round that follows needs the whole disk again.
        created->reset();
        ::unlink(path.c_str());
    }
}

// As a fast source writes: the queue runs empty after every few frames and nothing waits for the disk, so
// the failure is found a few buffers after the write that met it. Every frame accepted is either in the file
// or taken back, never both, never neither.
TEST_F(CaptureFileFaultsTest, AFullDiskFoundBehindTheWriterTakesBackWhatWasNotWritten) {
    const std::string disk = tinyDisk("1m");
    ASSERT_FALSE(disk.empty());
    // Long enough for the largest frame below, 700 + 799 = 1499 bytes. Around a thousand frames
    // fill the 1 MiB disk, well inside the 5000 allowed.
    const Bytes payload(1499, 0xA5);
    for (bool legacy : {false, true}) {
        useLegacy(legacy);
        const std::string path = disk + (legacy ? "/behind.pcap" : "/behind.pcapng");
        Result<PallexCaptureFile::Ptr> created = PallexCaptureFile::createCaptureFile(path, 1);
        ASSERT_TRUE(created) << created.error().message;
        PallexCaptureFile& file = **created;
        std::uint64_t accepted = 0;
        for (int i = 0; i < 5000 && !file.writeError(); ++i) {
            file.dumpWithHeader(header(1700000000 + i, 700 + static_cast<std::uint32_t>(i % 800)),
                                payload.data(), "eth0", 1);
            if (!file.writeError()) ++accepted;  // else this frame was refused, not accepted
            // Hands over what is buffered after frames 4, 9, 14 and so on without waiting for it,
            // unlike flush() in the test above. That is what lets frames be accepted after the
            // write that will fail.
            if (i % 5 == 4) file.startFlush();
        }
        file.close();
        ASSERT_TRUE(file.writeError()) << "the disk never filled";
        EXPECT_EQ(file.writeError()->code, ENOSPC);
        // Reading this counter also clears it, so the value is kept in a local before the sum. If
        // 1000 frames were accepted and 990 are in the file, it must be 10.
        const std::uint64_t takenBack = file.takeFramesTakenBack();
        EXPECT_EQ(file.frames() + takenBack, accepted);
        EXPECT_EQ(file.takeFramesTakenBack(), 0u) << "told once";

        const Capinfos info = capinfos(path);
        EXPECT_EQ(info.exitCode, 0) << info.all.toStdString();
        EXPECT_FALSE(info.all.contains("cut short")) << info.all.toStdString();
        EXPECT_EQ(info.frames, static_cast<int>(file.frames()));
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        if (legacy) {
            EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file.size() + 24);
        }
        created->reset();
        ::unlink(path.c_str());
    }
}

// The write-behind thread held up by its output (a pipe kept full stands for a slow disk): what is handed
// over meanwhile joins the buffer waiting, and comes out whole and in order; when the output then fails,
// everything not written is told as lost, frames and bytes.
TEST(FileWriteBehindTest, BehindItKeepsTheOrderAndAFailureLosesWhatItHeld) {
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a pipe that has no reader returns EPIPE instead of killing
    // the process. The failing round depends on that.
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the reader goes" : "the reader catches up");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The kernel rounds the size up to whole pages and returns what it granted, hence the
        // comparison with "at least". The stuffing is then sized from the real capacity, so that
        // not one more byte fits.
        ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
        const Bytes stuffing(static_cast<std::size_t>(::fcntl(ends[1], F_GETPIPE_SZ)), 0xEE);
        ASSERT_EQ(::write(ends[1], stuffing.data(), stuffing.size()), static_cast<ssize_t>(stuffing.size()));

        Bytes expected;
        std::uint64_t frames = 0, countedBytes = 0;
        {
            // The inner block destroys the writer, and with it its use of the descriptor, before
            // the pipe ends are closed below.
            FileWriteBehind writer(ends[1], 4096, 2);
            FileWriteBehind::Buffer pending;
            pending.bytes.resize(4096);
            // Seven hand-overs of two 250-byte records: the first blocks in the full pipe, the other six fit
            // together in the second buffer.
            for (int handOver = 0; handOver < 7; ++handOver) {
                for (int record = 0; record < 2; ++record) {
                    // Values run from 0 to 13, one per record, so a lost, repeated or swapped
                    // record shows up in the byte comparison.
                    const auto value = static_cast<std::uint8_t>(handOver * 2 + record);
                    std::fill_n(pending.bytes.begin() + static_cast<std::ptrdiff_t>(pending.length), 250, value);
                    expected.insert(expected.end(), 250, value);
                    pending.length += 250;
                    // The first field is where the record ends in the buffer, the second whether
                    // it counts as a frame. Each hand-over adds {250, true, 250} and {500, false,
                    // 250}, so seven of them hold 3500 bytes but count as 7 frames and 1750 bytes.
                    pending.records.push_back({pending.length, record == 0, 250});
                    frames += record == 0 ? 1 : 0;
                    countedBytes += record == 0 ? 250 : 0;
                }
                writer.write(pending);
                // write() must give the buffer back empty yet still large enough, since the next
                // round fills it again without resizing.
                EXPECT_EQ(pending.length, 0u);
                EXPECT_TRUE(pending.records.empty());
            }
            EXPECT_FALSE(writer.failed());
            if (fail) {
                ::close(ends[0]);
                // Marks the read end as closed, so the cleanup after the block does not close it
                // twice.
                ends[0] = -1;
            } else {
                // The reader takes the stuffing and then all 3500 bytes, and is joined before
                // settle() is called, so the data must come out without settle() pushing it. A
                // read may return less than asked, hence the loop.
                std::thread([&] {
                    Bytes got(stuffing.size() + expected.size());
                    std::size_t have = 0;
                    while (have < got.size()) {
                        const ssize_t n = ::read(ends[0], got.data() + have, got.size() - have);
                        if (n <= 0) break;
                        have += static_cast<std::size_t>(n);
                    }
                    EXPECT_EQ(have, got.size());
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 4096));
                }).join();
            }
            const FileWriteBehind::Settled settled = writer.settle();
            if (fail) {
                EXPECT_EQ(settled.error, std::optional<int>(EPIPE));
                EXPECT_TRUE(writer.failed());
                // The pipe was full from the start, so no byte of the first buffer can have gone
                // in.
                EXPECT_EQ(settled.writtenBytes, 0u);
                EXPECT_EQ(settled.lostFrames, frames);
                EXPECT_EQ(settled.lostBytes, countedBytes);
                // Handed over after the failure: lost at once, and told by the next settle().
                pending.length = 250;
                pending.records.push_back({250, true, 250});
                writer.write(pending);
                const FileWriteBehind::Settled after = writer.settle();
                EXPECT_EQ(after.error, std::optional<int>(EPIPE));
                // One, not eight: settle() reports losses since the previous call, while the error
                // itself stays.
                EXPECT_EQ(after.lostFrames, 1u);
            } else {
                EXPECT_FALSE(settled.error);
                EXPECT_EQ(settled.writtenBytes, expected.size());
                EXPECT_EQ(settled.lostFrames, 0u);
            }
        }
        if (ends[0] >= 0) ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST_F(CaptureFileFaultsTest, FramesBeyond64KiBPassFromReaderToWriterWhole) {
    // An 80,000-byte frame (BIG TCP with GRO on loopback) in a pcapng file, as a capture tool writes it.
    Bytes frame(80000);
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so data shifted by a
    // smaller amount fails the comparison.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    const std::string input = spath("big-in.pcapng");
    {
        // Created as pcapng directly, whatever the preference says. The block ends the writer
        // before the file is read. The 60-byte frame after the large one shows that reading
        // resumes at the right place.
        PallexCaptureFile::Ptr writer = PallexCaptureNGFile::initWithPath(input, 1);
        ASSERT_TRUE(writer);
        writer->dumpWithHeader(header(1700000000, 80000), frame.data(), "lo", 1);
        writer->dumpWithHeader(header(1700000001, 60), frame.data(), "lo", 1);
    }
    for (bool legacy : {false, true}) {
        useLegacy(legacy);
        const std::string output = spath(legacy ? "big-out.pcap" : "big-out.pcapng");
        {
            const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            PcapngStreamReader reader(fd);
            Result<PallexCaptureFile::Ptr> writer = PallexCaptureFile::createCaptureFile(output, 1);
            ASSERT_TRUE(writer) << writer.error().message;
            for (;;) {
                auto next = reader.nextPacket();
                ASSERT_TRUE(next) << next.error().message;
                // An error and the end of the file are separate results: the first fails the
                // assertion above, the second is a success holding no packet.
                if (!next->has_value()) break;
                const auto& packet = **next;
                (*writer)->dumpWithHeader(
                    {packet.seconds, static_cast<std::int32_t>(packet.nanoseconds / 1000),
                     packet.capturedLength, packet.originalLength},
                    packet.data.data(), "lo", packet.linkType);
            }
            EXPECT_EQ((*writer)->frames(), 2u);
            close(fd);
        }
        const ToolResult fields =
            runTool("tshark", {"-r", QString::fromStdString(output), "-T", "fields", "-E", "separator=,",
                               "-e", "frame.cap_len", "-e", "frame.len"});
        ASSERT_EQ(fields.exitCode, 0) << fields.errors.toStdString();
        EXPECT_EQ(fields.output.trimmed(), "80000,80000\n60,60") << (legacy ? "pcap" : "pcapng");
        EXPECT_FALSE(fields.errors.contains("cut short")) << fields.errors.toStdString();
        EXPECT_FALSE(fields.errors.contains("larger than", Qt::CaseInsensitive))
            << fields.errors.toStdString();

        // Our readers and libpcap see the whole frame too, byte for byte.
        char error[PCAP_ERRBUF_SIZE] = {};
        pcap_t* pcap = pcap_open_offline(output.c_str(), error);
        ASSERT_NE(pcap, nullptr) << error;
        pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        ASSERT_EQ(pcap_next_ex(pcap, &h, &data), 1);
        // libpcap cuts a classic pcap record to the snapshot length in the file header, so this
        // also proves that the header allows 80,000 bytes. It must hold before the memcmp, which
        // reads that many.
        ASSERT_EQ(h->caplen, 80000u);
        EXPECT_EQ(std::memcmp(data, frame.data(), frame.size()), 0);
        pcap_close(pcap);
    }
}

TEST_F(CaptureFileFaultsTest, AStalledReaderEndsTheWriteAtTheDeadlineOrAtAbandon) {
    // A hundred of these make 400,000 bytes, far more than a default Linux pipe holds. The read
    // end stays open but unread, so writes stall instead of failing with EPIPE.
    const Bytes payload(4000, 1);
    for (bool legacy : {false, true}) {
        useLegacy(legacy);
        // Times out.
        {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithFileHandle(fds[1], 1);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->writeTimeout(), 2000ms);
            EXPECT_EQ(file->startTimeout(), 15000ms) << "an analyser takes a while to start reading";
            // Has to bound the wait for a reader to start as well: nobody ever reads here, and 15
            // seconds would break the 1500 ms limit below.
            file->setWriteTimeout(300ms);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 100 && !file->writeError(); ++i) {
                file->dumpWithHeader(header(i, 4000), payload.data(), "eth0", 1);
            }
            file->flush();
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(file->writeError());
            EXPECT_EQ(file->writeError()->code, ETIMEDOUT);
            EXPECT_NE(file->writeError()->message.find("capture stream"), std::string::npos);
            EXPECT_NE(file->writeError()->message.find("300 ms"), std::string::npos)
                << file->writeError()->message;
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 1500ms);
            file->close();
            close(fds[0]);
        }
        // Abandoned from another thread while it waits.
        {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            PallexCaptureFile::Ptr file = PallexCaptureFile::createCaptureFileWithFileHandle(fds[1], 1);
            ASSERT_TRUE(file);
            // Far above the 2000 ms checked below, so only abandon() can end the wait in time.
            file->setWriteTimeout(30000ms);
            std::thread stopper([&] {
                std::this_thread::sleep_for(200ms);
                file->abandon();
            });
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 100 && !file->writeError(); ++i) {
                file->dumpWithHeader(header(i, 4000), payload.data(), "eth0", 1);
            }
            file->flush();
            const auto took = std::chrono::steady_clock::now() - start;
            // Joined before the next ASSERT, because returning with a joinable std::thread would
            // terminate the process, and before the file it refers to goes away.
            stopper.join();
            ASSERT_TRUE(file->writeError());
            EXPECT_EQ(file->writeError()->code, ECANCELED);
            EXPECT_LT(took, 2000ms);
            file->close();
            close(fds[0]);
        }
    }
}

// DLT → LINKTYPE as libpcap writes a savefile header, and LINKTYPE → DLT as it reads one.
TEST(LinkTypeTest, MatchesLibpcapBothWays) {
    for (int dlt = 0; dlt <= 300; ++dlt) {
        pcap_t* dead = pcap_open_dead(dlt, 65535);
        ASSERT_NE(dead, nullptr);
        char* bytes = nullptr;
        std::size_t length = 0;
        FILE* stream = open_memstream(&bytes, &length);
        pcap_dumper_t* dumper = pcap_dump_fopen(dead, stream);
        // Stays empty when libpcap refuses to write a header for this DLT; linkTypeForDlt() must
        // then return nothing as well.
        std::optional<std::uint32_t> written;
        if (dumper != nullptr) {
            // Closing the dumper also closes the memory stream, and only then are bytes and length
            // valid. When no dumper was made, the stream is still the test's to close. The link
            // type sits at offset 20 of the 24-byte header.
            pcap_dump_close(dumper);
            std::uint32_t value = 0;
            std::memcpy(&value, bytes + 20, 4);
            written = value;
        } else {
            std::fclose(stream);
        }
        std::free(bytes);
        pcap_close(dead);
        EXPECT_EQ(linkTypeForDlt(dlt), written) << "DLT " << dlt;
    }
    for (std::uint32_t linkType = 0; linkType <= 300; ++linkType) {
        // The little-endian magic number and version 2.4; the remaining bytes are zero until the
        // snapshot length and link type are copied in. With no packets after it, the header alone
        // is enough for libpcap to open.
        std::uint8_t file[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0};
        const std::uint32_t snap = 65535;
        std::memcpy(file + 16, &snap, 4);
        std::memcpy(file + 20, &linkType, 4);
        FILE* stream = fmemopen(file, sizeof file, "rb");
        char error[PCAP_ERRBUF_SIZE] = {};
        pcap_t* pcap = pcap_fopen_offline(stream, error);
        ASSERT_NE(pcap, nullptr) << error;
        EXPECT_EQ(dltForLinkType(linkType), pcap_datalink(pcap)) << "LINKTYPE " << linkType;
        pcap_close(pcap);
    }
}

}  // namespace
}  // namespace pallex::test
