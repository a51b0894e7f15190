// The sequencer against real threads and the test's event loop: order, the delay window, shutdown and the
// delegate's lifetime. Producers run on worker threads or the test thread; deliveries arrive on the test
// (main) thread.
#include "capture/PallexPacketSequencer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

using namespace std::chrono_literals;

struct Seen {
    std::uint64_t timestamp;
    std::string interface;
};

// Records what arrives, and on which thread.
class Recorder final : public PallexPacketSequencerDelegate {
public:
    void didSequencePacket(PallexPacket::Ptr packet) override {
        onMain = onMain && isMainThread();
        seen.push_back({packet->timestamp(), std::string(packet->interface())});
        if (!firstAt) firstAt = clock.elapsed();
    }
    std::vector<std::uint64_t> timestamps() const {
        std::vector<std::uint64_t> out;
        for (const Seen& s : seen) out.push_back(s.timestamp);
        return out;
    }
    std::vector<Seen> seen;
    bool onMain = true;
    QElapsedTimer clock;
    std::optional<qint64> firstAt;  // milliseconds after clock started
};

class Ignorer final : public PallexPacketSequencerDelegate {};  // takes nothing

PallexPacket::Ptr packet(std::uint64_t timestamp, const std::string& interface = "s0",
                         PallexPacket::Clock::time_point arrival = PallexPacket::now()) {
    static const std::uint8_t frame[4] = {1, 2, 3, 4};
    const PacketHeader header{static_cast<std::int64_t>(timestamp / 1000000),
                              static_cast<std::int32_t>(timestamp % 1000000), 4, 4};
    return PallexPacket::initWithHeader(header, frame, interface.c_str(), 1, arrival);
}

// Arrival times come from the coarse clock, which may read up to one of its ticks behind: a packet's age can
// pass the delay that much before the delay has passed on a finer clock.
qint64 coarseTickMs() {
    timespec resolution{};
    clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    return static_cast<qint64>(resolution.tv_sec) * 1000 + (resolution.tv_nsec + 999999) / 1000000;
}

class PallexPacketSequencerTest : public ::testing::Test {
protected:
    // A sequencer whose worker will read this delay.
    std::unique_ptr<PallexPacketSequencer> sequencer(double delaySeconds) {
        preferences_.setDouble(PreferenceKey::PacketSequencerDelay, delaySeconds);
        auto made = std::make_unique<PallexPacketSequencer>(preferences_);
        made->setDelegate(&recorder_);
        recorder_.clock.start();
        return made;
    }
    // Shutdown must not run on the main thread, which the deliveries need.
    static void shutDownFromBackground(PallexPacketSequencer& s) {
        std::thread([&s] { s.shutdownAndWaitUntilAllPacketsAreSequenced(); }).join();
    }
    bool waitForCount(std::size_t count, int ms = 5000) {
        return QTest::qWaitFor([&] { return recorder_.seen.size() >= count; }, ms);
    }

    QTemporaryDir dir_;
    Preferences preferences_{dir_.filePath("pallex.conf")};
    Recorder recorder_;
};

TEST_F(PallexPacketSequencerTest, ReleasesInTimestampOrderKeepingArrivalOrderForEqualTimestamps) {
    auto s = sequencer(0.2);
    const auto now = PallexPacket::now();
    s->enqueuePacket(packet(20, "first-20", now));
    s->enqueuePacket(packet(10, "s0", now));
    s->enqueuePacket(packet(20, "second-20", now));
    s->enqueuePacket(packet(5, "s0", now));
    s->enqueuePacket(packet(UINT64_MAX, "s0", now));  // compared unsigned: the latest possible stamp
    ASSERT_TRUE(waitForCount(5));
    EXPECT_EQ(recorder_.timestamps(), (std::vector<std::uint64_t>{5, 10, 20, 20, UINT64_MAX}));
    EXPECT_EQ(recorder_.seen[2].interface, "first-20");
    EXPECT_EQ(recorder_.seen[3].interface, "second-20");
    EXPECT_TRUE(recorder_.onMain);
}

