// A unit of work for a SerialQueue, in the manner of an operation object: main() runs on the queue's worker
// thread; cancel() may be called from any thread and only marks the operation, which then skips its work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace pallex {

class Operation {
public:
    virtual ~Operation() = default;
    Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Worker thread of the queue. Implementations return at once when isCancelled().
    virtual void main() = 0;

    // Any thread.
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

    // The bytes from the start of the object that main() reads, so the queue can fetch them ahead of time:
    // an operation made on another core otherwise begins with a wait on memory for each of its lines.
    std::uint32_t footprint() const { return footprint_; }

protected:
    void setFootprint(std::uint32_t bytes) { footprint_ = bytes; }

private:
    std::atomic<bool> cancelled_{false};
    std::uint32_t footprint_ = 0;
};

// An operation made from a function (addOperationWithBlock).
class BlockOperation final : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    void main() override {
        if (!isCancelled() && block_) block_();
    }

private:
    std::function<void()> block_;
};

}  // namespace pallex
