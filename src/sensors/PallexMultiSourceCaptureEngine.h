// A capture from several remote sensors (or several interfaces of one) into one file, merged in timestamp
// order: starts every source, records frames once all of them stream, orders them through the packet
// sequencer, answers the sources' login requests once per sensor, and reports the first source failure.
// Threads: create, setDelegate, startCapture and stopCapture on the main thread. Frames arrive in bursts on
// the sources' reader threads and go straight to the sequencer, side by side. Delegate calls: didStart on the
// reader thread of the last source to start; didCapturePacket(s) and didStop on the main thread;
// sourceDidTerminate on whichever thread the failure came.
#pragma once

#include <QHash>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/CaptureSource.h"
#include "capture/PallexPacketSequencer.h"
#include "platform/NamedThread.h"
#include "sensors/PallexCaptureSource.h"

namespace pallex {

class PallexMultiSourceCaptureEngine;
class Preferences;

class PallexMultiSourceCaptureEngineDelegate {
public:
    virtual ~PallexMultiSourceCaptureEngineDelegate() = default;
    // Every source streams: the capture file can be made (link type 127).
    virtual void didStart(PallexMultiSourceCaptureEngine&) {}
    // After the stop, once every frame has been passed on.
    virtual void didStop(PallexMultiSourceCaptureEngine&) {}
    // Main thread, in timestamp order across the sources.
    virtual void didCapturePacket(PallexMultiSourceCaptureEngine&, PallexPacket::Ptr) {}
    // Main thread: a run of them at once, in order; the default passes each to didCapturePacket. What the
    // delegate does not move out is released.
    virtual void didCapturePackets(PallexMultiSourceCaptureEngine& engine, std::vector<PallexPacket::Ptr>& packets) {
        for (PallexPacket::Ptr& packet : packets) didCapturePacket(engine, std::move(packet));
    }
    // A source's reader thread, before its burst goes in: a delegate whose writing falls behind waits here,
    // so the sensors' streams are held back at the sensors instead of the queues growing.
    virtual void waitForRoom(PallexMultiSourceCaptureEngine&) {}
    // The first failure of a source in this capture (a CaptureSourceError value); later ones are not told.
    virtual void sourceDidTerminate(PallexMultiSourceCaptureEngine&, PallexCaptureSource&, int) {}
};

class PallexMultiSourceCaptureEngine final : public PallexMultiSourceCaptureSourceDelegate,
                                             public PallexPacketSequencerDelegate,
                                             public CaptureSource,
                                             public std::enable_shared_from_this<PallexMultiSourceCaptureEngine> {
    struct Private {};

public:
    // initWithSources:. script is the remote capture script every source runs.
    static std::shared_ptr<PallexMultiSourceCaptureEngine> create(
        std::vector<std::shared_ptr<PallexCaptureSource>> sources, QString script);
    static std::shared_ptr<PallexMultiSourceCaptureEngine> create(
        std::vector<std::shared_ptr<PallexCaptureSource>> sources, QString script, Preferences& preferences);
    PallexMultiSourceCaptureEngine(Private, std::vector<std::shared_ptr<PallexCaptureSource>> sources,
                                   QString script, Preferences& preferences);
    // Main thread. Stops what still runs and waits for the sources.
    ~PallexMultiSourceCaptureEngine() override;

    // Not owned; set before startCapture. The delegate outlives the engine's callbacks (it keeps the engine
    // until didStop, or destroys it, which waits for the sources).
    void setDelegate(PallexMultiSourceCaptureEngineDelegate* delegate) { delegate_.store(delegate); }

    void startCapture();
    // Stops the sources, lets what they already sent through in order, then tells didStop. Returns at once.
    void stopCapture() override;

    const std::vector<std::shared_ptr<PallexCaptureSource>>& sources() const { return sources_; }
    bool isCapturing() const;
    bool allSourcesReady() const;
    // Frames that came before the last source started, and so were not recorded.
    std::uint64_t framesBeforeStart() const;
    // Frames the sequencer let go before their delay because it held too much (they may be out of order).
    std::size_t framesReleasedEarly() const { return sequencer_.releasedEarlyCount(); }
    // Limits the bytes the sequencer holds (before startCapture).
    void setMaxHeldBytes(std::size_t bytes) { sequencer_.setMaxHeldBytes(bytes); }
    // How long the stop waits for each sensor's stream to end by itself before cutting it off.
    void setStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

    // PallexMultiSourceCaptureSourceDelegate
    void captureDidStart(PallexCaptureSource& source) override;
    void didReceivePackets(PallexCaptureSource& source, std::vector<PallexPacket::Ptr>& packets) override;
    void captureDidTerminateWithError(PallexCaptureSource& source, int code) override;
    std::optional<KorvidCredentials> credentialsForSource(PallexCaptureSource& source, bool* persist) override;
    void streamDidEnd(PallexCaptureSource& source) override;
    // PallexPacketSequencerDelegate
    void didSequencePacket(PallexPacket::Ptr packet) override;
    bool didSequencePackets(std::vector<PallexPacket::Ptr>& packets) override;

private:
    const std::vector<std::shared_ptr<PallexCaptureSource>> sources_;
    const QString script_;
    std::atomic<PallexMultiSourceCaptureEngineDelegate*> delegate_{nullptr};  // read on the sources' threads
    std::chrono::milliseconds stopWait_{5000};

    mutable std::recursive_mutex mutex_;  // the state below
    std::vector<PallexCaptureSource*> runningSources_;
    bool isCapturing_ = false;
    bool failed_ = false;
    std::atomic<bool> allSourcesReady_{false};  // written under mutex_; read without it on the readers' way in
    std::uint64_t framesBeforeStart_ = 0;

    std::mutex credentialsMutex_;  // held across a prompt, so sources on one sensor ask once
    QHash<QString, KorvidCredentials> cachedCredentials_;

    PallexPacketSequencer sequencer_;
    std::optional<NamedThread> stopper_;  // "pallex-ms-stop": stops the sources, drains, tells didStop
};

}  // namespace pallex