TEST_F(PallexPacketSequencerTest, HoldsAPacketUntilItIsOlderThanTheDelay) {
    auto s = sequencer(0.5);
    s->enqueuePacket(packet(1));
    QTest::qWait(400);
    EXPECT_TRUE(recorder_.seen.empty()) << "released before its age reached 0.5 s";
    ASSERT_TRUE(waitForCount(1));
    ASSERT_TRUE(recorder_.firstAt);
    EXPECT_GE(*recorder_.firstAt, 500 - coarseTickMs());
    EXPECT_LT(*recorder_.firstAt, 1500) << "the worker sleeps at most 0.1 s while holding packets";
}

TEST_F(PallexPacketSequencerTest, AnUndueHeadHoldsBackLaterStampedPacketsThatAreDue) {
    auto s = sequencer(0.3);
    s->enqueuePacket(packet(1, "fresh"));
    s->enqueuePacket(packet(2, "old", PallexPacket::now() - 10s));  // long due, but behind the head
    QTest::qWait(150);
    EXPECT_TRUE(recorder_.seen.empty());
    ASSERT_TRUE(waitForCount(2));
    EXPECT_EQ(recorder_.timestamps(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(PallexPacketSequencerTest, ShutdownReleasesEverythingAtOnceInOrderAndDropsLaterPackets) {
    auto s = sequencer(100.0);  // nothing would be due during the test
    for (std::uint64_t ts : {40, 10, 30, 20, 50}) s->enqueuePacket(packet(ts));
    QElapsedTimer shutdown;
    shutdown.start();
    shutDownFromBackground(*s);
    EXPECT_LT(shutdown.elapsed(), 1000);
    s->enqueuePacket(packet(5));
    EXPECT_EQ(s->droppedCount(), 1u);
    ASSERT_TRUE(waitForCount(5));
    QTest::qWait(200);
    EXPECT_EQ(recorder_.timestamps(), (std::vector<std::uint64_t>{10, 20, 30, 40, 50}));
}

TEST_F(PallexPacketSequencerTest, ShutdownOfAnUnusedSequencerReturnsAtOnce) {
    auto s = sequencer(0.5);
    QElapsedTimer shutdown;
    shutdown.start();
    shutDownFromBackground(*s);
    EXPECT_LT(shutdown.elapsed(), 500);
    s->enqueuePacket(packet(1));
    QTest::qWait(100);
    EXPECT_TRUE(recorder_.seen.empty());
}

TEST_F(PallexPacketSequencerTest, WithoutATakingDelegatePacketsAreStillReleased) {
    // A delegate that takes nothing, and one destroyed while its packets wait for the main thread.
    auto s = sequencer(0.0);
    Ignorer ignorer;
    s->setDelegate(&ignorer);
    s->enqueuePacket(packet(1));
    shutDownFromBackground(*s);

    auto t = sequencer(0.0);
    auto gone = std::make_unique<Recorder>();
    t->setDelegate(gone.get());
    t->enqueuePacket(packet(2));
    shutDownFromBackground(*t);
    gone.reset();
    EXPECT_EQ(t->delegate(), nullptr);
    QTest::qWait(100);  // the pending delivery runs and must not touch the destroyed delegate
    EXPECT_TRUE(recorder_.seen.empty());
}

TEST_F(PallexPacketSequencerTest, WithNoDelayStreamsFromAnotherThreadArriveCompleteAndInStreamOrder) {
    auto s = sequencer(0.0);
    constexpr int kStreams = 8;
    constexpr std::uint64_t kPerStream = 2000;
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < kPerStream; ++i) {
            for (int stream = 0; stream < kStreams; ++stream) {
                s->enqueuePacket(packet(1'000'000 * i + static_cast<std::uint64_t>(stream) * 7,
                                        "s" + std::to_string(stream)));
            }
        }
    });
    producer.join();
    ASSERT_TRUE(waitForCount(kStreams * kPerStream, 20000));
    std::vector<std::uint64_t> last(kStreams, 0);
    for (const Seen& seen : recorder_.seen) {
        const auto stream = static_cast<std::size_t>(seen.interface[1] - '0');
        EXPECT_GE(seen.timestamp, last[stream]);
        last[stream] = seen.timestamp;
    }
    shutDownFromBackground(*s);
}

