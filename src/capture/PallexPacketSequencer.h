// Restores timestamp order across packets merged from several streams: holds each packet for the
// PacketSequencerDelay window, sorted by timestamp, and hands the earliest due one to the delegate.
// Threads: enqueuePacket from one producer thread at a time; shutdown from a background thread (it blocks);
// the worker is the sequencer's own named thread; the delegate is called on the main thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/PallexPacket.h"
#include "platform/NamedThread.h"

namespace pallex {

class Preferences;

class PallexPacketSequencerDelegate {
public:
    virtual ~PallexPacketSequencerDelegate() = default;

    // Main thread, in timestamp order. The default does not take packets: they are released and dropped.
    virtual void didSequencePacket(PallexPacket::Ptr packet);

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

    // Stops delaying, releases everything held in timestamp order and blocks until nothing is held; later
    // packets are dropped. When it returns every packet has been posted to the main thread (the delegate
    // calls for the last ones may still be pending there). Never call it on the main thread.
    void shutdownAndWaitUntilAllPacketsAreSequenced();

    // Packets dropped because they came after shutdown.
    std::size_t droppedCount() const;

    // The most frame bytes held back for the delay (default 64 MB). Beyond it the earliest packets are released
    // before they are due, so memory stays bounded when the sources outrun the delay; a packet that arrives
    // later with an older timestamp then lands out of order. Set it before the first packet.
    void setMaxHeldBytes(std::size_t bytes);
    static constexpr std::size_t kDefaultMaxHeldBytes = 64u << 20;
    // Packets released before their delay was up because of that limit.
    std::size_t releasedEarlyCount() const;

private:
    class Delivery;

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
    std::deque<PallexPacket::Ptr> queue_;  // ascending timestamp; equal ones in arrival order
    bool isRunning_ = false;               // delay mode: set when the worker starts, cleared by shutdown
    bool isShutdown_ = false;              // never cleared
    // When the waiting worker looks at the head again by itself (min: it is not waiting). An insertion wakes
    // it only for a new head due before then, so held packets cost no wake-up each.
    PallexPacket::Clock::time_point workerWakeAt_ = PallexPacket::Clock::time_point::min();
    PallexPacket::Clock::duration delay_{};  // the worker's D, once it has read it
    std::size_t dropped_ = 0;
    std::size_t heldBytes_ = 0;  // frame bytes in queue_
    std::size_t maxHeldBytes_ = kDefaultMaxHeldBytes;
    std::size_t releasedEarly_ = 0;

    std::optional<NamedThread> worker_;  // last: joined before the queue and the condition go
};

}  // namespace pallex
