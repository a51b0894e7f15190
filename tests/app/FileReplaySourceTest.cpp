// The file-replay source in process with the real controller: huge frames without drops or memory growth,
// link types mapped between pcapng and classic files, and input from a pipe and from standard input. Output
// files are read back by tshark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "app/AppDelegate.h"
#include "app/FileReplaySource.h"
#include "capture/PallexCaptureFile.h"
#include "capture/PallexCaptureNGFile.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Sanitizers.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

class NoDisplay final : public CaptureDisplay {
public:
    void updateProgress(const CaptureProgress&) override {}
};

// An IPv4/UDP datagram: what a LINKTYPE_RAW frame carries.
std::vector<std::uint8_t> ipv4Datagram() {
    // 32 bytes in all: a 20-byte IPv4 header, an 8-byte UDP header and "ping". The ports are
    // 0x3039 (12345) and 0x0035 (53), and the UDP length is 12. A UDP checksum of zero means none
    // was computed, which IPv4 allows.
    std::vector<std::uint8_t> ip = {0x45, 0, 0, 32, 0,    1,    0,    0,    64, 17, 0, 0, 10,  0,   0,   1,
                                    10,   0, 0, 2,  0x30, 0x39, 0x00, 0x35, 0,  12, 0, 0, 'p', 'i', 'n', 'g'};
    // The IPv4 checksum is the inverted one's-complement sum of the header's 16-bit words, taken
    // while its own field is still zero. Here the words add up to 0x9935 with no carry to fold, so
    // 0x66 and 0xCA are stored.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    return ip;
}

// Input and output have separate folders, so a replay cannot write over what it reads. The
// controller is declared last: its presenter and display exist before it and outlive it.
class FileReplaySourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs().registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        set(PreferenceKey::CaptureFilesLocation, out_.path());
        set(PreferenceKey::ShowCaptureCompleteNotification, false);
    }
    void TearDown() override {
        prefs().clearOverrides();
        // This preference is set with setBool, not as an override, so clearOverrides() is not
        // relied on to drop it. Left behind, it would change the output format of later tests.
        Preferences::standard().removeObjectForKey(PreferenceKey::LegacyCaptureFileFormat);
    }
    static Preferences& prefs() { return Preferences::standard(); }
    static void set(const char* key, const QVariant& value) { prefs().setOverride(key, value); }
    QString input(const char* name) const { return in_.filePath(QString::fromLatin1(name)); }

    // Replays source through the controller and returns the delivered file (empty when none).
    QString replay(FileReplaySource& source) {
        // The controller is prepared and its flags are reset before a source is attached, and the
        // source is attached before it starts, so the first frame finds a capture ready to take
        // it.
        controller_.checkModifiers(false, false);
        EXPECT_TRUE(controller_.prepareCapture());
        controller_.resetCaptureFlags();
        // Connected before start(), since a short file may be replayed very quickly.
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        controller_.setCaptureSource(&source);
        const std::optional<Error> error = source.start();
        EXPECT_FALSE(error) << error->message;
        // Without a running source there is no end of capture to wait for, and the wait below
        // would last its full two minutes.
        if (error) return {};
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 120000));
        // Handles what is still queued when captureEnded arrives, before the list of delivered
        // files is read.
        QCoreApplication::processEvents();
        const QStringList files = controller_.deliveredFiles();
        return files.isEmpty() ? QString() : files.last();
    }

    // tshark prints one line per frame with the fields separated by commas. Trimming drops the
    // final newline, so two raw IP frames asked for their encapsulation give exactly "7\n7".
    static QString fields(const QString& file, const QStringList& names) {
        QStringList arguments{"-r", file, "-T", "fields", "-E", "separator=,"};
        for (const QString& name : names) arguments << "-e" << name;
        const ToolResult result = runTool("tshark", arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        return result.output.trimmed();
    }

    QTemporaryDir in_;
    QTemporaryDir out_;
    ScriptedPresenter presenter_;
    NoDisplay display_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
};

