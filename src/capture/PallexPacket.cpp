#include "capture/PallexPacket.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "capture/AdaptiveSlicing.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Sanitizers.h"

namespace pallex {

namespace {

// Packets are made on a source thread and freed on the packet-queue worker. Handing memory back to malloc
// from another thread makes both threads wait on malloc's arena lock for every frame, so blocks of the common
// size are recycled instead: each thread keeps a small cache and trades whole batches with a shared stack.
// Under AddressSanitizer every packet goes back to malloc, so that a use after free is still caught.
constexpr bool kPooling = !PALLEX_ADDRESS_SANITIZER;
constexpr std::size_t kBlockSize = 2048;  // a full-size Wi-Fi frame with its headers fits
constexpr std::size_t kPrefix = 16;       // in front of each packet: whether its block is pooled
constexpr std::size_t kBatch = 64;
constexpr std::size_t kPrefetchForWrite = 512;  // the record and the start of a typical frame
constexpr std::size_t kMaxSharedBatches = 128;  // at most 16 MB kept for reuse

class BlockPool {
public:
    // Swaps a batch into blocks (which is empty); false when the pool has none. The emptied vector is kept
    // for giveBatch, so trading batches allocates nothing once the first few exist.
    bool takeBatch(std::vector<void*>& blocks) {
        std::lock_guard lock(mutex_);
        if (batches_.empty()) return false;
        blocks.swap(batches_.back());
        spares_.push_back(std::move(batches_.back()));
        batches_.pop_back();
        return true;
    }
    // Moves the last kBatch blocks of blocks into the pool, or back to malloc when the pool is full.
    void giveBatch(std::vector<void*>& blocks) {
        const auto from = blocks.end() - static_cast<std::ptrdiff_t>(kBatch);
        {
            std::lock_guard lock(mutex_);
            if (batches_.size() < kMaxSharedBatches) {
                std::vector<void*> batch;
                if (!spares_.empty()) {
                    batch = std::move(spares_.back());
                    spares_.pop_back();
                }
                batch.assign(from, blocks.end());
                batches_.push_back(std::move(batch));
                blocks.erase(from, blocks.end());
                return;
            }
        }
        std::for_each(from, blocks.end(), [](void* block) { ::operator delete(block); });
        blocks.erase(from, blocks.end());
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<void*>> batches_;
    std::vector<std::vector<void*>> spares_;  // empty, with their storage
};

// Never destroyed: threads may still hand blocks back while the process exits.
BlockPool& sharedPool() {
    static BlockPool* pool = new BlockPool;
    return *pool;
}

struct ThreadCache {
    std::vector<void*> blocks;
    ~ThreadCache() {
        while (blocks.size() >= kBatch) sharedPool().giveBatch(blocks);
        for (void* block : blocks) ::operator delete(block);
    }
};
thread_local ThreadCache threadCache;

void* takeBlock() {
    std::vector<void*>& blocks = threadCache.blocks;
    if (blocks.empty() && !sharedPool().takeBatch(blocks)) return ::operator new(kBlockSize);
    void* block = blocks.back();
    blocks.pop_back();
    // The next block was last written on the writer's core: ask for its first lines, for writing, while this
    // one is filled.
    if (!blocks.empty()) {
        auto* next = static_cast<char*>(blocks.back());
        for (std::size_t at = 0; at < kPrefetchForWrite; at += 64) __builtin_prefetch(next + at, 1);
    }
    return block;
}

void giveBlock(void* block) {
    std::vector<void*>& blocks = threadCache.blocks;
    blocks.push_back(block);
    if (blocks.size() >= 2 * kBatch) sharedPool().giveBatch(blocks);
}

}  // namespace

void* PallexPacket::operator new(std::size_t size, Trailing, std::size_t extra) {
    const std::size_t total = kPrefix + size + extra;
    const bool pooled = kPooling && total <= kBlockSize;
    auto* raw = static_cast<unsigned char*>(pooled ? takeBlock() : ::operator new(total));
    raw[0] = pooled ? 1 : 0;
    return raw + kPrefix;
}

std::size_t PallexPacket::allocatedSize() const {
    const std::size_t total = kPrefix + sizeof(PallexPacket) + dataLength_;
    return kPooling && total <= kBlockSize ? kBlockSize : total;
}

void PallexPacket::operator delete(void* memory, Trailing, std::size_t) {
    operator delete(memory);
}

void PallexPacket::operator delete(void* memory) {
    if (memory == nullptr) return;
    auto* raw = static_cast<unsigned char*>(memory) - kPrefix;
    if (raw[0] == 1) {
        giveBlock(raw);
    } else {
        ::operator delete(raw);
    }
}

PallexPacket::Clock::time_point PallexPacket::now() {
    // The arrival time only feeds the sequencer's hold-back (tenths of a second), so the coarse clock, a few
    // nanoseconds instead of a full clock read per frame, is exact enough.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

PallexPacket::PallexPacket(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                           std::int32_t dlt, Clock::time_point arrivalTime)
    : header_(header),
      dataLength_(header.capturedLength),
      interfaceName_(ifname),
      dlt_(dlt),
      arrivalTime_(arrivalTime),
      // Unsigned arithmetic: a corrupt header from a stream must not be undefined behaviour.
      timestamp_(static_cast<std::uint64_t>(header.seconds) * 1000000u +
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(header.microseconds))) {
    if (dataLength_ > 0) std::memcpy(bytes(), data, dataLength_);
    setFootprint(static_cast<std::uint32_t>(sizeof(PallexPacket)) + dataLength_);
}

PallexPacket::Ptr PallexPacket::make(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                                     std::int32_t dlt, Clock::time_point arrivalTime) {
    PacketHeader copy = header;
    if (data == nullptr) copy.capturedLength = 0;
    return Ptr(new (Trailing{}, copy.capturedLength) PallexPacket(copy, data, ifname, dlt, arrivalTime));
}

PallexPacket::Ptr PallexPacket::initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data,
                                                   InterfaceName ifname, std::int32_t dlt,
                                                   Clock::time_point arrivalTime) {
    const PacketHeader copy{static_cast<std::int64_t>(header.ts.tv_sec),
                            static_cast<std::int32_t>(header.ts.tv_usec), header.caplen, header.len};
    return make(copy, data, ifname, dlt, arrivalTime);
}

PallexPacket::Ptr PallexPacket::initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data,
                                                   InterfaceName ifname, std::int32_t dlt) {
    return initWithPcapHeader(header, data, ifname, dlt, now());
}

PallexPacket::Ptr PallexPacket::initWithHeader(const PacketHeader& header, const std::uint8_t* data,
                                               InterfaceName ifname, std::int32_t dlt,
                                               Clock::time_point arrivalTime) {
    return make(header, data, ifname, dlt, arrivalTime);
}

PallexPacket::Ptr PallexPacket::initWithHeader(const PacketHeader& header, const std::uint8_t* data,
                                               InterfaceName ifname, std::int32_t dlt) {
    return make(header, data, ifname, dlt, now());
}

void PallexPacket::main() {
    if (isCancelled()) return;
    // Read at every run, so turning slicing on or off takes effect with the next frame.
    static const std::atomic<bool>& slicing =
        Preferences::standard().liveBool(PreferenceKey::EnableAdaptivePacketSlicing);
    if (slicing.load(std::memory_order_relaxed)) {
        header_.capturedLength =
            adaptiveSlicedLength(bytes(), header_.capturedLength, header_.originalLength, dlt_);
    }
    if (delegate_ != nullptr) delegate_->didProcessPacket(*this);
}

}  // namespace pallex