TEST_F(PallexPacketSequencerTest, MergesStreamsThatArriveOutOfOrderWithinTheDelay) {
    auto s = sequencer(0.3);
    // Whole streams arrive one after the other, the latest-stamped first, as from sensors with lag.
    for (int stream = 3; stream >= 0; --stream) {
        for (std::uint64_t i = 0; i < 100; ++i)
            s->enqueuePacket(packet(i * 10 + static_cast<std::uint64_t>(stream)));
    }
    ASSERT_TRUE(waitForCount(400));
    std::vector<std::uint64_t> sorted = recorder_.timestamps();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(recorder_.timestamps(), sorted);
    shutDownFromBackground(*s);
}

// Takes released packets a run at a time.
class BatchRecorder final : public PallexPacketSequencerDelegate {
public:
    bool didSequencePackets(std::vector<PallexPacket::Ptr>& packets) override {
        ++runs;
        for (const PallexPacket::Ptr& p : packets) timestamps.push_back(p->timestamp());
        packets.clear();
        return true;
    }
    std::vector<std::uint64_t> timestamps;
    int runs = 0;
};

TEST_F(PallexPacketSequencerTest, BurstsFromSeveralStreamsLeaveInOneOrderAndReachABatchTakingDelegateInRuns) {
    auto s = sequencer(0.3);
    BatchRecorder batches;
    s->setDelegate(&batches);
    // Four streams in bursts of 50, the later-stamped streams first; within each stream one frame is late, as
    // a capture tool's buffer sometimes writes it.
    std::vector<std::uint64_t> expected;
    for (int stream = 3; stream >= 0; --stream) {
        std::vector<PallexPacket::Ptr> burst;
        for (std::uint64_t i = 0; i < 50; ++i) {
            const std::uint64_t ts = (i == 10 ? 25 : i) * 10 + static_cast<std::uint64_t>(stream);
            burst.push_back(packet(ts, "s" + std::to_string(stream)));
            expected.push_back(ts);
        }
        s->enqueuePackets(burst);
        EXPECT_TRUE(burst.empty());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return batches.timestamps.size() >= 200; }, 5000));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(batches.timestamps, expected);
    EXPECT_LT(batches.runs, 200) << "released packets reach the delegate in runs, not one task each";
    EXPECT_TRUE(recorder_.seen.empty());
    shutDownFromBackground(*s);
}

TEST_F(PallexPacketSequencerTest, BeyondTheByteLimitTheEarliestAreReleasedBeforeTheirDelayAndCounted) {
    // A long delay that sources outrun: what is held stays bounded, nothing is lost, the early ones are counted.
    auto s = sequencer(100.0);
    const std::size_t perPacket = packet(0)->allocatedSize();
    s->setMaxHeldBytes(10 * perPacket);
    for (std::uint64_t ts = 1; ts <= 25; ++ts) s->enqueuePacket(packet(ts));
    ASSERT_TRUE(waitForCount(15));
    QTest::qWait(200);
    EXPECT_EQ(recorder_.seen.size(), 15u) << "ten packets fit under the limit and wait for their delay";
    EXPECT_EQ(s->releasedEarlyCount(), 15u);
    shutDownFromBackground(*s);
    ASSERT_TRUE(waitForCount(25));
    std::vector<std::uint64_t> expected(25);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(recorder_.timestamps(), expected);
    EXPECT_EQ(s->releasedEarlyCount(), 15u) << "a shutdown release is not early";
    EXPECT_EQ(s->droppedCount(), 0u);
}

