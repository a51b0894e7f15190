// The sequencer's sorted lanes, its worker and the hand-over to the main thread. enqueuePacket runs on the
// producer's thread, the loop on the "pallex-seq" worker, Delivery::deliver on the main thread.
#include "capture/PallexPacketSequencer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

void PallexPacketSequencerDelegate::didSequencePacket(PallexPacket::Ptr) {}

bool PallexPacketSequencerDelegate::didSequencePackets(std::vector<PallexPacket::Ptr>&) {
    return false;
}

// Released packets waiting for the main thread. At most one main-thread task is pending at a time: the
// worker appends, and posts a task only when none is; the task takes everything gathered so far. So a burst
// costs one task instead of one per packet, and the order is the order of release. Shared with the posted
// tasks, so it outlives a sequencer destroyed before the main thread has caught up.
class PallexPacketSequencer::Delivery : public std::enable_shared_from_this<Delivery> {
public:
    // Main thread.
    void setDelegate(PallexPacketSequencerDelegate* delegate) {
        const std::lock_guard lock(mutex_);
        delegate_ = delegate;
        lifetime_ =
            delegate != nullptr ? std::weak_ptr<const int>(delegate->lifetime_) : std::weak_ptr<const int>();
    }
    PallexPacketSequencerDelegate* delegate() const {
        const std::lock_guard lock(mutex_);
        return lifetime_.expired() ? nullptr : delegate_;
    }

    // Worker thread. bytes: what the released packets hold.
    void post(std::vector<PallexPacket::Ptr>& released, std::size_t bytes) {
        const std::lock_guard lock(mutex_);
        pendingBytes_ += bytes;
        pendingBytesSeen_.store(pendingBytes_, std::memory_order_relaxed);
        if (pending_.empty()) {
            pending_.swap(released);
        } else {
            std::move(released.begin(), released.end(), std::back_inserter(pending_));
            released.clear();
        }
        if (!posted_) {
            posted_ = true;
            dispatchMain([self = shared_from_this()] { self->deliver(); });
        }
    }

    // A producer's thread.
    void waitForRoom(std::size_t limit) {
        if (pendingBytesSeen_.load(std::memory_order_relaxed) <= limit) return;  // without the worker's lock
        std::unique_lock lock(mutex_);
        ++waiters_;
        // In slices, so a waiter never depends on a single wake-up.
        while (pendingBytes_ > limit && !stopWaiting_) room_.wait_for(lock, std::chrono::milliseconds(100));
        --waiters_;
    }
    // Any thread.
    void stopWaiting() {
        const std::lock_guard lock(mutex_);
        stopWaiting_ = true;
        room_.notify_all();
    }

private:
    // Main thread. The delegate may replace itself or go away between two packets.
    void deliver() {
        std::vector<PallexPacket::Ptr> batch;
        {
            const std::lock_guard lock(mutex_);
            batch.swap(pending_);
            posted_ = false;
            pendingBytes_ = 0;
            pendingBytesSeen_.store(0, std::memory_order_relaxed);
            if (waiters_ > 0) room_.notify_all();
        }
        if (batch.empty()) return;
        if (PallexPacketSequencerDelegate* target = delegate(); target != nullptr && target->didSequencePackets(batch))
            return;
        for (PallexPacket::Ptr& packet : batch) {
            if (PallexPacketSequencerDelegate* target = delegate())
                target->didSequencePacket(std::move(packet));
        }
    }

    mutable std::mutex mutex_;
    std::vector<PallexPacket::Ptr> pending_;
    std::size_t pendingBytes_ = 0;  // what pending_ holds
    std::atomic<std::size_t> pendingBytesSeen_{0};  // pendingBytes_ as last set, for a look without the lock
    std::condition_variable room_;  // producers wait here for pending_ to be taken
    int waiters_ = 0;
    bool stopWaiting_ = false;
    bool posted_ = false;
    PallexPacketSequencerDelegate* delegate_ = nullptr;
    std::weak_ptr<const int> lifetime_;
};

PallexPacketSequencer::PallexPacketSequencer() : PallexPacketSequencer(Preferences::standard()) {}

PallexPacketSequencer::PallexPacketSequencer(Preferences& preferences)
    : preferences_(preferences), delivery_(std::make_shared<Delivery>()) {}

PallexPacketSequencer::~PallexPacketSequencer() {
    shutdownAndWaitUntilAllPacketsAreSequenced();
    if (worker_) worker_->join();
}

