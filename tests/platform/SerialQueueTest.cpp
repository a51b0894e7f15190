// SerialQueue: order, exclusivity, counting, waiting, cancellation, the idle handler and shutdown.
// The test thread adds and waits; operations and their probes run on the queue's worker, or on the thread
// that runs them itself (runOperations).
#include "platform/SerialQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace pallex {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lines written by any thread, read by the test after the queue has drained.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Collects the log while alive.
class LogCapture {
public:
    LogCapture() {
        setLogSinkForTesting([this](std::string_view line) { journal_.add(std::string(line)); });
    }
    ~LogCapture() { setLogSinkForTesting({}); }
    std::vector<std::string> lines() const { return journal_.lines(); }

private:
    Journal journal_;
};

// An operation that hands itself to its function, so a test sees isCancelled() as main() does, and that
// reports its destruction.
class ProbeOperation final : public Operation {
public:
    explicit ProbeOperation(std::function<void(const Operation&)> onRun, std::function<void()> onDestroy = {})
        : onRun_(std::move(onRun)), onDestroy_(std::move(onDestroy)) {}
    ~ProbeOperation() override {
        if (onDestroy_) onDestroy_();
    }
    void main() override { onRun_(*this); }

private:
    std::function<void(const Operation&)> onRun_;
    std::function<void()> onDestroy_;
};

// Records "ran <id>" or "skipped <id>" when run and "destroyed <id>" when destroyed.
std::unique_ptr<ProbeOperation> recordingOperation(Journal& journal, const std::string& id) {
    return std::make_unique<ProbeOperation>(
        [&journal, id](const Operation& self) {
            journal.add((self.isCancelled() ? "skipped " : "ran ") + id);
        },
        [&journal, id] { journal.add("destroyed " + id); });
}

std::string currentThreadName() {
    std::array<char, 16> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    return buffer.data();
}

TEST(SerialQueue, RunsOperationsOneAtATimeOnItsWorkerInEachProducersOrderSingleOrInBursts) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    SerialQueue queue("fifo");
    std::mutex seenMutex;
    std::vector<std::vector<int>> seen(kProducers);
    std::vector<std::thread::id> runThreads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            // Odd producers hand their operations over in bursts, even ones one by one.
            std::vector<std::unique_ptr<Operation>> burst;
            for (int sequence = 0; sequence < kPerProducer; ++sequence) {
                auto operation = std::make_unique<BlockOperation>([&, producer, sequence] {
                    if (running.fetch_add(1) != 0) overlapped = true;
                    {
                        std::lock_guard lock(seenMutex);
                        seen[static_cast<std::size_t>(producer)].push_back(sequence);
                        if (runThreads.empty() || runThreads.back() != std::this_thread::get_id()) {
                            runThreads.push_back(std::this_thread::get_id());
                        }
                    }
                    std::this_thread::yield();  // widens the window in which a second runner would show
                    running.fetch_sub(1);
                });
                if (producer % 2 == 0) {
                    queue.addOperation(std::move(operation));
                    continue;
                }
                burst.push_back(std::move(operation));
                if (burst.size() == 7) queue.addOperations(burst);
            }
            queue.addOperations(burst);
        });
    }
    for (auto& producer : producers) producer.join();
    queue.waitUntilAllOperationsAreFinished();

    std::vector<int> expected(kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(seenMutex);
    for (int producer = 0; producer < kProducers; ++producer) {
        EXPECT_EQ(seen[static_cast<std::size_t>(producer)], expected) << "producer " << producer;
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(runThreads.size(), 1u) << "every operation runs on the one worker thread";
    for (const auto& producer : producers) EXPECT_NE(runThreads.front(), producer.get_id());
}

TEST(SerialQueue, DestroysEachOperationOnTheWorkerBeforeTheNextOneRuns) {
    Journal journal;
    std::thread::id destroyedOn;
    std::thread::id ranOn;
    {
        SerialQueue queue("destroy");
        for (const char* id : {"a", "b", "c"}) queue.addOperation(recordingOperation(journal, id));
        queue.addOperation(
            std::make_unique<ProbeOperation>([&](const Operation&) { ranOn = std::this_thread::get_id(); },
                                             [&] { destroyedOn = std::this_thread::get_id(); }));
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_THAT(journal.lines(),
                    ElementsAre("ran a", "destroyed a", "ran b", "destroyed b", "ran c", "destroyed c"));
    }
    EXPECT_EQ(destroyedOn, ranOn);
}

TEST(SerialQueue, OperationCountIsQueuedPlusRunning) {
    SerialQueue queue("count");
    EXPECT_EQ(queue.operationCount(), 0u);

    std::latch started(1);
    std::latch release(1);
    std::atomic<std::size_t> countSeenByLast{0};
    queue.addOperation([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    EXPECT_EQ(queue.operationCount(), 1u);
    queue.addOperation([] {});
    queue.addOperation([] {});
    queue.addOperation([&] { countSeenByLast = queue.operationCount(); });
    EXPECT_EQ(queue.operationCount(), 4u);

    release.count_down();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue.operationCount(), 0u);
    EXPECT_EQ(countSeenByLast.load(), 1u) << "the running operation counts itself";
}

TEST(SerialQueue, WaitReturnsOnlyAfterOperationsAddedByRunningOnesHaveFinished) {
    constexpr int kChain = 50;
    SerialQueue queue("wait");
    std::latch release(1);
    std::atomic<int> done{0};
    // Each link adds the next before it returns, so the queue never looks empty until the chain ends.
    std::function<void(int)> link = [&](int left) {
        if (left > 1) queue.addOperation([&link, left] { link(left - 1); });
        ++done;
    };
    queue.addOperation([&] {
        release.wait();
        link(kChain);
    });

    // Several waiters at once: every one of them must be woken.
    std::vector<int> seenByWaiters(3, -1);
    std::vector<std::thread> waiters;
    for (auto& seenByWaiter : seenByWaiters) {
        waiters.emplace_back([&queue, &done, &seenByWaiter] {
            queue.waitUntilAllOperationsAreFinished();
            seenByWaiter = done.load();
        });
    }
    release.count_down();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), kChain);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_THAT(seenByWaiters, ::testing::Each(kChain));
}

