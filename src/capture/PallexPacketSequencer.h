// Restores timestamp order across packets merged from several streams: holds each packet for the
// PacketSequencerDelay window, sorted by timestamp, and hands the earliest due one to the delegate.
// Threads: enqueuePacket(s) from the producers' threads, side by side (one producer per stream); shutdown
// from a background thread (it blocks); the worker is the sequencer's own named thread; the delegate is
// called on the main thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/PallexPacket.h"
#include "platform/NamedThread.h"

namespace pallex {

class Preferences;

class PallexPacketSequencerDelegate {
public:
    virtual ~PallexPacketSequencerDelegate() = default;

    // Main thread, in timestamp order. The default does not take packets: they are released and dropped.
    virtual void didSequencePacket(PallexPacket::Ptr packet);
    // Main thread: a run of released packets, in order, at once. A delegate that takes them so (moving out
    // what it keeps) returns true; the default returns false, and they come one at a time through
    // didSequencePacket, the delegate looked up again before each.
    virtual bool didSequencePackets(std::vector<PallexPacket::Ptr>& packets);

protected:
    PallexPacketSequencerDelegate() = default;
    // A copy is a delegate of its own, with its own lifetime.
    PallexPacketSequencerDelegate(const PallexPacketSequencerDelegate&) {}
    PallexPacketSequencerDelegate& operator=(const PallexPacketSequencerDelegate&) { return *this; }

private:
    friend class PallexPacketSequencer;
    // Expires when the delegate is destroyed; deliveries still queued on the main thread then drop their
    // packets instead of calling a delegate that has gone.
    std::shared_ptr<const int> lifetime_ = std::make_shared<const int>(0);
};

class PallexPacketSequencer {
public:
    // Reads PacketSequencerDelay from preferences when the worker starts.
    PallexPacketSequencer();
    explicit PallexPacketSequencer(Preferences& preferences);
    // Shuts down (releasing what is held) if the owner has not, and joins the worker.
    ~PallexPacketSequencer();
    PallexPacketSequencer(const PallexPacketSequencer&) = delete;
    PallexPacketSequencer& operator=(const PallexPacketSequencer&) = delete;

    // Not owned, held weakly. Set it before the first packet (main thread).
    void setDelegate(PallexPacketSequencerDelegate* delegate);
    PallexPacketSequencerDelegate* delegate() const;

    // Returns at once; starts the worker on first use. After shutdown has begun the packet is dropped.
    void enqueuePacket(PallexPacket::Ptr packet);
    // The same for a burst, under one lock and at most one wake-up; empties packets. moreReady: the producer
    // has more of these packets' stream ready to read (it cut the burst short), so streams ahead of it wait
    // for it in waitForSlowerStreams.
    void enqueuePackets(std::vector<PallexPacket::Ptr>& packets, bool moreReady = false);

    // Stops delaying, releases everything held in timestamp order and blocks until nothing is held; later
    // packets are dropped. When it returns every packet has been posted to the main thread (the delegate
    // calls for the last ones may still be pending there). Never call it on the main thread.
    void shutdownAndWaitUntilAllPacketsAreSequenced();

    // A producer's thread, outside the producer's own locks: waits while more than kMaxUndeliveredBytes of
    // released packets wait for the main thread, so producers that outrun it are held back instead of that
    // hand-over growing without bound. Returns at once after shutdown or releaseWaiters.
    void waitForDelivery();
    static constexpr std::size_t kMaxUndeliveredBytes = 2u << 20;
    // A producer's thread, outside its own locks, before it enqueues a burst of stream's packets: when the
    // streams are known (setStreamCount), more than a sixteenth of the limit is held, and the stream furthest
    // behind has more ready to read, waits (up to kCatchUp) for it to catch up. So a stream read ahead of the
    // others waits in its pipe rather than in memory. A stream behind that has read all it was sent (a quiet
    // one), or one whose clock runs behind (what is held has waited half the delay already), is not waited
    // for: the delay orders what it holds back.
    void waitForSlowerStreams(InterfaceName stream);
    static constexpr std::chrono::milliseconds kCatchUp{200};
    // Any thread: nobody waits in waitForDelivery from now on. For an owner about to block the main thread
    // until its producers end.
    void releaseWaiters();

    // Packets dropped because they came after shutdown.
    std::size_t droppedCount() const;

    // The most memory held back for the delay (default 64 MB, counted as the packets' whole allocations).
    // Beyond it the earliest packets are released before they are due (by the producer that went over it), so
    // memory stays bounded when the sources outrun the delay; a packet that arrives later with an older
    // timestamp then lands out of order. Set it before the first packet.
    void setMaxHeldBytes(std::size_t bytes);
    static constexpr std::size_t kDefaultMaxHeldBytes = 64u << 20;
    // Packets released before their delay was up because of that limit.
    std::size_t releasedEarlyCount() const;

