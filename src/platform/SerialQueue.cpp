// The serial operation queue. Producers and waiters run on any thread; run(), runBatch() and the idle handler
// on the queue's own worker thread.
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
        wake = std::exchange(workerWaiting_, false);
    }
    if (wake) workAvailable_.notify_one();
}

void SerialQueue::addOperations(std::vector<std::unique_ptr<Operation>>& operations) {
    if (operations.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (std::unique_ptr<Operation>& operation : operations) {
            if (!operation) continue;
            if (stopping_) operation->cancel();
            queue_.push_back(std::move(operation));
        }
        wake = std::exchange(workerWaiting_, false);
    }
    operations.clear();
    if (wake) workAvailable_.notify_one();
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
    if (std::this_thread::get_id() == worker_.get_id()) {
        logLine(name_ +
                ": waitUntilAllOperationsAreFinished called on the queue's own worker thread; not waiting");
        return;
    }
    std::unique_lock lock(mutex_);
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
        if (queue_.empty()) {
            if (stopping_) return;
            // Waiting is announced again after every wake-up: a producer that found the flag set cleared it
            // and notifies, and one that adds nothing must not leave the worker asleep unannounced.
            while (queue_.empty() && !stopping_) {
                workerWaiting_ = true;
                workAvailable_.wait(lock);
            }
            workerWaiting_ = false;
            continue;
        }
        workerBusy_ = true;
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
        if (idleHandler_) {
            lock.unlock();
            idleHandler_();
            lock.lock();
            if (!queue_.empty()) continue;  // the handler added work: this is not yet idle
        }
        workerBusy_ = false;
        if (waiters_ > 0) allFinished_.notify_all();
    }
}

void SerialQueue::runBatch() {
    std::unique_ptr<Operation> finished;
    // The worker alone writes finished_: a plain store per operation, on a line no producer writes.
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
