// The sensor stream reader on a real pipe: frames of a quiet stream handed over at once, a busy stream's frames
// all in order in bounded bursts, the stream's end (complete or cut short) and an interrupt of a silent stream.
// Handlers run on the reader thread; the test waits on its main thread.
#include "sensors/SensorStreamReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRadiotap = 127;

// The pcap file header (version 2.4, microsecond stamps, this machine's byte order unless the format says
// otherwise) and frame i: 8 bytes of radiotap header then i's number, stamped i microseconds after the epoch.
// A stream may also come in nanoseconds, or from a machine of the other byte order.
struct Format {
    bool nanoseconds = false;
    bool swapped = false;
};
std::uint32_t field(std::uint32_t value, Format format) {
    return format.swapped ? __builtin_bswap32(value) : value;
}
std::vector<std::uint8_t> pcapHeader(Format format = {}) {
    const std::uint32_t fields[] = {field(format.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4, format),
                                    format.swapped ? 0x04000200u : 0x00040002u, 0, 0, field(65535, format),
                                    field(kRadiotap, format)};
    std::vector<std::uint8_t> bytes(sizeof fields);
    std::memcpy(bytes.data(), fields, sizeof fields);
    return bytes;
}
std::vector<std::uint8_t> frames(std::uint32_t first, std::uint32_t count, Format format = {}) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = first; i < first + count; ++i) {
        const std::uint8_t radiotap[8] = {0, 0, 8, 0, 0, 0, 0, 0};
        const std::uint32_t record[4] = {0, field(format.nanoseconds ? i * 1000 : i, format), field(12, format),
                                         field(12, format)};
        bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(record),
                     reinterpret_cast<const std::uint8_t*>(record) + sizeof record);
        bytes.insert(bytes.end(), radiotap, radiotap + sizeof radiotap);
        const auto* number = reinterpret_cast<const std::uint8_t*>(&i);
        bytes.insert(bytes.end(), number, number + sizeof i);
    }
    return bytes;
}

// Everything the handlers were told, guarded for the test thread.
class Recorder {
public:
    SensorStreamReader::Handlers handlers() {
        return {[this](int linkType) {
                    const std::lock_guard lock(mutex_);
                    linkType_ = linkType;
                },
                [this](std::vector<PallexPacket::Ptr>& packets) {
                    const std::lock_guard lock(mutex_);
                    largestBurst_ = std::max(largestBurst_, packets.size());
                    for (const PallexPacket::Ptr& packet : packets) stamps_.push_back(packet->header().microseconds);
                    changed_.notify_all();
                },
                [this](std::optional<Error> error) {
                    const std::lock_guard lock(mutex_);
                    ended_ = true;
                    error_ = std::move(error);
                    changed_.notify_all();
                }};
    }
    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return stamps_.size() >= count; });
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return ended_; });
    }
    // Microsecond stamps in the order the frames arrived.
    std::vector<std::int32_t> stamps() const {
        const std::lock_guard lock(mutex_);
        return stamps_;
    }
    std::size_t largestBurst() const {
        const std::lock_guard lock(mutex_);
        return largestBurst_;
    }
    int linkType() const {
        const std::lock_guard lock(mutex_);
        return linkType_;
    }
    std::optional<Error> error() const {
        const std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int linkType_ = -1;
    std::vector<std::int32_t> stamps_;
    std::size_t largestBurst_ = 0;
    bool ended_ = false;
    std::optional<Error> error_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
    }
    void send(const std::vector<std::uint8_t>& bytes) const {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t written = ::write(write.get(), bytes.data() + at, bytes.size() - at);
            ASSERT_GT(written, 0) << std::strerror(errno);
            at += std::size_t(written);
        }
    }
};

std::vector<std::int32_t> sequence(std::int32_t count) {
    std::vector<std::int32_t> numbers(std::size_t(count), 0);
    for (std::int32_t i = 0; i < count; ++i) numbers[std::size_t(i)] = i;
    return numbers;
}

// A reader started on a pipe whose write end the test holds.
class SensorStreamReaderTest : public ::testing::Test {
protected:
    void SetUp() override { reader.start(std::move(pipe.read), recorder.handlers()); }

    Pipe pipe;
    Recorder recorder;
    SensorStreamReader reader{"test-sensor", InterfaceName(std::string_view("lab:wlan0"))};
};

