// The single-sensor capture: environment, connection callbacks (client thread) and the stream reader
// (reader thread, one per run).
#include "sensors/SingleSensorCaptureSource.h"

#include <QRegularExpression>

#include "platform/Log.h"
#include "sensors/PallexCaptureSource.h"
#include "sensors/PallexSensors.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex {

std::shared_ptr<SingleSensorCaptureSource> SingleSensorCaptureSource::create(const QVariantMap& sensor,
                                                                             bool isGoSensor,
                                                                             SensorCaptureOptions options) {
    auto source = std::make_shared<SingleSensorCaptureSource>(Private{}, sensor, isGoSensor, std::move(options));
    source->client_->setDelegate(std::weak_ptr<KorvidClientDelegate>(source));
    return source;
}

SingleSensorCaptureSource::SingleSensorCaptureSource(Private, const QVariantMap& sensor, bool isGoSensor,
                                                     SensorCaptureOptions options)
    : sensor_(sensor),
      isGoSensor_(isGoSensor),
      options_(std::move(options)),
      environment_(environmentFor(options_, isGoSensor)),
      client_(korvidClientForSensor(sensor)) {}

SingleSensorCaptureSource::~SingleSensorCaptureSource() {
    client_->stop();
    std::unique_ptr<SensorStreamReader> reader;
    {
        const std::lock_guard lock(mutex_);
        reader = std::move(reader_);
    }
    reader.reset();  // interrupts and joins
}

void SingleSensorCaptureSource::setDelegate(SingleSensorCaptureSourceDelegate* delegate) {
    delegate_.store(delegate, std::memory_order_release);
}

QMap<QString, QString> SingleSensorCaptureSource::environmentFor(const SensorCaptureOptions& options,
                                                                 bool isGoSensor) {
    const QString widthNumber = options.channelWidth.section(QLatin1Char(' '), 0, 0);
    const int center = channels::centerFrequencyForFrequency(options.frequency, options.channelWidth.toStdString());
    QMap<QString, QString> environment{
        {QStringLiteral("CHANNEL_WIDTH"), widthNumber},
        {QStringLiteral("CHANNEL_FREQUENCY"), QString::number(options.frequency)},
        {QStringLiteral("USER_CHANNEL_NUMBER"), options.channelNumber},
        {QStringLiteral("USER_CHANNEL_WIDTH"), options.channelWidth},
        {QStringLiteral("CENTER_FREQUENCY"), QString::number(center)},
    };
    if (isGoSensor) {
        environment.insert(QStringLiteral("INTERFACE_NAME"), QString());
    } else {
        // The monitor interface a sensor shows (wlan0mon) is made from the one the script is given (wlan0).
        QString base = options.interfaceName;
        base.remove(QRegularExpression(QStringLiteral("mon$")));
        environment.insert(QStringLiteral("INTERFACE_NAME"), base);
        environment.insert(QStringLiteral("USER_INTERFACE_NAME"), options.interfaceName);
    }
    return environment;
}

QString SingleSensorCaptureSource::interfaceLabel() const {
    return PallexCaptureSource::descriptionFor(sensor_.value(SensorKey::Name).toString(),
                                               environment_.value(QStringLiteral("INTERFACE_NAME")));
}

void SingleSensorCaptureSource::start(const QString& script) {
    scriptEnd_.startRun();
    client_->run(script, environment_);
}

void SingleSensorCaptureSource::retry() {
    scriptEnd_.startRun();
    client_->retry();
}

void SingleSensorCaptureSource::stopCapture() {
    // Stopped first, then the reader looked at: a stream that starts in between sees the stop and stays shut.
    scriptEnd_.stop();
    bool streaming = false;
    {
        const std::lock_guard lock(mutex_);
        streaming = readerRunning_;
    }
    // No callback follows a stop: a run still connecting would never say it ended, so it is said here. A
    // stream already flowing ends by itself once the script is gone.
    client_->stop();
    if (!streaming) {
        if (auto* delegate = delegate_.load(std::memory_order_acquire)) delegate->sensorStreamDidEnd(*this);
    }
}

