// pallex-bench-merge OUT.pcapng IN.pcap...: each capture streamed by one remote-sensor source of a
// PallexMultiSourceCaptureEngine (its own reader thread on a pipe, as a sensor's stream arrives), merged by
// the engine's sequencer with the default delay and byte limit, and written by a packet queue as a capture
// session writes, holding the streams back when it falls behind. The sensors' connections are never made:
// each source is handed its stream as its connection would hand it over. Prints frames, frames out of order,
// frames released early, frames lost and the CPU time the feeding took (appended, in ns, to the file
// PALLEX_BENCH_FEED_CPU_FILE names, if set); exits 1 if any frame is lost. PALLEX_BENCH_MAX_HELD_MB sets the
// sequencer's limit (MB) instead, to see how memory follows it. Threads: "bench-feed-N" copy the files
// into the pipes, the sources' readers and the sequencer's worker run inside the engine, the main thread
// passes the merged frames on, "pallex-packets" writes.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/CaptureSession.h"
#include "capture/PallexCaptureNGFile.h"
#include "platform/Dispatch.h"
#include "platform/NamedThread.h"
#include "platform/SerialQueue.h"
#include "platform/UniqueFd.h"
#include "sensors/PallexCaptureSource.h"
#include "sensors/PallexMultiSourceCaptureEngine.h"
#include "sensors/korvid/KorvidClient.h"

namespace {

using namespace pallex;

// The capture session's side: a packet queue writing to one file, with the same room rule for streams.
class Session final : public PallexMultiSourceCaptureEngineDelegate, public PallexPacketDelegate {
public:
    explicit Session(PallexCaptureFile& file) : file_(file) {
        queue_.setIdleHandler([this] {
            release();
            file_.startFlush();
        });
    }

    // Main thread.
    void didCapturePackets(PallexMultiSourceCaptureEngine&,
                           std::vector<PallexPacket::Ptr>& packets) override {
        std::vector<std::unique_ptr<Operation>> operations;
        operations.reserve(packets.size());
        std::uint64_t bytes = 0;
        for (PallexPacket::Ptr& packet : packets) {
            if (packet->timestamp() < lastTimestamp_) ++outOfOrder_;
            lastTimestamp_ = packet->timestamp();
            bytes += packet->allocatedSize();
            packet->setDelegate(this);
            operations.push_back(std::move(packet));
        }
        packets.clear();
        queued_ += bytes;
        queue_.addOperations(operations);
    }
    void didStop(PallexMultiSourceCaptureEngine&) override {
        queue_.waitUntilAllOperationsAreFinished();
        QCoreApplication::quit();
    }
    // The sources' reader threads.
    void waitForRoom(PallexMultiSourceCaptureEngine&) override {
        if (queued_.load(std::memory_order_relaxed) <= kWindow) return;
        std::unique_lock lock(mutex_);
        ++waiters_;
        room_.wait(lock, [this] { return queued_.load() <= kWindow / 2; });
        --waiters_;
    }
    // "pallex-packets".
    void didProcessPacket(PallexPacket& packet) override {
        file_.dumpPacket(packet);
        pending_ += packet.allocatedSize();
        if (pending_ >= 64 * 1024) release();
    }

    std::uint64_t outOfOrder() const { return outOfOrder_; }

private:
    static constexpr std::uint64_t kWindow = CaptureSession::kStreamWindowBytes;

    void release() {
        queued_ -= pending_;
        pending_ = 0;
        if (waiters_.load() > 0 && queued_.load() <= kWindow / 2) {
            const std::lock_guard lock(mutex_);
            room_.notify_all();
        }
    }

    PallexCaptureFile& file_;
    std::uint64_t lastTimestamp_ = 0;  // main thread
    std::uint64_t outOfOrder_ = 0;
    alignas(64) std::atomic<std::uint64_t> queued_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable room_;
    alignas(64) std::uint64_t pending_ = 0;  // "pallex-packets" only
    SerialQueue queue_{"pallex-packets"};    // last: its worker stops before the rest goes
};

// Copies a capture file into a pipe: the header at once, the frames once every source has opened its stream
// (the engine drops what comes before), as sensors start streaming frames a moment after their headers.
bool feedFile(const std::string& path, UniqueFd pipe, const std::atomic<bool>& go) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0) return false;
    off_t offset = 0;
    constexpr off_t kHeader = 24;
    if (::sendfile(pipe.get(), file.get(), &offset, kHeader) != kHeader) return false;
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (offset < info.st_size) {
        if (::sendfile(pipe.get(), file.get(), &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0)
            return false;
    }
    return true;
}

