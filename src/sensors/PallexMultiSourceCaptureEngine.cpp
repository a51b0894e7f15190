// The multi-sensor engine: start, the readiness gate, the first-failure rule, the login cache and the ordered
// stop. Sources call in on their reader and client threads; the stop runs on "pallex-ms-stop".
#include "sensors/PallexMultiSourceCaptureEngine.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Preferences.h"

namespace pallex {

std::shared_ptr<PallexMultiSourceCaptureEngine> PallexMultiSourceCaptureEngine::create(
    std::vector<std::shared_ptr<PallexCaptureSource>> sources, QString script) {
    return create(std::move(sources), std::move(script), Preferences::standard());
}

std::shared_ptr<PallexMultiSourceCaptureEngine> PallexMultiSourceCaptureEngine::create(
    std::vector<std::shared_ptr<PallexCaptureSource>> sources, QString script, Preferences& preferences) {
    return std::make_shared<PallexMultiSourceCaptureEngine>(Private{}, std::move(sources), std::move(script),
                                                            preferences);
}

PallexMultiSourceCaptureEngine::PallexMultiSourceCaptureEngine(
    Private, std::vector<std::shared_ptr<PallexCaptureSource>> sources, QString script, Preferences& preferences)
    : sources_(std::move(sources)), script_(std::move(script)), sequencer_(preferences) {
    sequencer_.setDelegate(this);
    // Each source is one stream under its own name, in the order its sensor captured it.
    sequencer_.setStreamCount(sources_.size());
}

PallexMultiSourceCaptureEngine::~PallexMultiSourceCaptureEngine() {
    // This thread (the main one) now waits for the sources' readers, so none of them may wait for it.
    sequencer_.releaseWaiters();
    {
        const std::lock_guard lock(mutex_);
        isCapturing_ = false;
    }
    for (const auto& source : sources_) source->stopCapture();
    if (stopper_) stopper_->join();
    for (const auto& source : sources_) source->setDelegate(nullptr);
}

bool PallexMultiSourceCaptureEngine::isCapturing() const {
    const std::lock_guard lock(mutex_);
    return isCapturing_;
}

bool PallexMultiSourceCaptureEngine::allSourcesReady() const {
    return allSourcesReady_.load();
}

std::uint64_t PallexMultiSourceCaptureEngine::framesBeforeStart() const {
    const std::lock_guard lock(mutex_);
    return framesBeforeStart_;
}

void PallexMultiSourceCaptureEngine::startCapture() {
    {
        const std::lock_guard lock(mutex_);
        isCapturing_ = true;
        failed_ = false;
        allSourcesReady_ = false;
        runningSources_.clear();
    }
    {
        const std::lock_guard lock(credentialsMutex_);
        cachedCredentials_.clear();
    }
    // run() returns at once: each client connects on its own thread.
    for (const auto& source : sources_) {
        source->setDelegate(this);
        source->startCapture(script_);
    }
}

void PallexMultiSourceCaptureEngine::stopCapture() {
    {
        const std::lock_guard lock(mutex_);
        if (!isCapturing_ || stopper_) return;
        isCapturing_ = false;
    }
    std::weak_ptr<PallexMultiSourceCaptureEngine> weak = weak_from_this();
    stopper_.emplace("pallex-ms-stop", [this, weak](std::stop_token) {
        for (const auto& source : sources_) source->stopCapture();
        // Each stream ends by itself once its script is gone, after the frames already on the way; those are
        // recorded, and only then is the sequencer emptied.
        for (const auto& source : sources_) source->waitUntilReaderEnds(stopWait_);
        sequencer_.shutdownAndWaitUntilAllPacketsAreSequenced();
        if (const std::size_t late = sequencer_.droppedCount(); late > 0)
            logFormat("Multi-sensor capture: %zu frames came after the stop and were not recorded", late);
        // Behind the sequencer's last deliveries on the main queue.
        dispatchMain([weak] {
            if (auto self = weak.lock()) {
                if (auto* delegate = self->delegate_.load()) delegate->didStop(*self);
            }
        });
    });
}

void PallexMultiSourceCaptureEngine::captureDidStart(PallexCaptureSource& source) {
    const std::lock_guard lock(mutex_);
    runningSources_.push_back(&source);
    if (runningSources_.size() == sources_.size() && !allSourcesReady_) {
        allSourcesReady_ = true;
        if (auto* delegate = delegate_.load()) delegate->didStart(*this);
    }
}

void PallexMultiSourceCaptureEngine::didReceivePackets(PallexCaptureSource& source,
                                                       std::vector<PallexPacket::Ptr>& packets) {
    // Outside the lock, so the other sources go on while this one waits: first for the main thread to take
    // what the sequencer released, then for the writer.
    if (allSourcesReady_.load()) {
        sequencer_.waitForSlowerStreams(source.streamName());
        sequencer_.waitForDelivery();
        if (auto* delegate = delegate_.load()) delegate->waitForRoom(*this);
    }
    // Once every source streams, the readers go to the sequencer side by side (it has a lock of its own);
    // only before that does the gate need the engine's lock, to count against a start made meanwhile.
    if (!allSourcesReady_.load()) {
        const std::lock_guard lock(mutex_);
        if (!allSourcesReady_) {
            framesBeforeStart_ += packets.size();
            packets.clear();
            return;
        }
    }
    sequencer_.enqueuePackets(packets, source.streamHasMoreReady());
}

void PallexMultiSourceCaptureEngine::streamDidEnd(PallexCaptureSource& source) {
    sequencer_.streamEnded(source.streamName());
}

void PallexMultiSourceCaptureEngine::captureDidTerminateWithError(PallexCaptureSource& source, int code) {
    const std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    if (auto* delegate = delegate_.load()) delegate->sourceDidTerminate(*this, source, code);
}

std::optional<KorvidCredentials> PallexMultiSourceCaptureEngine::credentialsForSource(PallexCaptureSource& source,
                                                                                      bool* persist) {
    {
        const std::lock_guard lock(mutex_);
        if (!isCapturing_ || failed_) return std::nullopt;
    }
    const std::lock_guard lock(credentialsMutex_);
    const QString& identifier = source.client().identifier();
    if (const auto found = cachedCredentials_.constFind(identifier); found != cachedCredentials_.cend())
        return *found;
    std::optional<KorvidCredentials> given = KorvidCredentials::promptForCredentials(source.client(), persist);
    if (given) cachedCredentials_.insert(identifier, *given);
    return given;
}

void PallexMultiSourceCaptureEngine::didSequencePacket(PallexPacket::Ptr packet) {
    if (auto* delegate = delegate_.load()) delegate->didCapturePacket(*this, std::move(packet));
}

bool PallexMultiSourceCaptureEngine::didSequencePackets(std::vector<PallexPacket::Ptr>& packets) {
    if (auto* delegate = delegate_.load()) delegate->didCapturePackets(*this, packets);
    packets.clear();
    return true;
}

}  // namespace pallex