TEST_F(FileReplaySourceTest, HugeFramesAreAllDeliveredWithFlatMemory) {
    // 40 frames as large as a pcapng block may be (16 MiB with the block's own 32 bytes).
    constexpr std::uint32_t kFrame = 16 * 1024 * 1024 - 32;
    constexpr int kFrames = 40;
    {
        // The inner scope frees the 16 MiB buffer and closes the file before the replay opens it.
        std::vector<std::uint8_t> frame(kFrame, 0xE5);
        // 147 is the first of the link types reserved for private use, so no tool expects a
        // particular content in the frames.
        PallexCaptureFile::Ptr file =
            PallexCaptureNGFile::initWithPath(input("huge.pcapng").toStdString(), 147);
        ASSERT_TRUE(file);
        for (int i = 0; i < kFrames; ++i) {
            frame[0] = static_cast<std::uint8_t>(i);
            file->dumpWithHeader({1700000000 + i, 0, kFrame, kFrame}, frame.data(), "usb0", 147);
        }
        ASSERT_FALSE(file->writeError());
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);

    FileReplaySource source(controller_, input("huge.pcapng"));
    const QString delivered = replay(source);
    // Three counts have to agree: 40 frames read, none dropped, 40 written. A source that outran
    // the writer would show up in the second.
    EXPECT_EQ(source.framesRead(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(controller_.droppedFrames(), 0u);
    EXPECT_EQ(controller_.totalFrames(), static_cast<std::uint64_t>(kFrames));
    EXPECT_FALSE(source.readError());
    ASSERT_FALSE(delivered.isEmpty());
    // Input and output are both pcapng with the same frames and interface, so a shortened frame
    // would make the sizes differ.
    EXPECT_EQ(QFile(delivered).size(), QFile(input("huge.pcapng")).size()) << "every frame whole";

    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // The peak of the whole process, generation included: a replay that held the file would pass 600 MB.
    // (AddressSanitizer's quarantine keeps freed frames resident on purpose.)
    if (!PALLEX_ADDRESS_SANITIZER) {
        // Linux reports ru_maxrss in KiB, so the limit is 200 MiB, while the input holds about 640
        // MiB.
        EXPECT_LT(after.ru_maxrss, 200 * 1024) << "peak RSS in KiB";
    }
    // Gives back about 640 MiB of disk now rather than when the fixture is destroyed.
    QFile::remove(delivered);
}

TEST_F(FileReplaySourceTest, RawIpKeepsItsLinkTypeBetweenPcapngAndClassicFiles) {
    const std::vector<std::uint8_t> ip = ipv4Datagram();
    const auto size = static_cast<std::uint32_t>(ip.size());
    // pcapng LINKTYPE_RAW (101) → classic.
    {
        // 12 is the number libpcap uses in memory for raw IP on Linux, while files store 101. The
        // test covers the mapping in both directions, so the two must not be mixed up here.
        PallexCaptureFile::Ptr file =
            PallexCaptureNGFile::initWithPath(input("raw.pcapng").toStdString(), 12);
        ASSERT_TRUE(file);
        file->dumpWithHeader({1700000000, 5, size, size}, ip.data(), "tun0", 12);
        file->dumpWithHeader({1700000001, 6, size, size}, ip.data(), "tun0", 12);
    }
    // Checks the input by itself first, so that a wrong link type after the replay can be blamed
    // on the replay.
    ASSERT_EQ(fields(input("raw.pcapng"), {"frame.encap_type"}), "7\n7") << "the fixture is raw IP";
    // The preference governs the file being written. The input is still read as the pcapng it is.
    Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, true);
    FileReplaySource toClassic(controller_, input("raw.pcapng"));
    const QString classic = replay(toClassic);
    ASSERT_FALSE(classic.isEmpty()) << presenter_.messages().join('\n').toStdString();
    EXPECT_FALSE(toClassic.readError());
    EXPECT_EQ(controller_.totalFrames(), 2u);
    const QStringList names{"frame.encap_type", "ip.src", "ip.dst", "udp.dstport"};
    EXPECT_EQ(fields(classic, names), "7,10.0.0.1,10.0.0.2,53\n7,10.0.0.1,10.0.0.2,53");
    EXPECT_EQ(runTool("capinfos", {"-t", classic}).output.contains("pcap"), true);

    // And back: classic LINKTYPE_RAW → pcapng.
    const QString classicInput = input("raw.pcap");
    // The classic result becomes the next input, copied out of the folder the controller delivers
    // to.
    ASSERT_TRUE(QFile::copy(classic, classicInput));
    Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, false);
    FileReplaySource toPcapng(controller_, classicInput);
    const QString pcapng = replay(toPcapng);
    ASSERT_FALSE(pcapng.isEmpty()) << presenter_.messages().join('\n').toStdString();
    EXPECT_FALSE(toPcapng.readError());
    EXPECT_EQ(fields(pcapng, names), "7,10.0.0.1,10.0.0.2,53\n7,10.0.0.1,10.0.0.2,53");
}