std::uint64_t threadCpuNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Feeds one pipe and adds the CPU time it took to `spent`.
bool feed(const std::string& path, UniqueFd pipe, const std::atomic<bool>& go,
          std::atomic<std::uint64_t>& spent) {
    const bool fed = feedFile(path, std::move(pipe), go);
    spent += threadCpuNanoseconds();
    return fed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.pcapng IN.pcap...\n", argv[0]);
        return 2;
    }
    const bench::ScratchDir scratch;
    if (!scratch.valid()) {
        std::fprintf(stderr, "%s: cannot create a scratch directory on /dev/shm\n", argv[0]);
        return 1;
    }
    QCoreApplication app(argc, argv);

    PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(argv[1], 127);
    if (!file) return 1;
    Session session(*file);

    std::vector<std::shared_ptr<PallexCaptureSource>> sources;
    for (int i = 2; i < argc; ++i) {
        const QString name = QStringLiteral("stream%1").arg(i - 2);
        // Nothing listens on the discard port: the connection the engine starts fails at once, unheard.
        auto client = std::make_unique<KorvidClient>(name, name, QStringLiteral("127.0.0.1"), 9,
                                                     std::chrono::seconds(1));
        auto source =
            PallexCaptureSource::create(std::move(client), QStringLiteral("wlan0"), QStringLiteral("1"),
                                        QStringLiteral("2412"), QStringLiteral("20"), 65535);
        source->client().setDelegate(std::weak_ptr<KorvidClientDelegate>());
        sources.push_back(source);
    }
    auto engine = PallexMultiSourceCaptureEngine::create(sources, QString());
    engine->setDelegate(&session);
    if (const char* held = std::getenv("PALLEX_BENCH_MAX_HELD_MB"))
        engine->setMaxHeldBytes(std::strtoull(held, nullptr, 10) << 20);
    engine->startCapture();

    std::atomic<bool> go = false;
    std::atomic<int> feedFailures = 0;
    std::atomic<std::uint64_t> feedCpu = 0;
    std::vector<std::unique_ptr<NamedThread>> feeders;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
        ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        const std::string path = argv[s + 2];
        feeders.push_back(std::make_unique<NamedThread>(
            "bench-feed-" + std::to_string(s), [path, pipe = std::make_shared<UniqueFd>(std::move(writeEnd)),
                                                &go, &feedFailures, &feedCpu](std::stop_token) {
                if (!feed(path, std::move(*pipe), go, feedCpu)) ++feedFailures;
            }));
        sources[s]->korvidClientDidStart(sources[s]->client(), std::move(readEnd));
    }
    NamedThread conductor("bench-conductor", [&](std::stop_token) {
        while (!engine->allSourcesReady() && feedFailures == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        go = true;
        for (const auto& feeder : feeders) feeder->join();
        // Each stream ends after its last frame; then the stop lets what is held through.
        for (const auto& source : sources) source->waitUntilReaderEnds(std::chrono::hours(1));
        dispatchMain([&engine] { engine->stopCapture(); });
    });
    app.exec();
    conductor.join();
    file->close();

    std::uint64_t read = 0;
    for (const auto& source : sources) read += source->frameCount();
    const std::uint64_t written = file->frames();
    std::printf(
        "%llu frames written of %llu read; %llu out of order, %zu released early, %llu before the start\n",
        static_cast<unsigned long long>(written), static_cast<unsigned long long>(read),
        static_cast<unsigned long long>(session.outOfOrder()), engine->framesReleasedEarly(),
        static_cast<unsigned long long>(engine->framesBeforeStart()));
    std::printf("feeding the pipes: %.1f ms of CPU\n", static_cast<double>(feedCpu.load()) / 1e6);
    // The feeding stands in for the sensors' connections, outside the engine: a comparison takes it off.
    if (const char* path = std::getenv("PALLEX_BENCH_FEED_CPU_FILE")) {
        if (FILE* out = std::fopen(path, "a")) {
            std::fprintf(out, "%llu\n", static_cast<unsigned long long>(feedCpu.load()));
            std::fclose(out);
        }
    }
    if (feedFailures > 0 || file->writeError() || written != read || engine->framesBeforeStart() > 0) {
        std::fprintf(stderr, "%s: frames were lost, or reading or writing failed\n", argv[0]);
        return 1;
    }
    return 0;
}
