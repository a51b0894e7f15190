// pallex-bench: per-frame costs of the capture path (libpcap floor, record + pcapng write, slicing) on a
// radiotap capture held in memory. Main thread; the queued benchmark writes on the queue's worker.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CaptureGenerator.h"
#include "capture/AdaptiveSlicing.h"
#include "capture/PallexCaptureNGFile.h"
#include "capture/PallexPacket.h"
#include "capture/RadiotapIterator.h"

namespace pallex::bench {
namespace {

constexpr std::int32_t kDlt = static_cast<std::int32_t>(kDltIeee80211Radiotap);
constexpr std::uint64_t kGeneratedFrames = 200000;
// main() runs on a packet whose bytes were just copied in, so the slicing benchmarks cycle through a sample
// small enough to stay in the L2 cache, taken evenly across the capture.
constexpr std::size_t kSampleBytes = 256 * 1024;

struct Frame {
    pcap_pkthdr header;
    const std::uint8_t* data;
};

// What the slicer reads of a frame, found here independently of it so that the baselines do the same work.
struct SampleFrame {
    const std::uint8_t* data;
    std::uint32_t captured;
    std::uint32_t original;
    std::uint32_t linkLength;    // radiotap header length
    std::uint32_t headerLength;  // 802.11 data header; 0 for other frames
    std::uint32_t bodyOffset;    // after the header and any pad
    std::uint32_t bodyLength;    // without the FCS
    bool fcsAtEnd;
};

struct Sample {
    std::vector<std::uint8_t> bytes;
    std::vector<SampleFrame> frames;
};

struct Environment {
    ScratchDir scratch;  // first: it points the preferences at itself before anything reads them
    std::string capturePath;
    std::vector<std::uint8_t> captureBytes;
    std::vector<Frame> frames;
    Sample noFcs;    // every kind of frame whose radiotap Flags say no FCS
    Sample withFcs;  // complete QoS/plain data frames with their FCS
};
const Environment* environment = nullptr;  // set by main() before any benchmark runs

std::optional<Error> loadCapture(Environment& env) {
    char errorText[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, decltype(&pcap_close)> in(pcap_open_offline(env.capturePath.c_str(), errorText),
                                                      &pcap_close);
    if (!in) return Error{EIO, errorText};
    if (pcap_datalink(in.get()) != kDlt) return Error{EINVAL, env.capturePath + " is not a radiotap capture"};
    std::error_code ignored;
    env.captureBytes.reserve(std::filesystem::file_size(env.capturePath, ignored));
    std::vector<std::size_t> offsets;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    while ((status = pcap_next_ex(in.get(), &header, &data)) == 1) {
        offsets.push_back(env.captureBytes.size());
        env.captureBytes.insert(env.captureBytes.end(), data, data + header->caplen);
        env.frames.push_back(Frame{*header, nullptr});
    }
    if (status != PCAP_ERROR_BREAK) return Error{EIO, pcap_geterr(in.get())};
    for (std::size_t i = 0; i < env.frames.size(); ++i)
        env.frames[i].data = env.captureBytes.data() + offsets[i];
    return std::nullopt;
}

SampleFrame describe(const Frame& frame) {
    SampleFrame s{frame.data, frame.header.caplen, frame.header.len, 0, 0, 0, 0, false};
    bool dataPad = false;
    if (auto walk = RadiotapIterator::start(frame.data, s.captured)) {
        s.linkLength = walk->headerLength();
        RadiotapIterator::Field field;
        while (walk->next(field)) {
            if (field.index != RadiotapIterator::kFlags) continue;
            s.fcsAtEnd = (field.data[0] & RadiotapIterator::kFlagFcsAtEnd) != 0;
            dataPad = (field.data[0] & RadiotapIterator::kFlagDataPad) != 0;
        }
    }
    if (s.linkLength + 2 > s.captured) return s;
    const std::uint8_t* frameControl = frame.data + s.linkLength;
    const unsigned subtype = frameControl[0] >> 4;
    const bool isData = ((frameControl[0] >> 2) & 0x3) == 0x2;
    if (!isData || (subtype > 3 && (subtype < 8 || subtype > 11))) return s;
    const bool fourAddress = (frameControl[1] & 0x03) == 0x03;
    s.headerLength = (fourAddress ? 30u : 24u) + (subtype >= 8 ? 2u : 0u);
    const std::uint32_t pad = dataPad && s.headerLength % 4 != 0 ? 2 : 0;
    s.bodyOffset = s.linkLength + s.headerLength + pad;
    const std::uint32_t trailer = s.fcsAtEnd ? 4 : 0;
    s.bodyLength = s.captured >= s.bodyOffset + trailer ? s.captured - s.bodyOffset - trailer : 0;
    return s;
}

Sample takeSample(const std::vector<Frame>& frames, const std::function<bool(const SampleFrame&)>& wanted) {
    std::vector<SampleFrame> matching;
    std::size_t matchingBytes = 0;
    for (const Frame& frame : frames) {
        const SampleFrame s = describe(frame);
        if (!wanted(s)) continue;
        matching.push_back(s);
        matchingBytes += s.captured;
    }
    Sample sample;
    if (matching.empty()) return sample;
    const std::size_t stride = std::max<std::size_t>(1, matchingBytes / kSampleBytes);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < matching.size() && sample.bytes.size() < kSampleBytes; i += stride) {
        sample.bytes.resize((sample.bytes.size() + 7) & ~std::size_t{7});  // as a packet's bytes are aligned
        offsets.push_back(sample.bytes.size());
        sample.bytes.insert(sample.bytes.end(), matching[i].data, matching[i].data + matching[i].captured);
        sample.frames.push_back(matching[i]);
    }
    for (std::size_t i = 0; i < sample.frames.size(); ++i)
        sample.frames[i].data = sample.bytes.data() + offsets[i];
    return sample;
}

// Prints per_frame (seconds per frame, shown as e.g. "152n") next to items_per_second.
void countFrames(benchmark::State& state, std::size_t framesPerIteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * framesPerIteration));
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(framesPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Removes an output between iterations without timing it: freeing tmpfs pages is not the writer's cost.
void removeUntimed(benchmark::State& state, const std::string& path) {
    state.PauseTiming();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    state.ResumeTiming();
}

void LibpcapFloor(benchmark::State& state) {
    const std::string output = environment->scratch.file("floor.pcap");
    for (auto _ : state) {
        const auto copied = libpcapCopy(environment->capturePath, output);
        if (!copied) {
            state.SkipWithError(copied.error().message.c_str());
            break;
        }
        removeUntimed(state, output);
    }
    countFrames(state, environment->frames.size());
}
BENCHMARK(LibpcapFloor)->Unit(benchmark::kMillisecond);

// The packet's own path without the queue: create, main() (slicing per the argument), write through the
// delegate, one flush at the end.
void RecordAndPcapngWrite(benchmark::State& state) {
    setAdaptiveSlicing(state.range(0) != 0);
    const std::string output = environment->scratch.file("record.pcapng");
    for (auto _ : state) {
        PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(output, kDlt);
        if (!file) {
            state.SkipWithError("cannot open the pcapng output");
            break;
        }
        WriterDelegate delegate(*file);
        const InterfaceName name(kInterfaceName);
        for (const Frame& frame : environment->frames) {
            PallexPacket::Ptr packet =
                PallexPacket::initWithPcapHeader(frame.header, frame.data, name, kDlt, PallexPacket::now());
            packet->setDelegate(&delegate);
            packet->main();
        }
        file->flush();
        file->close();
        if (file->writeError()) {
            state.SkipWithError(file->writeError()->message.c_str());
            break;
        }
        removeUntimed(state, output);
    }
    countFrames(state, environment->frames.size());
}
BENCHMARK(RecordAndPcapngWrite)->ArgName("slicing")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The whole pipeline: this thread produces, the queue's worker slices, writes and flushes when idle. Wall
// time is the figure; the CPU column is both threads together.
void RecordAndPcapngWriteQueued(benchmark::State& state) {
    setAdaptiveSlicing(state.range(0) != 0);
    const std::string output = environment->scratch.file("queued.pcapng");
    for (auto _ : state) {
        auto pipeline = QueuedPipeline::open(output, kDlt);
        if (!pipeline) {
            state.SkipWithError(pipeline.error().message.c_str());
            break;
        }
        for (const Frame& frame : environment->frames) (*pipeline)->add(frame.header, frame.data);
        if (auto error = (*pipeline)->finish()) {
            state.SkipWithError(error->message.c_str());
            break;
        }
        removeUntimed(state, output);
    }
    countFrames(state, environment->frames.size());
}
BENCHMARK(RecordAndPcapngWriteQueued)
    ->ArgName("slicing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void SlicingNoFcs(benchmark::State& state) {
    for (auto _ : state) {
        for (const SampleFrame& f : environment->noFcs.frames) {
            std::uint32_t sliced = adaptiveSlicedLength(f.data, f.captured, f.original, kDlt);
            benchmark::DoNotOptimize(sliced);
        }
    }
    countFrames(state, environment->noFcs.frames.size());
}
BENCHMARK(SlicingNoFcs);

// The loads the slicer cannot avoid (lengths, the radiotap length, the frame control word), without slicing.
void FrameTouchNoFcs(benchmark::State& state) {
    for (auto _ : state) {
        for (const SampleFrame& f : environment->noFcs.frames) {
            const std::uint32_t link = f.data[2] | static_cast<std::uint32_t>(f.data[3]) << 8;
            std::uint32_t touched = f.captured + f.original + (link < f.captured ? f.data[link] : 0u);
            benchmark::DoNotOptimize(touched);
        }
    }
    countFrames(state, environment->noFcs.frames.size());
}
BENCHMARK(FrameTouchNoFcs);

void SlicingWithFcs(benchmark::State& state) {
    for (auto _ : state) {
        for (const SampleFrame& f : environment->withFcs.frames) {
            std::uint32_t sliced = adaptiveSlicedLength(f.data, f.captured, f.original, kDlt);
            benchmark::DoNotOptimize(sliced);
        }
    }
    countFrames(state, environment->withFcs.frames.size());
}
BENCHMARK(SlicingWithFcs);

// The slicer's crc32 (libdeflate) over exactly what it checks: the 802.11 header and the body, skipping pad
// and FCS.
void Crc32Only(benchmark::State& state) {
    for (auto _ : state) {
        for (const SampleFrame& f : environment->withFcs.frames) {
            std::uint32_t crc = libdeflate_crc32(0, f.data + f.linkLength, f.headerLength);
            crc = libdeflate_crc32(crc, f.data + f.bodyOffset, f.bodyLength);
            benchmark::DoNotOptimize(crc);
        }
    }
    countFrames(state, environment->withFcs.frames.size());
}
BENCHMARK(Crc32Only);

// zlib's crc32 over the same bytes, the implementation the slicer used before.
void Crc32Zlib(benchmark::State& state) {
    for (auto _ : state) {
        for (const SampleFrame& f : environment->withFcs.frames) {
            uLong crc = crc32(0L, f.data + f.linkLength, f.headerLength);
            crc = crc32(crc, f.data + f.bodyOffset, f.bodyLength);
            benchmark::DoNotOptimize(crc);
        }
    }
    countFrames(state, environment->withFcs.frames.size());
}
BENCHMARK(Crc32Zlib);

std::optional<Error> prepare(Environment& env) {
    if (!env.scratch.valid()) return Error{EIO, "cannot create a scratch directory on /dev/shm"};
    const char* given = std::getenv("PALLEX_BENCH_CAPTURE");
    if (given != nullptr && *given != '\0') {
        env.capturePath = given;
    } else {
        env.capturePath = env.scratch.file("capture.pcap");
        if (auto error = generateCapture(env.capturePath, kGeneratedFrames, 1)) return error;
    }
    if (auto error = loadCapture(env)) return error;

    env.noFcs = takeSample(env.frames, [](const SampleFrame& s) { return !s.fcsAtEnd; });
    env.withFcs = takeSample(env.frames, [](const SampleFrame& s) {
        return s.fcsAtEnd && s.headerLength != 0 && s.captured == s.original && s.bodyLength > 0;
    });
    if (env.noFcs.frames.empty() || env.withFcs.frames.empty()) {
        return Error{EINVAL, env.capturePath + " lacks frames without FCS or data frames with FCS"};
    }
    // Every sampled FCS must verify, or SlicingWithFcs would time the cheaper keep-whole path.
    for (const SampleFrame& f : env.withFcs.frames) {
        if (adaptiveSlicedLength(f.data, f.captured, f.original, kDlt) != f.linkLength + f.headerLength) {
            return Error{EINVAL, env.capturePath + " holds a data frame whose FCS does not verify"};
        }
    }
    return std::nullopt;
}

}  // namespace
}  // namespace pallex::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    pallex::bench::Environment env;
    if (auto error = pallex::bench::prepare(env)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error->message.c_str());
        return 1;
    }
    pallex::bench::environment = &env;
    benchmark::AddCustomContext("capture",
                                env.capturePath + ", " + std::to_string(env.frames.size()) + " frames");
    benchmark::AddCustomContext("slicing samples",
                                std::to_string(env.noFcs.frames.size()) + " without FCS, " +
                                    std::to_string(env.withFcs.frames.size()) + " data with FCS");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