TEST(SerialQueue, WaitingOnItsOwnWorkerReturnsWithALogLineInsteadOfDeadlocking) {
    struct Case {
        const char* where;
        bool fromIdleHandler;
    };
    for (const Case& c : {Case{"operation", false}, Case{"idle handler", true}}) {
        SCOPED_TRACE(c.where);
        LogCapture log;
        SerialQueue queue("selfwait");
        std::atomic<bool> returned{false};
        auto waitOnWorker = [&] {
            queue.waitUntilAllOperationsAreFinished();
            returned = true;
        };
        if (c.fromIdleHandler) {
            queue.setIdleHandler(waitOnWorker);
            queue.addOperation([] {});
        } else {
            queue.addOperation(waitOnWorker);
        }
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_TRUE(returned);
        EXPECT_THAT(log.lines(), ElementsAre(AllOf(HasSubstr("selfwait"),
                                                   HasSubstr("waitUntilAllOperationsAreFinished"))));
    }
}

TEST(SerialQueue, CancelAllReachesTheRunningOperationAndEveryOneBehindItButNotLaterOnes) {
    SerialQueue queue("cancel");
    Journal journal;
    std::latch firstRelease(1);
    std::latch blockerStarted(1);
    std::latch blockerRelease(1);
    // While the first operation holds the worker, the blocker and three more are queued; once it returns the
    // worker may take them all at once, so cancellation must reach operations it has already taken.
    queue.addOperation([&] { firstRelease.wait(); });
    queue.addOperation(std::make_unique<ProbeOperation>([&](const Operation& self) {
        blockerStarted.count_down();
        blockerRelease.wait();
        journal.add(self.isCancelled() ? "blocker cancelled" : "blocker not cancelled");
    }));
    for (const char* id : {"x0", "x1", "x2"}) queue.addOperation(recordingOperation(journal, id));
    firstRelease.count_down();
    blockerStarted.wait();

    queue.cancelAllOperations();
    queue.addOperation(recordingOperation(journal, "after"));
    blockerRelease.count_down();
    queue.waitUntilAllOperationsAreFinished();

    EXPECT_THAT(journal.lines(),
                ElementsAre("blocker cancelled", "skipped x0", "destroyed x0", "skipped x1", "destroyed x1",
                            "skipped x2", "destroyed x2", "ran after", "destroyed after"));
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(SerialQueue, IdleHandlerRunsOnTheWorkerOnceEachBurstHasDrainedAndWaitingCoversIt) {
    constexpr int kBurst = 100;
    SerialQueue queue("idle");
    int done = 0;  // worker only
    std::atomic<int> idleEntered{0};
    std::vector<int> doneAtIdle;
    std::thread::id idleThread;
    std::thread::id workerThread;
    queue.setIdleHandler([&] {
        ++idleEntered;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wait to return too early
        doneAtIdle.push_back(done);
        idleThread = std::this_thread::get_id();
    });
    // The second burst's wait begins only while the idle handler runs: it must still wait for the handler.
    for (const bool waitDuringIdle : {false, true}) {
        SCOPED_TRACE(waitDuringIdle ? "wait begun during the idle handler" : "wait begun during the burst");
        const int burst = waitDuringIdle ? 1 : 0;
        // The whole burst is queued while its first operation holds the worker: one drain, one idle call.
        std::latch release(1);
        queue.addOperation([&] {
            release.wait();
            workerThread = std::this_thread::get_id();
        });
        for (int i = 0; i < kBurst; ++i) queue.addOperation([&] { ++done; });
        release.count_down();
        if (waitDuringIdle) {
            while (idleEntered.load() <= burst) std::this_thread::yield();
        }
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(doneAtIdle.size(), static_cast<std::size_t>(burst + 1));
    }
    EXPECT_THAT(doneAtIdle, ElementsAre(kBurst, 2 * kBurst));
    EXPECT_EQ(idleThread, workerThread);
}

TEST(SerialQueue, DestructorLetsTheRunningOperationFinishAndSkipsQueuedWork) {
    Journal journal;
    auto queue = std::make_unique<SerialQueue>("teardown");
    std::vector<std::unique_ptr<ProbeOperation>> queued;
    for (const char* id : {"q0", "q1", "q2"}) queued.push_back(recordingOperation(journal, id));
    const Operation* last = queued.back().get();  // alive until it runs, after the blocker

    std::latch started(1);
    queue->addOperation(std::make_unique<ProbeOperation>([&started, &journal, last](const Operation& self) {
        started.count_down();
        // Hold the worker until the destructor has cancelled what is queued (bounded, so a missing
        // cancellation fails below instead of hanging).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!last->isCancelled() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the destructor is now in join()
        journal.add(self.isCancelled() ? "running op cancelled" : "running op finished");
    }));
    for (auto& operation : queued) queue->addOperation(std::move(operation));
    started.wait();

    queue.reset();
    EXPECT_THAT(journal.lines(), ElementsAre("running op finished", "skipped q0", "destroyed q0",
                                             "skipped q1", "destroyed q1", "skipped q2", "destroyed q2"));
}

// runOperations: the caller runs its burst itself (and its idle handler, and what others add meanwhile), after
// whatever was added before it has finished on the worker. Never two runners, never out of order.
TEST(SerialQueue, AProducerThatMayWaitRunsItsBurstItselfAfterWhatCameBefore) {
    Journal journal;
    SerialQueue queue("runhere");
    std::atomic<int> idleCalls{0};
    std::thread::id idleThread;
    queue.setIdleHandler([&] {
        ++idleCalls;
        idleThread = std::this_thread::get_id();
    });
    const auto burstOf = [&journal](std::initializer_list<const char*> ids) {
        std::vector<std::unique_ptr<Operation>> burst;
        for (const char* id : ids) burst.push_back(recordingOperation(journal, id));
        return burst;
    };

    // Idle: done, idle handler included, by the time the call returns, on the calling thread.
    std::thread::id ranOn;
    std::vector<std::unique_ptr<Operation>> first = burstOf({"a0", "a1"});
    first.push_back(std::make_unique<BlockOperation>([&] { ranOn = std::this_thread::get_id(); }));
    queue.runOperations(first);
    EXPECT_TRUE(first.empty());
    EXPECT_THAT(journal.lines(), ElementsAre("ran a0", "destroyed a0", "ran a1", "destroyed a1"));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(idleCalls.load(), 1);
    EXPECT_EQ(idleThread, std::this_thread::get_id());
    EXPECT_EQ(queue.operationCount(), 0u);

    // Busy: the caller waits for the worker's operation, then runs its own. The worker, asleep since, still
    // takes later work.
    std::latch release(1);
    queue.addOperation([&] {
        release.wait();
        journal.add("worker's");
    });
    std::vector<std::unique_ptr<Operation>> second = burstOf({"b0"});
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        queue.runOperations(second);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "it waits its turn";
    release.count_down();
    caller.join();
    const std::vector<std::string> busy = journal.lines();
    EXPECT_THAT(std::vector<std::string>(busy.end() - 3, busy.end()),
                ElementsAre("worker's", "ran b0", "destroyed b0"));
    std::thread::id later;
    queue.addOperation([&] { later = std::this_thread::get_id(); });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_NE(later, std::thread::id());
    EXPECT_NE(later, std::this_thread::get_id());

    // A caller running the queue takes what another thread adds meanwhile, and a wait covers it all.
    std::latch inside(1);
    std::latch added(1);
    std::vector<std::unique_ptr<Operation>> third;
    third.push_back(std::make_unique<BlockOperation>([&] {
        inside.count_down();
        added.wait();
        journal.add("c0");
    }));
    std::thread runner([&] { queue.runOperations(third); });
    inside.wait();
    queue.addOperation([&] {
        journal.add(std::this_thread::get_id() == runner.get_id() ? "c1 by the runner" : "c1 elsewhere");
    });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        queue.waitUntilAllOperationsAreFinished();
        waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waited.load());
    added.count_down();
    runner.join();
    waiter.join();
    const std::vector<std::string> lines = journal.lines();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()), ElementsAre("c0", "c1 by the runner"));

    // From an operation of the queue, waiting its turn would wait for itself: the burst is only added.
    queue.addOperation([&] {
        std::vector<std::unique_ptr<Operation>> nested = burstOf({"d0"});
        queue.runOperations(nested);
        journal.add("d added");
    });
    queue.waitUntilAllOperationsAreFinished();
    const std::vector<std::string> nested = journal.lines();
    EXPECT_THAT(std::vector<std::string>(nested.end() - 3, nested.end()),
                ElementsAre("d added", "ran d0", "destroyed d0"));
}