TEST_F(FileReplaySourceTest, EachSectionKeepsItsOwnInterfaceNames) {
    // Sections with as many interfaces as each other but other names (a capture helper restarted, files
    // concatenated): every frame keeps the name its own section gives it.
    const std::vector<std::uint8_t> frame(60, 0xAB);
    const struct {
        const char* file;
        std::vector<const char*> names;
    } sections[] = {{"a.pcapng", {"alpha", "beta"}}, {"b.pcapng", {"gamma", "delta"}}, {"c.pcapng", {"alpha"}}};
    QByteArray joined;
    // The clock runs on across the sections, so the joined file stays in time order.
    std::int64_t second = 1700000000;
    for (const auto& section : sections) {
        {
            // The writer has its own scope so that the file is complete and closed before it is
            // read back.
            PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(input(section.file).toStdString(), 1);
            ASSERT_TRUE(file);
            for (int round = 0; round < 2; ++round) {
                // Names alternate within a round, giving alpha, beta, alpha, beta. Interface
                // numbers restart at 0 in each section, so a reader that kept the first table
                // would call gamma alpha and delta beta.
                for (const char* name : section.names) file->dumpWithHeader({second++, 0, 60, 60}, frame.data(), name, 1);
            }
            ASSERT_FALSE(file->writeError());
        }
        QFile part(input(section.file));
        ASSERT_TRUE(part.open(QIODevice::ReadOnly));
        joined += part.readAll();
    }
    // Plain concatenation gives a valid file, because pcapng allows several sections one after
    // another.
    writeFile(input("joined.pcapng"), joined);

    FileReplaySource source(controller_, input("joined.pcapng"));
    const QString delivered = replay(source);
    EXPECT_FALSE(source.readError());
    ASSERT_FALSE(delivered.isEmpty());
    // Ten frames: four from each of the first two sections and two from the third, which has a
    // single interface.
    EXPECT_EQ(fields(delivered, {"frame.interface_name"}).split('\n'),
              QStringList({"alpha", "beta", "alpha", "beta", "gamma", "delta", "gamma", "delta", "alpha", "alpha"}));
}

TEST_F(FileReplaySourceTest, AnUnsupportedLinkTypeIsNamed) {
    // A classic file whose header names a link type files have no number for.
    QByteArray header(24, '\0');
    const std::uint32_t magic = 0xa1b2c3d4, snap = 65535, linkType = 13;
    const std::uint16_t major = 2, minor = 4;
    std::memcpy(header.data(), &magic, 4);
    std::memcpy(header.data() + 4, &major, 2);
    std::memcpy(header.data() + 6, &minor, 2);
    std::memcpy(header.data() + 16, &snap, 4);
    std::memcpy(header.data() + 20, &linkType, 4);
    writeFile(input("odd.pcap"), header);
    FileReplaySource source(controller_, input("odd.pcap"));
    // start() is called directly because replay() treats an error from it as a test failure.
    const std::optional<Error> error = source.start();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("link type 13 is not supported"), std::string::npos) << error->message;
}