TEST_F(PallexPacketSequencerTest, WithItsStreamsKnownAPacketLeavesOnceEveryStreamHasPassedIt) {
    // A delay nothing reaches during the test: whatever leaves before the shutdown left because every stream
    // had sent a packet at least as late.
    struct Case {
        const char* name;
        std::size_t streams;  // told to the sequencer; 0: not told
        std::vector<std::pair<std::uint64_t, std::string>> sent;
        std::vector<std::uint64_t> early;  // released before the shutdown, in order
        const char* ended = nullptr;       // a stream that ends after them
    };
    const Case cases[] = {
        {"two streams interleaved", 2, {{10, "a"}, {15, "a"}, {12, "b"}, {20, "b"}, {30, "a"}}, {10, 12, 15, 20}},
        {"a tie leaves in arrival order", 2, {{10, "a"}, {10, "b"}, {11, "b"}}, {10, 10}},
        {"delay only when not told", 0, {{10, "a"}, {20, "b"}, {30, "a"}}, {}},
        {"a stream not heard from yet holds everything", 3, {{10, "a"}, {20, "b"}, {30, "a"}}, {}},
        // b goes back in time: from then on only the delay orders, so 15 still lands before 16.
        {"a stream going back turns it off", 2, {{10, "a"}, {12, "b"}, {16, "b"}, {14, "a"}, {15, "b"}, {30, "a"}},
         {10, 12, 14}},
        {"a stream that ended holds nothing back", 2, {{10, "a"}, {15, "b"}, {20, "a"}, {30, "a"}}, {10, 15, 20, 30}, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.seen.clear();
        auto s = sequencer(100.0);
        s->setStreamCount(c.streams);
        for (const auto& [timestamp, stream] : c.sent) s->enqueuePacket(packet(timestamp, stream));
        if (c.ended != nullptr) s->streamEnded(c.ended);
        if (!c.early.empty()) {
            ASSERT_TRUE(waitForCount(c.early.size()));
        }
        QTest::qWait(100);
        EXPECT_EQ(recorder_.timestamps(), c.early);
        EXPECT_EQ(s->releasedEarlyCount(), 0u) << "not early: nothing still to come can go before them";
        shutDownFromBackground(*s);
        ASSERT_TRUE(waitForCount(c.sent.size()));
        std::vector<std::uint64_t> all;
        for (const auto& sent : c.sent) all.push_back(sent.first);
        std::stable_sort(all.begin(), all.end());
        EXPECT_EQ(recorder_.timestamps(), all);
    }
}

TEST_F(PallexPacketSequencerTest, AStreamAheadWaitsForTheStreamBehindOnlyWhileThatOneHasMoreReady) {
    auto s = sequencer(100.0);
    s->setStreamCount(2);
    s->setMaxHeldBytes(16 * 8 * packet(0)->allocatedSize());  // producers ahead wait from eight packets held
    auto send = [&](std::uint64_t from, std::uint64_t to, const char* stream, bool moreReady) {
        std::vector<PallexPacket::Ptr> burst;
        for (std::uint64_t ts = from; ts < to; ++ts) burst.push_back(packet(ts, stream));
        s->enqueuePackets(burst, moreReady);
    };
    // Milliseconds a producer of stream spends in waitForSlowerStreams while this thread runs meanwhile.
    auto timeWait = [&](const char* stream, const std::function<void(const std::atomic<bool>&)>& meanwhile) {
        std::atomic<bool> returned = false;
        QElapsedTimer clock;
        clock.start();
        std::thread producer([&] {
            s->waitForSlowerStreams(stream);
            returned = true;
        });
        meanwhile(returned);
        producer.join();
        return clock.elapsed();
    };
    const qint64 catchUpMs = PallexPacketSequencer::kCatchUp.count();

    send(1, 2, "behind", true);
    send(100, 120, "ahead", false);
    ASSERT_TRUE(waitForCount(1));
    EXPECT_LT(timeWait("behind", [](auto&) {}), catchUpMs) << "the stream furthest behind never waits";
    {
        SCOPED_TRACE("the stream ahead waits until the one behind catches up");
        timeWait("ahead", [&](const std::atomic<bool>& returned) {
            std::this_thread::sleep_for(30ms);
            EXPECT_FALSE(returned) << "it did not wait";
            send(2, 116, "behind", true);  // passes most of what is held
            EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 1000));
        });
    }
    send(120, 140, "ahead", false);
    EXPECT_GE(timeWait("ahead", [](auto&) {}), catchUpMs - coarseTickMs()) << "a wait ends by itself";
    send(116, 117, "behind", false);
    EXPECT_LT(timeWait("ahead", [](auto&) {}), catchUpMs)
        << "a stream behind that has read all it was sent (its clock runs late) is not waited for";
    send(117, 118, "behind", true);
    timeWait("ahead", [&](const std::atomic<bool>& returned) {
        std::this_thread::sleep_for(20ms);
        s->releaseWaiters();
        EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 1000)) << "the owner releases waiters";
    });
    shutDownFromBackground(*s);

    // What is held has waited half the delay: the stream behind has a clock running late, and waiting for it
    // would only slow the one ahead down.
    auto late = sequencer(100.0);
    late->setStreamCount(2);
    late->setMaxHeldBytes(16 * 8 * packet(0)->allocatedSize());
    std::vector<PallexPacket::Ptr> burst;
    burst.push_back(packet(1, "behind"));
    late->enqueuePackets(burst, true);
    for (std::uint64_t ts = 100; ts < 120; ++ts) burst.push_back(packet(ts, "ahead", PallexPacket::now() - 60s));
    late->enqueuePackets(burst);
    QTest::qWait(100);  // the worker has read the delay
    QElapsedTimer clock;
    clock.start();
    late->waitForSlowerStreams("ahead");
    EXPECT_LT(clock.elapsed(), catchUpMs);
    shutDownFromBackground(*late);
}