void PallexPacketSequencer::setDelegate(PallexPacketSequencerDelegate* delegate) {
    delivery_->setDelegate(delegate);
}

PallexPacketSequencerDelegate* PallexPacketSequencer::delegate() const {
    return delivery_->delegate();
}

void PallexPacketSequencer::enqueuePacket(PallexPacket::Ptr packet) {
    if (!packet) return;
    const std::lock_guard lock(mutex_);
    const auto arrival = packet->arrivalTime();
    if (hold(std::move(packet))) wakeWorkerFor(arrival);
}

void PallexPacketSequencer::enqueuePackets(std::vector<PallexPacket::Ptr>& packets, bool moreReady) {
    {
        const std::lock_guard lock(mutex_);
        auto earliest = PallexPacket::Clock::time_point::max();
        for (PallexPacket::Ptr& packet : packets) {
            if (!packet) continue;
            const auto arrival = packet->arrivalTime();
            if (hold(std::move(packet), moreReady)) earliest = std::min(earliest, arrival);
        }
        if (earliest != PallexPacket::Clock::time_point::max()) wakeWorkerFor(earliest);
    }
    packets.clear();
}

bool PallexPacketSequencer::hold(PallexPacket::Ptr packet, bool moreReady) {
    // Checked under the lock: a packet slipping in after shutdown found the queue empty would be held for
    // ever.
    if (isShutdown_) {
        ++dropped_;
        return false;
    }
    if (!isRunning_) run();
    Lane* lane = &laneFor(packet->interfaceName(), packet->timestamp());
    std::deque<Held>& held = lane->held;
    Held entry{packet->timestamp(), arrivals_++, packet->arrivalTime(), heldSize(*packet), nullptr};
    // Back in time, or after its end: that stream no longer says what is still to come.
    if (entry.timestamp < lane->latest || lane->ended) {
        streamsInOrder_ = false;
    } else {
        lane->latest = entry.timestamp;
    }
    lane->moreReady = moreReady;
    heldBytes_ += entry.bytes;
    entry.packet = std::move(packet);
    ++heldCount_;
    if (held.empty() || held.back().timestamp <= entry.timestamp) {
        held.push_back(std::move(entry));
        return true;
    }
    // After the last packet with a timestamp not above this one: equal timestamps keep arrival order.
    const auto at = std::upper_bound(held.begin(), held.end(), entry.timestamp,
                                     [](std::uint64_t k, const Held& h) { return k < h.timestamp; });
    held.insert(at, std::move(entry));
    return true;
}

PallexPacketSequencer::Lane& PallexPacketSequencer::laneFor(InterfaceName stream, std::uint64_t timestamp) {
    const auto lane =
        std::find_if(lanes_.begin(), lanes_.end(), [stream](const Lane& l) { return l.stream == stream; });
    if (lane != lanes_.end()) return *lane;
    return lanes_.emplace_back(
        Lane{stream, {}, timestamp, false, false, std::make_unique<std::condition_variable>(), false});
}

void PallexPacketSequencer::wakeWorkerFor(PallexPacket::Clock::time_point arrival) {
    // The producer lets go itself what may leave now: the worker may not get a core before the producers
    // have added much more.
    releaseWhatMayLeave();
    // The worker, when it waits, wakes by itself at workerWakeAt_ (for the head it has seen, or after its
    // longest wait); a packet due before then has it look again now. A packet that does not become the head
    // only costs a spurious look.
    if (arrival + delay_ < workerWakeAt_) packetAdded_.notify_one();
}

void PallexPacketSequencer::releaseWhatMayLeave() {
    // First what every stream has passed (ties leave in arrival order, so a later packet with the same
    // timestamp still goes after it); then, over the limit, the earliest.
    std::size_t bytes = 0;
    if (isRunning_) {
        if (const std::optional<std::uint64_t> passed = passedByAllStreams()) {
            while (Lane* lane = headLane()) {
                if (lane->held.front().timestamp > *passed) break;
                releaseHead(*lane, releasedEarlyBatch_, bytes);
            }
            if (waitingLanes_ > 0) wakeCaughtUp(false);
        }
        while (heldBytes_ > maxHeldBytes_) {
            releaseHead(*headLane(), releasedEarlyBatch_, bytes);
            ++releasedEarly_;
        }
    }
    heldBytesSeen_.store(heldBytes_, std::memory_order_relaxed);
    if (!releasedEarlyBatch_.empty()) {
        delivery_->post(releasedEarlyBatch_, bytes);
        releasedEarlyBatch_.clear();
    }
}

