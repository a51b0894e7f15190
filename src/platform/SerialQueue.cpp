// The serial operation queue. Producers and waiters run on any thread; run() on the queue's own worker thread;
// drain(), runBatch() and the idle handler on it or on a producer's running operations in its place.
#include "platform/SerialQueue.h"

#include <algorithm>
#include <utility>

#include "platform/Log.h"
#include "platform/NamedThread.h"

namespace pallex {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& operation : queue_) operation->cancel();
        std::lock_guard batchLock(batchMutex_);
        for (auto& operation : batch_) {
            if (operation) operation->cancel();
        }
    }
    workAvailable_.notify_one();
    // The worker still drains the cancelled operations, so each one is destroyed on it as usual.
    worker_.join();
}

void SerialQueue::addOperation(std::unique_ptr<Operation> operation) {
    if (!operation) {
        logLine(name_ + ": addOperation with no operation; ignored");
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // An operation added while the queue shuts down (by the running one) only passes through.
        if (stopping_) operation->cancel();
        queue_.push_back(std::move(operation));
        // One wake per sleep: while the worker is busy or already woken, adding costs no system call.
        wake = !workerBusy_ && std::exchange(workerWaiting_, false);
    }
    if (wake) workAvailable_.notify_one();
}

// Under mutex_. True when the worker sleeps and must be woken for them.
bool SerialQueue::appendLocked(std::vector<std::unique_ptr<Operation>>& operations) {
    for (std::unique_ptr<Operation>& operation : operations) {
        if (!operation) continue;
        if (stopping_) operation->cancel();
        queue_.push_back(std::move(operation));
    }
    // A producer running operations in the worker's place takes these too: the worker stays asleep.
    return !workerBusy_ && std::exchange(workerWaiting_, false);
}

void SerialQueue::addOperations(std::vector<std::unique_ptr<Operation>>& operations) {
    if (operations.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = appendLocked(operations);
    }
    operations.clear();
    if (wake) workAvailable_.notify_one();
}

void SerialQueue::runOperations(std::vector<std::unique_ptr<Operation>>& operations) {
    if (operations.empty()) return;
    std::unique_lock lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (self == worker_.get_id() || self == producerRunning_) {
        // Waiting for its turn would wait for itself.
        lock.unlock();
        addOperations(operations);
        return;
    }
    // Whatever was added before goes first, run by the worker (or another producer).
    ++waiters_;
    allFinished_.wait(lock, [this] { return stopping_ || (queue_.empty() && !workerBusy_); });
    --waiters_;
    if (stopping_) {
        // Only passes through, cancelled, like anything added while the queue shuts down.
        const bool wake = appendLocked(operations);
        operations.clear();
        lock.unlock();
        if (wake) workAvailable_.notify_one();
        return;
    }
    // Claimed before appending, so the sleeping worker stays asleep and still announced as such.
    workerBusy_ = true;
    producerRunning_ = self;
    appendLocked(operations);
    operations.clear();
    drain(lock);
    producerRunning_ = {};
    // A worker told to stop while this ran waits for it before it leaves.
    if (stopping_) workAvailable_.notify_one();
}

void SerialQueue::addOperation(std::function<void()> block) {
    addOperation(std::make_unique<BlockOperation>(std::move(block)));
}

std::size_t SerialQueue::operationCount() const {
    // Under the lock, so an operation moving from queue_ to the worker is counted once, not zero or two
    // times.
    std::lock_guard lock(mutex_);
    return queue_.size() + taken_ - finished_.load(std::memory_order_acquire);
}

void SerialQueue::cancelAllOperations() {
    std::lock_guard lock(mutex_);
    for (auto& operation : queue_) operation->cancel();
    std::lock_guard batchLock(batchMutex_);
    for (auto& operation : batch_) {
        if (operation) operation->cancel();
    }
    if (running_ != nullptr) running_->cancel();
}

void SerialQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == worker_.get_id() || std::this_thread::get_id() == producerRunning_) {
        logLine(name_ + ": waitUntilAllOperationsAreFinished called by an operation of the queue; not waiting");
        return;
    }
    ++waiters_;
    allFinished_.wait(lock, [this] { return queue_.empty() && !workerBusy_; });
    --waiters_;
}

void SerialQueue::setIdleHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    idleHandler_ = std::move(handler);
}

void SerialQueue::run() {
    setCurrentThreadName(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Waiting is announced again after every wake-up: a producer that found the flag set cleared it and
        // notifies, and one that adds nothing must not leave the worker asleep unannounced.
        while (!stopping_ && (queue_.empty() || workerBusy_)) {
            workerWaiting_ = true;
            workAvailable_.wait(lock);
        }
        workerWaiting_ = false;
        if (workerBusy_) {
            // Stopping while a producer runs operations: it wakes the worker when it is done.
            workAvailable_.wait(lock);
            continue;
        }
        if (queue_.empty()) return;  // stopping, and nothing left to pass through
        workerBusy_ = true;
        drain(lock);
    }
}

void SerialQueue::drain(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Take everything queued at once: producers then meet the lock once per batch, not once per
        // operation.
        while (!queue_.empty()) {
            taken_ += queue_.size();
            {
                std::lock_guard batchLock(batchMutex_);
                batch_.swap(queue_);  // batch_ is empty here: producers go on in its storage
                batchNext_ = 0;
            }
            lock.unlock();
            runBatch();
            lock.lock();
        }
        if (!idleHandler_) break;
        lock.unlock();
        idleHandler_();
        lock.lock();
        if (queue_.empty()) break;  // else the handler (or a producer) added work: this is not yet idle
    }
    workerBusy_ = false;
    if (waiters_ > 0) allFinished_.notify_all();
}

void SerialQueue::runBatch() {
    std::unique_ptr<Operation> finished;
    // Only the running thread writes finished_: a plain store per operation, on a line no producer writes.
    std::size_t finishedCount = finished_.load(std::memory_order_relaxed);
    for (;;) {
        std::unique_ptr<Operation> next;
        {
            // One lock per operation: retire the finished one and start the next, so cancelAllOperations
            // always finds every operation in batch_ or running_.
            std::lock_guard batchLock(batchMutex_);
            running_ = nullptr;
            if (batchNext_ < batch_.size()) {
                next = std::move(batch_[batchNext_++]);
                running_ = next.get();
                // Operations usually come from another thread's cache: start fetching the ones after this
                // while it runs, so that each does not begin with a wait on memory. The head of each of the
                // next four first; the rest of the next one, whose head (and so its footprint) is here by
                // now.
                const std::size_t ahead = std::min<std::size_t>(batch_.size(), batchNext_ + 4);
                for (std::size_t i = batchNext_; i < ahead; ++i) {
                    __builtin_prefetch(batch_[i].get());
                    __builtin_prefetch(reinterpret_cast<const char*>(batch_[i].get()) + 64);
                }
                if (batchNext_ < batch_.size()) {
                    const auto* following = reinterpret_cast<const char*>(batch_[batchNext_].get());
                    const std::uint32_t bytes = std::min<std::uint32_t>(batch_[batchNext_]->footprint(), 4096);
                    for (std::uint32_t at = 128; at < bytes; at += 64) __builtin_prefetch(following + at);
                }
            } else {
                batch_.clear();  // keeps its storage for the next swap
                batchNext_ = 0;
            }
        }
        if (finished) {
            finished.reset();  // destroyed before the next operation runs
            finished_.store(++finishedCount, std::memory_order_release);
        }
        if (!next) return;
        next->main();
        finished = std::move(next);
    }
}

}  // namespace pallex