TEST_F(FileReplaySourceTest, ReadsPcapAndPcapngFromAPipeAndFromStandardInput) {
    const std::vector<std::uint8_t> frame(60, 0xAB);
    for (bool legacyInput : {false, true}) {
        // createCaptureFile() takes its format from this preference, so it is set before the input
        // is written and switched off afterwards. The output is then pcapng for both inputs.
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, legacyInput);
        const QString file = input(legacyInput ? "in.pcap" : "in.pcapng");
        {
            Result<PallexCaptureFile::Ptr> writer =
                PallexCaptureFile::createCaptureFile(file.toStdString(), 1);
            ASSERT_TRUE(writer) << writer.error().message;
            for (int i = 0; i < 300; ++i) {
                (*writer)->dumpWithHeader({1700000000 + i, 1000 * i, 60, 60}, frame.data(), "eth0", 1);
            }
        }
        Preferences::standard().setBool(PreferenceKey::LegacyCaptureFileFormat, false);
        const QStringList names{"frame.time_epoch", "frame.len", "frame.encap_type"};
        // What tshark says of the input is the yardstick, so the replay is compared with the file
        // itself and not with numbers written down here.
        const QString expected = fields(file, names);

        for (bool standardInput : {false, true}) {
            int fds[2];
            // O_CLOEXEC keeps the pipe out of tools started by the tests. A child holding the
            // write end would keep the reader from seeing the end of the data.
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            // The writer sends in small pieces, with pauses, as a slow producer would.
            std::thread producer([&, writeEnd = fds[1]] {
                QFile in(file);
                EXPECT_TRUE(in.open(QIODevice::ReadOnly));
                const QByteArray all = in.readAll();
                // The pieces ignore record borders. The classic file has 24 + 300 × 76 = 22824
                // bytes, so it goes out in 23 writes, the first ending 64 bytes into the 13th
                // record.
                for (qsizetype at = 0; at < all.size(); at += 1000) {
                    const qsizetype n = std::min<qsizetype>(1000, all.size() - at);
                    EXPECT_EQ(write(writeEnd, all.constData() + at, static_cast<std::size_t>(n)), n);
                    // The pause after the first piece leaves the reader waiting in the middle of a
                    // record, where it must neither give up nor take the gap for the end.
                    if (at == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                // Closing the last write end is what tells the source that the input is over.
                close(writeEnd);
            });
            int savedStdin = -1;
            std::unique_ptr<FileReplaySource> source;
            if (standardInput) {
                // The real standard input is kept aside, because dup2 closes whatever descriptor 0
                // held.
                savedStdin = dup(STDIN_FILENO);
                ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
                // Descriptor 0 now refers to the read end, so the original number is no longer
                // needed.
                close(fds[0]);
                source = std::make_unique<FileReplaySource>(controller_, QStringLiteral("-"));
            } else {
                // UniqueFd takes over the read end, so this branch has no close of its own.
                source =
                    std::make_unique<FileReplaySource>(controller_, UniqueFd(fds[0]), QStringLiteral("pipe"));
            }
            const QString delivered = replay(*source);
            // Joined after the replay, since a producer facing a full pipe can finish only while
            // the source is reading.
            producer.join();
            if (standardInput) {
                dup2(savedStdin, STDIN_FILENO);
                close(savedStdin);
            }
            EXPECT_FALSE(source->readError()) << source->readError()->message;
            ASSERT_FALSE(delivered.isEmpty());
            EXPECT_EQ(fields(delivered, names), expected)
                << (legacyInput ? "pcap" : "pcapng") << (standardInput ? " on standard input" : " on a pipe");
        }
    }
}

TEST_F(FileReplaySourceTest, GarbageOnAPipeIsAReadError) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // 28 is the length of the text without its terminating zero. So few bytes fit into the pipe's
    // buffer, so the write does not wait for a reader.
    ASSERT_EQ(write(fds[1], "hello, this is not a capture", 28), 28);
    close(fds[1]);
    FileReplaySource source(controller_, UniqueFd(fds[0]), QStringLiteral("pipe"));
    // Here start() has to succeed and the error appear while reading, unlike the file with an
    // unknown link type, which start() itself turns down. The capture still ends normally, with no
    // frames.
    replay(source);
    ASSERT_TRUE(source.readError());
    // The message has to carry the name given to the source, as a bare descriptor has no path to
    // show.
    EXPECT_NE(source.readError()->message.find("pipe"), std::string::npos) << source.readError()->message;
    EXPECT_EQ(controller_.totalFrames(), 0u);
}

}  // namespace
}  // namespace pallex::test
