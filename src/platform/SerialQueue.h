// A serial operation queue with its own named worker thread: operations run one at a time, in the order they
// were added (FIFO). This is the packet queue of a capture: sources add packets from any thread, the worker
// runs them (slicing, writing), the controller waits for it to drain before it closes a file.
//
// Threads: addOperation, operationCount, cancelAllOperations and waitUntilAllOperationsAreFinished may be
// called from any thread (waiting from the thread running operations would deadlock and is refused with a log
// line). Operations and the idle handler run on the worker thread, or on a producer's that runs them itself
// (runOperations); never two at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Operation.h"

namespace pallex {

class SerialQueue {
public:
    // name: the worker thread's name (at most 15 characters are visible to the system).
    explicit SerialQueue(std::string name);
    // Cancels what is still queued, lets the running operation finish, and joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void addOperation(std::unique_ptr<Operation> operation);
    void addOperation(std::function<void()> block);
    // Adds several in this order under one lock and at most one wake-up: for sources that produce in bursts.
    void addOperations(std::vector<std::unique_ptr<Operation>>& operations);
    // Runs the operations on the calling thread, in the worker's place, once everything added before them has
    // finished; then whatever is added meanwhile, and the idle handler, before it returns. For a producer that
    // may wait for its own work, such as a file read as fast as it can be: its frames are then read, written
    // and freed on one core, instead of each crossing to the worker's. Called by an operation of this queue,
    // it only adds them.
    void runOperations(std::vector<std::unique_ptr<Operation>>& operations);

    // Operations added and not yet finished (queued plus the one running).
    std::size_t operationCount() const;

    // Marks every queued operation (and the running one) cancelled; they still leave the queue in order,
    // but skip their work.
    void cancelAllOperations();

    // Blocks until every operation added before or during the wait has finished, and the idle handler that
    // follows them has returned (so what it pushed out is out).
    void waitUntilAllOperationsAreFinished();

    // Called by the thread running the operations each time the queue runs empty after it ran some: where a
    // writer pushes out what it gathered while more operations were waiting. Set before adding operations.
    void setIdleHandler(std::function<void()> handler);

    const std::string& name() const { return name_; }

private:
    void run();
    // With workerBusy_ claimed and the lock held: runs what is queued and the idle handler until neither leaves
    // more, then gives the claim up.
    void drain(std::unique_lock<std::mutex>& lock);
    void runBatch();
    bool appendLocked(std::vector<std::unique_ptr<Operation>>& operations);

    const std::string name_;

    // Shared with producers. Held only to move operations in or out, never while one runs. The two groups
    // below start on cache lines of their own: what the worker writes for every operation must not share a
    // line with what producers write for every operation they add, or each frame moves that line between
    // cores twice.
    alignas(64) mutable std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable allFinished_;
    // Producers append here; the worker swaps it with its empty batch_, so both vectors keep their storage
    // and a steady stream allocates nothing (a deque would allocate on one thread and free on the other).
    std::vector<std::unique_ptr<Operation>> queue_;
    std::size_t taken_ = 0;       // operations the worker has taken out of queue_
    std::size_t waiters_ = 0;     // threads in waitUntilAllOperationsAreFinished
    bool workerWaiting_ = false;  // the worker sleeps on workAvailable_: the next add must wake it
    // From taking operations until the idle handler has run, by the worker or by a producer running them
    // itself (runOperations): whoever set it is the only one running operations.
    bool workerBusy_ = false;
    std::thread::id producerRunning_;  // the producer running operations in the worker's place, if one is
    bool stopping_ = false;
    std::function<void()> idleHandler_;  // read by the worker after taking operations

    // The running side: the batch taken and the operation running. Only the thread running operations and
    // cancellation touch these, so its per-operation lock is uncontended. Lock order: mutex_, then
    // batchMutex_.
    alignas(64) std::atomic<std::size_t> finished_{0};  // operations finished; written by the running thread
    std::mutex batchMutex_;
    std::vector<std::unique_ptr<Operation>> batch_;
    std::size_t batchNext_ = 0;  // the next operation of batch_ to run; those before it have left
    Operation* running_ = nullptr;

    std::thread worker_;
};

}  // namespace pallex