void PallexPacketSequencer::releaseHead(Lane& lane, std::vector<PallexPacket::Ptr>& released, std::size_t& bytes) {
    Held& head = lane.held.front();
    heldBytes_ -= head.bytes;
    bytes += head.bytes;
    --heldCount_;
    released.push_back(std::move(head.packet));
    lane.held.pop_front();
}

std::optional<std::uint64_t> PallexPacketSequencer::passedByAllStreams() const {
    if (streamCount_ == 0 || lanes_.size() < streamCount_ || !streamsInOrder_) return std::nullopt;
    std::uint64_t passed = UINT64_MAX;
    for (const Lane& lane : lanes_) {
        if (!lane.ended) passed = std::min(passed, lane.latest);
    }
    return passed;
}

PallexPacketSequencer::Lane* PallexPacketSequencer::headLane() {
    Lane* head = nullptr;
    for (Lane& lane : lanes_) {
        if (lane.held.empty()) continue;
        const Held& front = lane.held.front();
        if (head == nullptr || front.timestamp < head->held.front().timestamp ||
            (front.timestamp == head->held.front().timestamp &&
             front.arrivalOrder < head->held.front().arrivalOrder))
            head = &lane;
    }
    return head;
}

void PallexPacketSequencer::waitForSlowerStreams(InterfaceName stream) {
    // The common case, streams nearly even, without the lock the other producers want.
    if (heldBytesSeen_.load(std::memory_order_relaxed) <=
        maxHeldBytesSeen_.load(std::memory_order_relaxed) / 16)
        return;
    std::unique_lock lock(mutex_);
    const auto giveUpAt = std::chrono::steady_clock::now() + kCatchUp;
    // Waits from a sixteenth of the limit held, until half of that: a little slack, so the waits are few.
    std::size_t evenBytes = maxHeldBytes_ / 16;
    Lane* own = nullptr;
    for (;;) {
        if (isShutdown_ || waitersReleased_ || heldBytes_ <= evenBytes) break;
        const std::optional<std::uint64_t> passed = passedByAllStreams();
        if (!passed) break;
        const Lane* slowest = nullptr;
        for (Lane& lane : lanes_) {
            if (lane.stream == stream) own = &lane;
            if (lane.latest == *passed && !lane.ended) slowest = &lane;
        }
        if (own == nullptr || own->latest <= *passed) break;  // this one is the stream behind
        if (slowest == nullptr || !slowest->moreReady) break;  // it has read all it was sent
        // What is held is leaving by the delay, not waiting for that stream (its clock runs behind the others):
        // waiting for it would only slow this one down.
        if (const Lane* head = headLane();
            head == nullptr || (delayKnown_ && PallexPacket::now() - head->held.front().arrival >= delay_ / 2))
            break;
        own->waiting = true;
        ++waitingLanes_;
        const bool timedOut = own->caughtUp->wait_until(lock, giveUpAt) == std::cv_status::timeout;
        if (own->waiting) {
            own->waiting = false;
            --waitingLanes_;
        }
        if (timedOut) break;
        evenBytes = maxHeldBytes_ / 32;
    }
}

void PallexPacketSequencer::wakeCaughtUp(bool everyone) {
    const std::optional<std::uint64_t> passed = passedByAllStreams();
    everyone = everyone || !passed || heldBytes_ <= maxHeldBytes_ / 32;
    for (Lane& lane : lanes_) {
        if (!lane.waiting || !(everyone || lane.latest <= *passed)) continue;
        lane.waiting = false;
        --waitingLanes_;
        lane.caughtUp->notify_one();
    }
}

void PallexPacketSequencer::waitForDelivery() {
    delivery_->waitForRoom(kMaxUndeliveredBytes);
}

void PallexPacketSequencer::releaseWaiters() {
    delivery_->stopWaiting();
    const std::lock_guard lock(mutex_);
    waitersReleased_ = true;
    wakeCaughtUp(true);
}

std::size_t PallexPacketSequencer::heldSize(const PallexPacket& packet) {
    return packet.allocatedSize();
}

void PallexPacketSequencer::setMaxHeldBytes(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    maxHeldBytes_ = bytes;
    maxHeldBytesSeen_.store(bytes, std::memory_order_relaxed);
}