TEST_F(PallexPacketSequencerTest, AProducerWaitsWhileTheMainThreadHasNotTakenWhatWasReleased) {
    // More than the hand-over holds, released at once (no delay) while this (main) thread takes nothing.
    struct Case {
        const char* name;
        bool releaseWaiters;  // else the main thread catches up
    };
    for (const Case& c : {Case{"main thread catches up", false}, Case{"owner releases the waiters", true}}) {
        SCOPED_TRACE(c.name);
        recorder_.seen.clear();
        auto s = sequencer(0.0);
        const std::size_t count = PallexPacketSequencer::kMaxUndeliveredBytes / packet(0)->allocatedSize() + 50;
        for (std::size_t i = 0; i < count; ++i) s->enqueuePacket(packet(i));
        std::this_thread::sleep_for(200ms);  // the worker releases them all; nobody delivers
        std::atomic<bool> returned = false;
        std::thread producer([&] {
            s->waitForDelivery();
            returned = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(returned);
        if (c.releaseWaiters) {
            s->releaseWaiters();
            producer.join();
            EXPECT_TRUE(returned);
            EXPECT_TRUE(recorder_.seen.empty());
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
            producer.join();
            EXPECT_EQ(recorder_.seen.size(), count);
        }
        shutDownFromBackground(*s);
        QTest::qWait(50);
    }
}

TEST_F(PallexPacketSequencerTest, AnUnusableDelayFallsBackToTheRegisteredHalfSecond) {
    preferences_.setObject(PreferenceKey::PacketSequencerDelay, QStringLiteral("soon"));
    PallexPacketSequencer s(preferences_);
    s.setDelegate(&recorder_);
    recorder_.clock.start();
    s.enqueuePacket(packet(1));
    ASSERT_TRUE(waitForCount(1));
    EXPECT_GE(*recorder_.firstAt, 500 - coarseTickMs());
}

}  // namespace
}  // namespace pallex