void SingleSensorCaptureSource::korvidClientDidStart(KorvidClient&, UniqueFd standardOutput) {
    std::unique_ptr<SensorStreamReader> previous;
    SensorStreamReader* reader = nullptr;
    {
        const std::lock_guard lock(mutex_);
        // Stopped while this callback was on its way: the stop has said the run ended (and the output's end,
        // closed here, stops the script).
        if (scriptEnd_.isStopped()) return;
        previous = std::move(reader_);
        reader_ = std::make_unique<SensorStreamReader>(
            "pallex-sensor", InterfaceName(std::string_view(interfaceLabel().toUtf8().toStdString())));
        reader = reader_.get();
        readerRunning_ = true;
        scriptEnd_.streamStarted();
    }
    previous.reset();  // a retried run's reader ended with its stream
    auto opened = std::make_shared<bool>(false);
    reader->start(std::move(standardOutput),
                  {[this, opened](int linkType) {
                       *opened = true;
                       if (auto* delegate = delegate_.load(std::memory_order_acquire))
                           delegate->sensorStreamDidOpen(*this, linkType);
                   },
                   [this](std::vector<PallexPacket::Ptr>& packets) {
                       if (auto* delegate = delegate_.load(std::memory_order_acquire))
                           delegate->sensorDidCapturePackets(*this, packets);
                   },
                   [this, opened](std::optional<Error> error) {
                       bool ended = *opened;
                       if (!ended && error) {
                           streamFailed(*error);
                           // Stopped before the sensor sent anything: an empty capture, ended like any other.
                           ended = scriptEnd_.isStopped();
                       } else if (error && !scriptEnd_.isStopped()) {
                           logFormat("%s: %s", qPrintable(interfaceLabel()), error->message.c_str());
                       }
                       if (ended) {
                           // The client closes the stream just before it reports how the script ended: a failure
                           // that cut the stream (a lost connection, a capture tool that died) is told first.
                           if (*opened) scriptEnd_.waitUntilEndReported(kScriptEndWait);
                           if (auto* delegate = delegate_.load(std::memory_order_acquire))
                               delegate->sensorStreamDidEnd(*this);
                       }
                       const std::lock_guard lock(mutex_);
                       readerRunning_ = false;
                   }});
}

// The output was not a capture. Unless the script's exit status says why, the script is stopped (nobody reads
// it) and the failure is reported as such.
void SingleSensorCaptureSource::streamFailed(const Error& error) {
    if (!scriptEnd_.streamIsTheFailure(kScriptEndWait) || !scriptEnd_.tell()) return;
    logFormat("%s: %s", qPrintable(interfaceLabel()), error.message.c_str());
    client_->stop();
    if (auto* delegate = delegate_.load(std::memory_order_acquire))
        delegate->sensorScriptDidFail(*this, kStreamUnreadable, QString());
}

void SingleSensorCaptureSource::korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString& message) {
    scriptEnd_.scriptEnded(exitStatus);
    // A normal end: the reader drains the stream to its end and ends the capture. A stream already reported
    // unreadable has had its failure told.
    if (exitStatus != 0 && scriptEnd_.tell()) {
        if (!message.isEmpty()) logFormat("%s: %s", qPrintable(interfaceLabel()), qPrintable(message));
        if (auto* delegate = delegate_.load(std::memory_order_acquire))
            delegate->sensorScriptDidFail(*this, exitStatus, message);
    }
    scriptEnd_.endReported();
}

void SingleSensorCaptureSource::korvidClientDidFail(KorvidClient&, int code, const QString& message) {
    scriptEnd_.tell();  // a stream waiting to be judged is not told as a second failure
    logFormat("%s: %s", qPrintable(interfaceLabel()), qPrintable(message));
    if (auto* delegate = delegate_.load(std::memory_order_acquire)) delegate->sensorDidFail(*this, code, message);
    scriptEnd_.endReported();
}

std::optional<KorvidCredentials> SingleSensorCaptureSource::credentialsForKorvidClient(KorvidClient&, bool* persist) {
    auto* delegate = delegate_.load(std::memory_order_acquire);
    return delegate != nullptr ? delegate->credentialsForSensor(*this, persist) : std::nullopt;
}

}  // namespace pallex