void PallexPacketSequencer::setStreamCount(std::size_t streams) {
    const std::lock_guard lock(mutex_);
    streamCount_ = streams;
}

void PallexPacketSequencer::streamEnded(InterfaceName stream) {
    const std::lock_guard lock(mutex_);
    Lane& lane = laneFor(stream, 0);
    lane.ended = true;
    lane.moreReady = false;
    if (!isRunning_) return;  // nothing held yet, or shutdown releases it all
    releaseWhatMayLeave();
}

std::size_t PallexPacketSequencer::releasedEarlyCount() const {
    const std::lock_guard lock(mutex_);
    return releasedEarly_;
}

void PallexPacketSequencer::run() {
    isRunning_ = true;
    if (worker_) return;  // one worker per sequencer
    // The delay is read once, by the worker, before it first takes the lock.
    worker_.emplace("pallex-seq", [this](std::stop_token) { workerLoop(delayFromPreferences()); });
}

double PallexPacketSequencer::delayFromPreferences() const {
    constexpr const char* key = PreferenceKey::PacketSequencerDelay;
    const PreferenceKeyInfo* info = findPreferenceKey(key);
    const double registered = std::get<double>(info->registered);
    const QVariant value = preferences_.objectForKey(QString::fromLatin1(key));
    bool ok = false;
    const double delay = value.isValid() ? value.toDouble(&ok) : registered;
    if (value.isValid() && (!ok || !std::isfinite(delay) || delay < 0.0)) {
        // NaN would never be "greater than" any age, so nothing would leave before shutdown.
        logFormat("PacketSequencerDelay %s is not a usable number of seconds; using %g",
                  qPrintable(value.toString()), registered);
        return registered;
    }
    // A year is "never before shutdown" already, and keeps the arithmetic on time points from overflowing.
    return std::min(delay, 365.0 * 24 * 3600);
}

void PallexPacketSequencer::workerLoop(double delaySeconds) {
    using namespace std::chrono;
    constexpr auto kLongestWait =
        milliseconds(100);  // a shutdown is noticed within this, as it does not signal
    const auto delay = duration_cast<PallexPacket::Clock::duration>(duration<double>(delaySeconds));
    std::vector<PallexPacket::Ptr> released;
    std::size_t releasedBytes = 0;
    std::unique_lock lock(mutex_);
    delay_ = delay;
    delayKnown_ = true;
    for (;;) {
        if (!isRunning_ && heldCount_ == 0) break;
        // Only the head is ever tested: an early packet holds back every later one until it is due itself.
        const auto now = PallexPacket::now();
        auto wait = PallexPacket::Clock::duration(kLongestWait);
        while (Lane* lane = headLane()) {
            Held& head = lane->held.front();
            if (isRunning_) {
                const auto age = now >= head.arrival ? now - head.arrival : head.arrival - now;
                if (age <= delay) {
                    if (heldBytes_ <= maxHeldBytes_) {
                        // Wake when the head turns due, just past D (due means older than D), or sooner.
                        wait = std::min(wait, delay - age + microseconds(1));
                        break;
                    }
                    ++releasedEarly_;
                }
            }
            releaseHead(*lane, released, releasedBytes);
        }
        heldBytesSeen_.store(heldBytes_, std::memory_order_relaxed);
        if (!released.empty()) {
            // Posted before the queue is reported empty, so shutdown returns only once all are on their way.
            delivery_->post(released, std::exchange(releasedBytes, 0));
            if (heldCount_ == 0) drained_.notify_all();
            continue;
        }
        if (heldCount_ == 0 && !isRunning_) break;
        workerWakeAt_ = now + wait;
        packetAdded_.wait_for(lock, wait);
        workerWakeAt_ = PallexPacket::Clock::time_point::min();
    }
    drained_.notify_all();
}

void PallexPacketSequencer::shutdownAndWaitUntilAllPacketsAreSequenced() {
    std::unique_lock lock(mutex_);
    isRunning_ = false;
    isShutdown_ = true;
    delivery_->stopWaiting();  // nothing more is taken, so nobody need wait to give more
    wakeCaughtUp(true);
    // Wakes a waiting worker at once rather than after its next 0.1 s wait.
    packetAdded_.notify_one();
    drained_.wait(lock, [this] { return heldCount_ == 0; });
}

std::size_t PallexPacketSequencer::droppedCount() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace pallex
