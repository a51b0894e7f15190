// Writes a capture file's records on a thread of its own ("pallex-file-write"), in the order they were handed
// over, so that the kernel's copy into the file overlaps the assembling of the next records. Only for regular
// files: a write there never waits for a reader, so nothing has to be abandoned.
//
// Threads: the owner (the capture file's writer) calls everything; the write thread only writes. After
// writing, the thread lingers a moment (at most a millisecond) before it sleeps until woken, and it is woken
// only for half a buffer or more: a steady producer's small hand-overs cost no system call each. After the
// first failed write nothing more is written, so that the owner can cut the file back to its last whole
// record and count what was lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/NamedThread.h"

namespace pallex {

class FileWriteBehind {
public:
    struct Record {
        std::size_t end;  // offset in its buffer just past the record
        bool frame;
        std::uint64_t countedBytes;
    };
    // The owner's buffer, where records are assembled.
    struct Buffer {
        std::vector<std::uint8_t> bytes;  // its capacity; length says how much is filled
        std::size_t length = 0;
        std::vector<Record> records;
    };
    struct Settled {
        std::uint64_t writtenBytes = 0;  // of whole records that reached the file, since the last settle()
        std::optional<int> error;        // errno of the failed write
        std::uint64_t lostFrames = 0;    // handed over, and not in the file whole
        std::uint64_t lostBytes = 0;     // their counted bytes
    };

    // What of a buffer's records reached the output whole when its first written bytes did: the bytes up to
    // the last whole record (writtenBytes), and the frames not in them with their counted bytes (no error).
    static Settled wholeRecords(const std::vector<Record>& records, std::size_t written);

    // fd stays the caller's and must outlive this. At most buffersInFlight buffers of bufferCapacity bytes
    // wait or are written.
    FileWriteBehind(int fd, std::size_t bufferCapacity, std::size_t buffersInFlight);
    // Writes what was handed over, then ends the thread.
    ~FileWriteBehind();
    FileWriteBehind(const FileWriteBehind&) = delete;
    FileWriteBehind& operator=(const FileWriteBehind&) = delete;

    // Copies the filled part of pending (at most bufferCapacity bytes) into a buffer of this writer's, waiting
    // for one while all are in flight, and queues it after those before; pending is left empty, to be filled
    // again while the copy is written.
    void write(Buffer& pending);
    // Whether a write has failed; does not wait. settle() tells what was lost.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Waits until everything handed over is written, or passed over after a failure.
    Settled settle();

    struct AlignedFree {
        void operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, std::align_val_t{64}); }
    };

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[], AlignedFree> bytes;
        std::size_t length = 0;
        std::vector<Record> records;
    };

    void run(std::stop_token stop);
    // Under mutex_: what the owner learns from a buffer that did not reach the file whole.
    void loseLocked(const std::vector<Record>& records, std::size_t written);

    const int fd_;
    const std::size_t capacity_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable work_;   // the write thread waits for buffers
    std::condition_variable spare_;  // the owner waits for a spare buffer, or for everything to be written
    std::deque<Slot> queue_;         // handed over, not yet taken by the thread
    std::vector<Slot> spares_;
    std::size_t allocated_ = 0;
    bool writing_ = false;  // the thread holds a buffer outside the queue
    Settled settled_;       // since the last settle()
    std::atomic<bool> failed_{false};
    bool stopping_ = false;
    bool sleeping_ = false;  // until woken, rather than lingering
    NamedThread thread_;  // last: started once the state above exists
};

}  // namespace pallex