TEST_F(SensorStreamReaderTest, AQuietStreamsFramesArriveAtOnceAndABusyOnesAllInOrderInBoundedBursts) {
    std::vector<std::uint8_t> start = pcapHeader();
    const std::vector<std::uint8_t> first = frames(0, 3);
    start.insert(start.end(), first.begin(), first.end());
    pipe.send(start);
    // Three frames, then silence: they are not held back for a fuller burst.
    ASSERT_TRUE(recorder.waitForFrames(3)) << recorder.stamps().size() << " frames arrived";
    EXPECT_EQ(recorder.linkType(), kRadiotap);

    constexpr std::uint32_t kMany = 5000;
    pipe.send(frames(3, kMany));
    pipe.write.reset();
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_FALSE(recorder.error().has_value()) << recorder.error()->message;
    EXPECT_EQ(recorder.stamps(), sequence(std::int32_t(3 + kMany)));
    EXPECT_EQ(reader.frameCount(), 3 + kMany);
    EXPECT_LE(recorder.largestBurst(), SensorStreamReader::kBurst);
}

TEST_F(SensorStreamReaderTest, AStreamCutShortEndsWithAnErrorAfterItsWholeFrames) {
    std::vector<std::uint8_t> bytes = pcapHeader();
    const std::vector<std::uint8_t> whole = frames(0, 100);
    const std::vector<std::uint8_t> cut = frames(100, 1);
    bytes.insert(bytes.end(), whole.begin(), whole.end());
    bytes.insert(bytes.end(), cut.begin(), cut.begin() + 20);
    pipe.send(bytes);
    pipe.write.reset();
    ASSERT_TRUE(recorder.waitForEnd());
    ASSERT_TRUE(recorder.error().has_value());
    EXPECT_NE(recorder.error()->message.find("broke off"), std::string::npos) << recorder.error()->message;
    EXPECT_EQ(recorder.stamps(), sequence(100));
}

TEST_F(SensorStreamReaderTest, AnInterruptEndsASilentStreamWithoutAnError) {
    std::vector<std::uint8_t> bytes = pcapHeader();
    const std::vector<std::uint8_t> one = frames(0, 1);
    bytes.insert(bytes.end(), one.begin(), one.end());
    pipe.send(bytes);
    ASSERT_TRUE(recorder.waitForFrames(1));
    reader.interrupt();  // the writer stays open and silent
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_FALSE(recorder.error().has_value());
    EXPECT_EQ(recorder.stamps(), sequence(1));
}

TEST(SensorStreamReaderFormatTest, EveryPcapFlavourGivesTheSameFramesAndANonCaptureIsRefusedAtOnce) {
    struct Case {
        const char* name;
        Format format;
    };
    for (const Case& c : {Case{"microseconds", {}}, Case{"nanoseconds", {true, false}},
                          Case{"other byte order", {false, true}}, Case{"both", {true, true}}}) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        Recorder recorder;
        SensorStreamReader reader("test-sensor", InterfaceName(std::string_view("lab:wlan0")));
        reader.start(std::move(pipe.read), recorder.handlers());
        std::vector<std::uint8_t> bytes = pcapHeader(c.format);
        const std::vector<std::uint8_t> all = frames(0, 300, c.format);
        bytes.insert(bytes.end(), all.begin(), all.end());
        pipe.send(bytes);
        pipe.write.reset();
        ASSERT_TRUE(recorder.waitForEnd());
        EXPECT_FALSE(recorder.error().has_value()) << recorder.error()->message;
        EXPECT_EQ(recorder.linkType(), kRadiotap);
        EXPECT_EQ(recorder.stamps(), sequence(300));
    }
    // Fewer bytes than a pcap header, and the writer stays open: the magic number alone decides.
    Pipe pipe;
    Recorder recorder;
    SensorStreamReader reader("test-sensor", InterfaceName(std::string_view("lab:wlan0")));
    reader.start(std::move(pipe.read), recorder.handlers());
    pipe.send({'n', 'o', 'p', 'e', '\n'});
    ASSERT_TRUE(recorder.waitForEnd());
    ASSERT_TRUE(recorder.error().has_value());
    EXPECT_NE(recorder.error()->message.find("did not send a capture"), std::string::npos)
        << recorder.error()->message;
}

}  // namespace
}  // namespace pallex::test