    // How many streams (interface names) feed this sequencer, when the producer knows it. Once every one of
    // them has sent a packet, a held packet leaves as soon as each stream has sent one at least as late: as
    // long as each stream arrives in its own timestamp order, nothing still to come can go before it, so it
    // need not wait for the delay. A stream that goes back in time turns this off for the rest of the capture
    // and the delay alone orders what follows. 0 (the default): the delay alone. Set it before the first
    // packet.
    void setStreamCount(std::size_t streams);
    // The producer's thread: stream will send nothing more (it ended, or was cut). The others are no longer
    // held back by it, and nobody waits for it.
    void streamEnded(InterfaceName stream);

private:
    class Delivery;

    // A held packet with what the worker compares, so that ordering and due tests do not touch the packet.
    struct Held {
        std::uint64_t timestamp;
        std::uint64_t arrivalOrder;  // across lanes: equal timestamps leave in arrival order
        PallexPacket::Clock::time_point arrival;
        std::size_t bytes;  // counted against the limit
        PallexPacket::Ptr packet;
    };
    // The packets of one stream (one interface name). A stream arrives nearly in timestamp order, so a packet
    // usually joins the back of its lane; the head of the whole queue is the earliest of the lanes' fronts.
    struct Lane {
        InterfaceName stream;
        std::deque<Held> held;  // ascending timestamp; equal ones in arrival order
        std::uint64_t latest;   // the latest timestamp the stream has sent, released or not
        bool moreReady;         // its producer has more ready to read
        bool ended;             // it sends nothing more
        // Its producer waits here in waitForSlowerStreams (waiting set) until the others catch up.
        std::unique_ptr<std::condition_variable> caughtUp;
        bool waiting;
    };

    // Under mutex_: holds one packet; false when it was dropped after shutdown.
    bool hold(PallexPacket::Ptr packet, bool moreReady = false);
    // Under mutex_, after holding: releases what may leave now, and wakes the worker if a packet arriving at
    // arrival could be due before it looks again.
    void wakeWorkerFor(PallexPacket::Clock::time_point arrival);
    // Under mutex_: releases what every stream has already passed, then the earliest while more than the
    // limit is held.
    void releaseWhatMayLeave();
    // Under mutex_: the stream's lane, made (with latest at timestamp) on its first packet or end.
    Lane& laneFor(InterfaceName stream, std::uint64_t timestamp);
    // Under mutex_: the timestamp every stream still sending has reached, when all of them have been heard
    // from in order; the largest one when none is still sending.
    std::optional<std::uint64_t> passedByAllStreams() const;
    // Under mutex_: wakes the producers waiting for slower streams that need wait no longer (all of them when
    // everyone).
    void wakeCaughtUp(bool everyone);
    // Under mutex_: moves lane's front into released, adding what it held to bytes.
    void releaseHead(Lane& lane, std::vector<PallexPacket::Ptr>& released, std::size_t& bytes);
    // Under mutex_: the lane whose front leaves next, or nullptr when nothing is held.
    Lane* headLane();
    // Under mutex_: starts the worker.
    void run();
    // Worker thread.
    void workerLoop(double delaySeconds);
    // What a held packet counts against the limit.
    static std::size_t heldSize(const PallexPacket& packet);

    double delayFromPreferences() const;

    Preferences& preferences_;
    const std::shared_ptr<Delivery> delivery_;

    mutable std::mutex mutex_;
    std::condition_variable packetAdded_;  // the worker waits here for a packet or for its head to be due
    std::condition_variable drained_;      // shutdown waits here for the queue to run empty
    std::deque<Lane> lanes_;               // only grows, during the one capture a sequencer serves
    std::size_t heldCount_ = 0;            // packets in all lanes
    std::uint64_t arrivals_ = 0;           // packets held so far, for arrivalOrder
    bool isRunning_ = false;               // delay mode: set when the worker starts, cleared by shutdown
    bool isShutdown_ = false;              // never cleared
    // When the waiting worker looks at the head again by itself (min: it is not waiting). An insertion wakes
    // it only for a new head due before then, so held packets cost no wake-up each.
    PallexPacket::Clock::time_point workerWakeAt_ = PallexPacket::Clock::time_point::min();
    PallexPacket::Clock::duration delay_{};  // the worker's D, once it has read it
    bool delayKnown_ = false;
    std::size_t dropped_ = 0;
    std::size_t heldBytes_ = 0;  // memory of the held packets
    // heldBytes_ as last set, read without the lock: a producer with little held need not take it to wait.
    std::atomic<std::size_t> heldBytesSeen_{0};
    std::size_t maxHeldBytes_ = kDefaultMaxHeldBytes;
    std::atomic<std::size_t> maxHeldBytesSeen_{kDefaultMaxHeldBytes};
    std::size_t releasedEarly_ = 0;
    std::size_t streamCount_ = 0;   // 0: not known
    bool streamsInOrder_ = true;    // no stream has gone back in time yet
    int waitingLanes_ = 0;          // lanes whose producer waits in waitForSlowerStreams
    bool waitersReleased_ = false;
    std::vector<PallexPacket::Ptr> releasedEarlyBatch_;  // a producer's early release, on its way out

    std::optional<NamedThread> worker_;  // last: joined before the queue and the condition go
};

}  // namespace pallex