TEST(SerialQueue, DestroyedWhileAProducerRunsItsOperationsItWaitsForThemAndSkipsTheRest) {
    Journal journal;
    auto queue = std::make_unique<SerialQueue>("runhere-end");
    std::latch started(1);
    std::vector<std::unique_ptr<Operation>> burst;
    burst.push_back(std::make_unique<BlockOperation>([&] {
        started.count_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the destructor is waiting by now
        journal.add("running op finished");
    }));
    burst.push_back(recordingOperation(journal, "after"));
    std::thread runner([&] { queue->runOperations(burst); });
    started.wait();
    queue.reset();
    runner.join();
    EXPECT_THAT(journal.lines(), ElementsAre("running op finished", "skipped after", "destroyed after"));
}

TEST(SerialQueue, AnEmptyBurstNeverLeavesTheWorkerAsleepOnLaterWork) {
    SerialQueue queue("pallex-test");
    // Let the worker go to sleep, then wake it with nothing to do (a source handing over an empty burst).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::unique_ptr<Operation>> none;
    queue.addOperations(none);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> ran{false};
    queue.addOperation([&ran] { ran = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
    queue.waitUntilAllOperationsAreFinished();
}

TEST(SerialQueue, NamesItsWorkerThreadWithWhatTheSystemKeeps) {
    struct Case {
        const char* name;
        const char* shown;
    };
    for (const Case& c :
         {Case{"packetQueue", "packetQueue"}, Case{"com.quorvane.pallex.packetQueue", "com.quorvane.pa"}}) {
        SerialQueue queue(c.name);
        std::string seen;
        queue.addOperation([&] { seen = currentThreadName(); });
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(seen, c.shown);
        EXPECT_EQ(queue.name(), c.name);
    }
}

}  // namespace
}  // namespace pallex
