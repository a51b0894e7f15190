// Write-behind for capture files. Everything on the owner's thread except run(), the "pallex-file-write"
// thread.
#include "capture/FileWriteBehind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pallex {
namespace {

// The copy for the write thread bypasses this core's cache. The owner's buffer stays in its cache to be
// filled again, and the copy goes to memory, where the write thread reads it: neither core has to take
// cache lines back from the other, which cost more than the copy itself (one line per 64 bytes written).
void copyPastCache(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
    std::size_t done = 0;
#if defined(__SSE2__)
    // Streaming stores take 16-byte aligned addresses; the few bytes before the first go the usual way.
    done = std::min(length, (16 - (reinterpret_cast<std::uintptr_t>(to) & 15)) & 15);
    std::memcpy(to, from, done);
    for (; done + 64 <= length; done += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + done + 48), d);
    }
    _mm_sfence();  // streaming stores are not ordered by the lock that hands the buffer over
#endif
    std::memcpy(to + done, from + done, length - done);
}

// Buffers outlive their writers: a capture that starts a new file every few seconds would otherwise map,
// fault in and unmap its buffers for each one. Never destroyed, like the packet pool: writers may still
// return buffers while the process exits.
class BufferCache {
public:
    using Bytes = std::unique_ptr<std::uint8_t[], FileWriteBehind::AlignedFree>;
    static BufferCache& shared() {
        static BufferCache* cache = new BufferCache;
        return *cache;
    }
    Bytes take(std::size_t capacity) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->first == capacity) {
                    Bytes bytes = std::move(it->second);
                    kept_.erase(it);
                    return bytes;
                }
            }
        }
        return Bytes(new (std::align_val_t{64}) std::uint8_t[capacity]);
    }
    void give(std::size_t capacity, Bytes bytes) {
        std::lock_guard lock(mutex_);
        if (kept_.size() < kKept) kept_.emplace_back(capacity, std::move(bytes));
    }

private:
    static constexpr std::size_t kKept = 8;  // two writers' worth: the closing file's and the next one's
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, Bytes>> kept_;
};

// At most this long, small hand-overs wait for a thread that has just written.
constexpr std::chrono::milliseconds kLinger{1};

}  // namespace

FileWriteBehind::FileWriteBehind(int fd, std::size_t bufferCapacity, std::size_t buffersInFlight)
    : fd_(fd),
      capacity_(bufferCapacity),
      limit_(std::max<std::size_t>(buffersInFlight, 1)),
      thread_("pallex-file-write", [this](std::stop_token stop) { run(stop); }) {}

FileWriteBehind::~FileWriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
    for (Slot& slot : spares_) {
        if (slot.bytes) BufferCache::shared().give(capacity_, std::move(slot.bytes));
    }
}

void FileWriteBehind::write(Buffer& pending) {
    const std::size_t length = std::min(pending.length, capacity_);
    if (length == 0) return;
    Slot slot;
    {
        std::unique_lock lock(mutex_);
        if (failed_.load(std::memory_order_relaxed)) {
            // Nothing more is written: these are lost like those behind the failed write.
            loseLocked(pending.records, 0);
            pending.length = 0;
            pending.records.clear();
            return;
        }
        if (!queue_.empty() && queue_.back().length + length <= capacity_) {
            // The thread is behind: this joins the last buffer waiting, so that it catches up in fewer and
            // larger writes instead of making this one wait for a spare. Only this thread adds to the
            // queue, so taking the last one out for the copy keeps the order.
            slot = std::move(queue_.back());
            queue_.pop_back();
        } else {
            if (spares_.empty() && allocated_ >= limit_) {
                spare_.wait(lock, [this] { return !spares_.empty(); });
            }
            if (!spares_.empty()) {
                slot = std::move(spares_.back());
                spares_.pop_back();
            } else {
                ++allocated_;
            }
        }
    }
    if (!slot.bytes) slot.bytes = BufferCache::shared().take(capacity_);
    copyPastCache(slot.bytes.get() + slot.length, pending.bytes.data(), length);
    for (const Record& record : pending.records) {
        slot.records.push_back(Record{slot.length + record.end, record.frame, record.countedBytes});
    }
    slot.length += length;
    pending.records.clear();
    pending.length = 0;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A thread that lingers takes small hand-overs when it next looks; it is woken for half a buffer,
        // so a steady producer pays for one wake-up per few hand-overs, not for each.
        wake = sleeping_ || slot.length >= capacity_ / 2;
        queue_.push_back(std::move(slot));
    }
    if (wake) work_.notify_one();
}

FileWriteBehind::Settled FileWriteBehind::settle() {
    std::unique_lock lock(mutex_);
    if (!queue_.empty()) work_.notify_one();  // a lingering thread would take its time
    spare_.wait(lock, [this] { return queue_.empty() && !writing_; });
    Settled settled = std::exchange(settled_, Settled{});
    // A failure is told each time: nothing after it will be written.
    if (failed_.load(std::memory_order_relaxed)) settled_.error = settled.error;
    return settled;
}

FileWriteBehind::Settled FileWriteBehind::wholeRecords(const std::vector<Record>& records, std::size_t written) {
    Settled whole;
    for (const Record& record : records) {
        if (record.end <= written) {
            whole.writtenBytes = record.end;
        } else if (record.frame) {
            whole.lostFrames += 1;
            whole.lostBytes += record.countedBytes;
        }
    }
    return whole;
}

void FileWriteBehind::loseLocked(const std::vector<Record>& records, std::size_t written) {
    const Settled whole = wholeRecords(records, written);
    settled_.writtenBytes += whole.writtenBytes;
    settled_.lostFrames += whole.lostFrames;
    settled_.lostBytes += whole.lostBytes;
}

void FileWriteBehind::run(std::stop_token) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [this] { return !queue_.empty() || stopping_; };
        // It lingers a moment before sleeping until woken: what a steady producer hands over meanwhile is
        // taken without a wake-up (a system call each).
        if (!ready() && !work_.wait_for(lock, kLinger, ready)) {
            sleeping_ = true;
            work_.wait(lock, ready);
            sleeping_ = false;
        }
        if (queue_.empty()) return;  // stopping, and everything handed over is written
        Slot slot = std::move(queue_.front());
        queue_.pop_front();
        if (failed_.load(std::memory_order_relaxed)) {
            loseLocked(slot.records, 0);
            slot.length = 0;
            slot.records.clear();
            spares_.push_back(std::move(slot));
            spare_.notify_all();
            continue;
        }
        writing_ = true;
        lock.unlock();

        std::size_t done = 0;
        int error = 0;
        while (done < slot.length) {
            const ssize_t n = ::write(fd_, slot.bytes.get() + done, slot.length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) {
                error = EIO;  // a regular file takes at least a byte or says why not
                break;
            }
            done += static_cast<std::size_t>(n);
        }

        lock.lock();
        writing_ = false;
        if (error == 0) {
            settled_.writtenBytes += slot.length;
        } else {
            settled_.error = error;
            failed_.store(true, std::memory_order_release);
            loseLocked(slot.records, done);
        }
        slot.length = 0;
        slot.records.clear();
        spares_.push_back(std::move(slot));
        spare_.notify_all();
    }
}

}  // namespace pallex
