// One stream of a multi-sensor capture: one interface of one remote sensor on one channel. It runs the remote
// capture script through its KorvidClient, reads the capture the script streams back, and turns the script's
// and the connection's outcomes into termination codes. Threads: create, startCapture and stopCapture on the
// owner's thread (the engine); the Korvid callbacks on the client's thread; the frames on the source's reader
// thread.
#pragma once

#include <QMap>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/InterfaceName.h"
#include "capture/PallexPacket.h"
#include "sensors/SensorScriptEnd.h"
#include "sensors/SensorStreamReader.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidClientDelegate.h"
#include "sensors/korvid/KorvidCredentials.h"

namespace pallex {

class PallexCaptureSource;

// Termination codes of a source, as the capture controller's alerts know them.
enum class CaptureSourceError : int {
    Unknown = 0,
    Unreachable = 1,
    LoginRefused = 2,
    PasswordExpired = 3,
    CancelledAtPrompt = 4,  // no alert
    NotPermitted = 5,
    InterfaceInUse = 6,
    NoInterface = 7,
    CaptureFailed = 8,      // the sensor's configuration or adapter; also a stream that could not be read
};

class PallexMultiSourceCaptureSourceDelegate {
public:
    virtual ~PallexMultiSourceCaptureSourceDelegate() = default;
    // The source's reader thread: the sensor's stream is open, frames follow.
    virtual void captureDidStart(PallexCaptureSource& source) = 0;
    // The source's reader thread, in stream order, a burst at a time: what the stream held when the reader
    // caught up with it, or a bounded run of it. The packets are named after the source; what the delegate
    // does not move out is released.
    virtual void didReceivePackets(PallexCaptureSource& source, std::vector<PallexPacket::Ptr>& packets) = 0;
    // Any thread: the source failed (a CaptureSourceError value). At most once per capture.
    virtual void captureDidTerminateWithError(PallexCaptureSource& source, int code) = 0;
    // The client's thread: a login for the source's sensor, nullopt to cancel.
    virtual std::optional<KorvidCredentials> credentialsForSource(PallexCaptureSource& source, bool* persist) = 0;
    // The source's reader thread, after its last burst: the stream ended (or was cut), nothing more comes.
    virtual void streamDidEnd(PallexCaptureSource&) {}
};

class PallexCaptureSource final : public KorvidClientDelegate,
                                  public std::enable_shared_from_this<PallexCaptureSource> {
    struct Private {};

public:
    // initWithKorvidClient:interfaceName:channelNumber:channelFrequency:channelWidth:snaplen:
    static std::shared_ptr<PallexCaptureSource> create(std::unique_ptr<KorvidClient> client, QString interfaceName,
                                                       QString channelNumber, QString channelFrequency,
                                                       QString channelWidth, std::uint64_t snaplen);
    PallexCaptureSource(Private, std::unique_ptr<KorvidClient> client, QString interfaceName, QString channelNumber,
                        QString channelFrequency, QString channelWidth, std::uint64_t snaplen);
    ~PallexCaptureSource() override;

    // Not owned; the engine outlives its sources' callbacks (it stops and waits for them before it goes).
    void setDelegate(PallexMultiSourceCaptureSourceDelegate* delegate);

    // Runs script on the sensor with environment().
    void startCapture(const QString& script);
    // Stops the remote script; the stream then ends after the frames already on their way.
    void stopCapture();
    // Blocks until the reader has ended (or was never started), at most timeout; then interrupts a reader
    // still blocked and waits for it. Not on the reader thread.
    void waitUntilReaderEnds(std::chrono::milliseconds timeout);

    // The script's environment for a multi-sensor capture.
    QMap<QString, QString> environment() const;
    // The sensor's name in lower case, spaces as "-", then ":" and the interface when there is one.
    const QString& description() const { return description_; }
    // The name its frames carry: the description.
    InterfaceName streamName() const { return streamName_; }
    KorvidClient& client() { return *client_; }
    const KorvidClient& client() const { return *client_; }
    const QString& interfaceName() const { return interfaceName_; }
    const QString& channelNumber() const { return channelNumber_; }
    const QString& channelFrequency() const { return channelFrequency_; }
    const QString& channelWidth() const { return channelWidth_; }
    std::uint64_t snaplen() const { return snaplen_; }
    std::uint64_t frameCount() const { return reader_.frameCount(); }
    // The reader thread, while it hands a burst over: whether more of the stream is ready to read.
    bool streamHasMoreReady() const { return reader_.moreReady(); }

    // The mappings from the script's exit status and from Korvid's failure codes.
    static int terminationCodeForExitStatus(int exitStatus, const QString& message);
    static int terminationCodeForKorvidError(int korvidError);
    // "Lab Pi", "wlan1" → "lab-pi:wlan1".
    static QString descriptionFor(const QString& sensorName, const QString& interfaceName);

    // KorvidClientDelegate
    void korvidClientDidStart(KorvidClient& client, UniqueFd standardOutput) override;
    void korvidClientDidTerminate(KorvidClient& client, int exitStatus, const QString& message) override;
    void korvidClientDidFail(KorvidClient& client, int code, const QString& message) override;
    std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override;

private:
    void terminate(int code);
    void streamFailed(const Error& error);
    void readerEnded();
    static constexpr std::chrono::seconds kScriptEndWait{2};

    const std::unique_ptr<KorvidClient> client_;
    const QString interfaceName_;
    const QString channelNumber_;
    const QString channelFrequency_;
    const QString channelWidth_;
    const std::uint64_t snaplen_;
    const QString description_;
    const InterfaceName streamName_;
    std::atomic<PallexMultiSourceCaptureSourceDelegate*> delegate_{nullptr};

    SensorScriptEnd scriptEnd_;  // the run's end, and whether its failure was told (once per capture)
    std::mutex mutex_;
    std::condition_variable readerDone_;
    bool readerRunning_ = false;
    SensorStreamReader reader_;  // last: joined before the rest goes
};

}  // namespace pallex
