// A capture from one remote sensor: the options chosen for it, the remote capture script's environment, the
// connection (KorvidClient) and the reader of the capture it streams back. The capture controller is its
// delegate and decides what each outcome means to the user. Threads: create, start, retry and stopCapture on
// the main thread; the Korvid callbacks on the client's thread; the stream callbacks on the reader thread
// ("pallex-sensor").
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/CaptureSource.h"
#include "capture/PallexPacket.h"
#include "platform/Result.h"
#include "sensors/SensorScriptEnd.h"
#include "sensors/SensorStreamReader.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidClientDelegate.h"
#include "sensors/korvid/KorvidCredentials.h"

namespace pallex {

class SingleSensorCaptureSource;

// The capture options of a single-sensor capture, as the dialog shows them.
struct SensorCaptureOptions {
    QString interfaceName;  // as entered; ignored for a "wlanpi" sensor
    QString band;           // the band's title
    QString channelNumber;  // the channel's title, e.g. "36"
    QString channelWidth;   // the width's title, e.g. "80 MHz"
    int frequency = 0;      // of the 20 MHz primary channel, MHz
};

class SingleSensorCaptureSourceDelegate {
public:
    virtual ~SingleSensorCaptureSourceDelegate() = default;
    // Reader thread: the stream is open; frames of this link type follow.
    virtual void sensorStreamDidOpen(SingleSensorCaptureSource& source, int linkType) = 0;
    // Reader thread, in stream order, a burst at a time; what the delegate does not move out is released.
    virtual void sensorDidCapturePackets(SingleSensorCaptureSource& source,
                                         std::vector<PallexPacket::Ptr>& packets) = 0;
    // Reader thread: the stream ended: an opened one (stopped, or the script ended), or one stopped before the
    // sensor sent anything. Last of a run. The thread that stops a run still connecting (no stream yet).
    virtual void sensorStreamDidEnd(SingleSensorCaptureSource& source) = 0;
    // Client thread: the script ended with a failure status (never 0). When the stream could not be read and
    // the script said nothing, exitStatus is kStreamUnreadable.
    virtual void sensorScriptDidFail(SingleSensorCaptureSource& source, int exitStatus, const QString& message) = 0;
    // Client thread: nothing could be run (a KorvidError value).
    virtual void sensorDidFail(SingleSensorCaptureSource& source, int korvidCode, const QString& message) = 0;
    // Client thread: a login, nullopt to cancel.
    virtual std::optional<KorvidCredentials> credentialsForSensor(SingleSensorCaptureSource& source,
                                                                  bool* persist) = 0;
};

class SingleSensorCaptureSource final : public KorvidClientDelegate,
                                        public CaptureSource,
                                        public std::enable_shared_from_this<SingleSensorCaptureSource> {
    struct Private {};

public:
    // An exit status no script gives: the sensor's output was not a capture.
    static constexpr int kStreamUnreadable = -1;

    // sensor: a registry record; isGoSensor: its type is "wlanpi". The client gets a 10 s timeout.
    static std::shared_ptr<SingleSensorCaptureSource> create(const QVariantMap& sensor, bool isGoSensor,
                                                             SensorCaptureOptions options);
    SingleSensorCaptureSource(Private, const QVariantMap& sensor, bool isGoSensor, SensorCaptureOptions options);
    ~SingleSensorCaptureSource() override;

    // Not owned; it outlives the source.
    void setDelegate(SingleSensorCaptureSourceDelegate* delegate);

    // The environment of the remote capture script for these options.
    static QMap<QString, QString> environmentFor(const SensorCaptureOptions& options, bool isGoSensor);
    // The frames' interface name: the sensor's name in lower case with spaces as "-", then ":" and the
    // interface passed to the script, when there is one.
    QString interfaceLabel() const;

    void start(const QString& script);
    // Runs the last script again, on the same connection settings.
    void retry();
    // CaptureSource: stops the remote script; the stream ends after the frames already on their way.
    void stopCapture() override;

    const QVariantMap& sensor() const { return sensor_; }
    bool isGoSensor() const { return isGoSensor_; }
    const SensorCaptureOptions& options() const { return options_; }
    const QMap<QString, QString>& environment() const { return environment_; }
    KorvidClient& client() { return *client_; }

    // KorvidClientDelegate
    void korvidClientDidStart(KorvidClient& client, UniqueFd standardOutput) override;
    void korvidClientDidTerminate(KorvidClient& client, int exitStatus, const QString& message) override;
    void korvidClientDidFail(KorvidClient& client, int code, const QString& message) override;
    std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override;

private:
    void streamFailed(const Error& error);
    static constexpr std::chrono::seconds kScriptEndWait{2};

    const QVariantMap sensor_;
    const bool isGoSensor_;
    const SensorCaptureOptions options_;
    const QMap<QString, QString> environment_;
    const std::unique_ptr<KorvidClient> client_;
    std::atomic<SingleSensorCaptureSourceDelegate*> delegate_{nullptr};

    SensorScriptEnd scriptEnd_;  // this run's: stopped, ended, failure told
    std::mutex mutex_;
    bool readerRunning_ = false;
    std::unique_ptr<SensorStreamReader> reader_;  // the current run's
};

}  // namespace pallex
