// The capture source: the script's environment, the Korvid callbacks and the stream reader. Korvid callbacks
// run on the client's thread ("korvid-<name>"), frames on the reader thread ("pallex-sensor").
#include "sensors/PallexCaptureSource.h"

#include <QRegularExpression>

#include "platform/Log.h"
#include "sensors/korvid/KorvidError.h"
#include "wifi/ChannelArithmetic.h"

namespace pallex {

// Construction takes two steps because the client needs a weak pointer to the source, and none
// exists until make_shared has returned. The constructor is public for make_shared, but its
// Private tag keeps other code from calling it and ending up with a source that its client does
// not know.
std::shared_ptr<PallexCaptureSource> PallexCaptureSource::create(std::unique_ptr<KorvidClient> client,
                                                                 QString interfaceName, QString channelNumber,
                                                                 QString channelFrequency, QString channelWidth,
                                                                 std::uint64_t snaplen) {
    auto source = std::make_shared<PallexCaptureSource>(Private{}, std::move(client), std::move(interfaceName),
                                                        std::move(channelNumber), std::move(channelFrequency),
                                                        std::move(channelWidth), snaplen);
    // The source owns the client, so a strong pointer back would form a cycle and neither would
    // ever be destroyed.
    source->client_->setDelegate(std::weak_ptr<KorvidClientDelegate>(source));
    return source;
}

// Members are initialised in the order the header declares them, and the later ones build on the
// earlier: description_ reads client_ and interfaceName_, streamName_ reads description_, and
// reader_ takes streamName_. Moving these fields in the header would read members not yet
// constructed. The client must not be null, since its name is read here.
PallexCaptureSource::PallexCaptureSource(Private, std::unique_ptr<KorvidClient> client, QString interfaceName,
                                         QString channelNumber, QString channelFrequency, QString channelWidth,
                                         std::uint64_t snaplen)
    : client_(std::move(client)),
      interfaceName_(std::move(interfaceName)),
      channelNumber_(std::move(channelNumber)),
      channelFrequency_(std::move(channelFrequency)),
      channelWidth_(std::move(channelWidth)),
      snaplen_(snaplen),
      description_(descriptionFor(client_->name(), interfaceName_)),
      // Frames carry the description as their interface name; pcapng names are UTF-8, so a sensor name in
      // any script is kept as it is.
      streamName_(std::string_view(description_.toUtf8().toStdString())),
      reader_("pallex-sensor", streamName_) {}

PallexCaptureSource::~PallexCaptureSource() {
    client_->stop();
    reader_.interrupt();
}

// Only the sensor name is lowercased and has its spaces replaced; the interface name is appended
// exactly as given.
QString PallexCaptureSource::descriptionFor(const QString& sensorName, const QString& interfaceName) {
    QString description = sensorName.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
    if (!interfaceName.isEmpty()) description += QLatin1Char(':') + interfaceName;
    return description;
}

// The release store pairs with the acquire loads in the callbacks, so a thread that sees the
// pointer also sees the delegate as it was set up before this call.
void PallexCaptureSource::setDelegate(PallexMultiSourceCaptureSourceDelegate* delegate) {
    delegate_.store(delegate, std::memory_order_release);
}

QMap<QString, QString> PallexCaptureSource::environment() const {
    // The script gets the text before the first space, so "80 MHz" becomes "80"; a width without a
    // space is passed whole.
    const QString widthNumber = channelWidth_.section(QLatin1Char(' '), 0, 0);
    // The centre is computed from the full width text, not from widthNumber. A frequency that is
    // not a number enters the calculation as 0.
    const int center = channels::centerFrequencyForFrequency(channelFrequency_.toInt(), channelWidth_.toStdString());
    return {
        {QStringLiteral("INTERFACE_NAME"), interfaceName_},
        {QStringLiteral("CHANNEL_FREQUENCY"), channelFrequency_},
        {QStringLiteral("CHANNEL_WIDTH"), widthNumber},
        {QStringLiteral("CENTER_FREQUENCY"), QString::number(center)},
        {QStringLiteral("SNAPLEN"), QString::number(snaplen_)},
    };
}

void PallexCaptureSource::startCapture(const QString& script) {
    // The run is opened before the client starts, because callbacks on the client's thread may
    // consult scriptEnd_ before run() returns.
    scriptEnd_.startRun();
    client_->run(script, environment());
}

void PallexCaptureSource::stopCapture() {
    // Marked as stopped first, so that a read error caused by the stop finds isStopped() true and
    // is not logged.
    scriptEnd_.stop();
    client_->stop();
}

void PallexCaptureSource::waitUntilReaderEnds(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        if (!readerDone_.wait_for(lock, timeout, [this] { return !readerRunning_; })) {
            logFormat("%s: the sensor's stream did not end after the stop; leaving it",
                      qPrintable(description_));
        }
    }
    // The lock is released by now: the reader thread takes mutex_ in readerEnded(), so joining
    // while holding it would deadlock.
    reader_.interrupt();
    reader_.join();
}

int PallexCaptureSource::terminationCodeForExitStatus(int exitStatus, const QString& message) {
    switch (exitStatus) {
    case 254: return static_cast<int>(CaptureSourceError::NotPermitted);
    case 253: return static_cast<int>(CaptureSourceError::InterfaceInUse);
    case 252: return static_cast<int>(CaptureSourceError::NoInterface);
    // Status 1 alone is ambiguous, so the message decides: "Your password has expired" gives
    // PasswordExpired, any other text CaptureFailed.
    case 1:
        if (message.contains(QLatin1String("password has expired"), Qt::CaseInsensitive))
            return static_cast<int>(CaptureSourceError::PasswordExpired);
        break;
    default: break;
    }
    return static_cast<int>(CaptureSourceError::CaptureFailed);
}

int PallexCaptureSource::terminationCodeForKorvidError(int korvidError) {
    switch (static_cast<KorvidError>(korvidError)) {
    case KorvidError::Unreachable: return static_cast<int>(CaptureSourceError::Unreachable);
    case KorvidError::PromptCancelled: return static_cast<int>(CaptureSourceError::CancelledAtPrompt);
    case KorvidError::AuthenticationRefused: return static_cast<int>(CaptureSourceError::LoginRefused);
    default: return static_cast<int>(CaptureSourceError::Unknown);
    }
}

void PallexCaptureSource::terminate(int code) {
    // Failures can arrive from the client's thread and the reader thread for the same run; tell()
    // lets one through. It is used up even when no delegate is set, and a delegate set later hears
    // nothing of it.
    if (!scriptEnd_.tell()) return;
    if (auto* delegate = delegate_.load(std::memory_order_acquire)) delegate->captureDidTerminateWithError(*this, code);
}

void PallexCaptureSource::korvidClientDidStart(KorvidClient&, UniqueFd standardOutput) {
    {
        const std::lock_guard lock(mutex_);
        // Set before the reader starts: a very short stream could reach readerEnded() before
        // start() returns, and setting the flag afterwards would leave waitUntilReaderEnds()
        // waiting out its whole timeout.
        readerRunning_ = true;
    }
    // The reader is a member, joined before the rest of the source goes, so its handlers may use this.
    auto opened = std::make_shared<bool>(false);
    reader_.start(std::move(standardOutput),
                  {[this, opened](int linkType) {
                       *opened = true;
                       // Another link type is only logged; the capture still goes ahead.
                       if (linkType != 127)
                           logFormat("%s: the sensor streams link type %d, not radiotap", qPrintable(description_),
                                     linkType);
                       if (auto* delegate = delegate_.load(std::memory_order_acquire)) delegate->captureDidStart(*this);
                   },
                   [this](std::vector<PallexPacket::Ptr>& packets) {
                       if (auto* delegate = delegate_.load(std::memory_order_acquire))
                           delegate->didReceivePackets(*this, packets);
                   },
                   [this, opened](std::optional<Error> error) {
                       if (error && !*opened) {
                           streamFailed(*error);
                       } else if (error && !scriptEnd_.isStopped()) {
                           logFormat("%s: %s", qPrintable(description_), error->message.c_str());
                       }
                       if (auto* delegate = delegate_.load(std::memory_order_acquire)) delegate->streamDidEnd(*this);
                       // Comes last, so that a wait on readerRunning_ also covers the delegate's
                       // streamDidEnd().
                       readerEnded();
                   }});
}

// A stream that never opened is a failed capture, not a silent one, unless the script's exit status says
// why; without one the script is stopped, since nobody reads what it sends.
void PallexCaptureSource::streamFailed(const Error& error) {
    // Runs on the reader thread and allows the exit status up to kScriptEndWait to arrive. A
    // script that exits with 252 before streaming anything is thus reported as NoInterface, not
    // CaptureFailed.
    if (!scriptEnd_.streamIsTheFailure(kScriptEndWait)) return;
    logFormat("%s: %s", qPrintable(description_), error.message.c_str());
    client_->stop();
    terminate(static_cast<int>(CaptureSourceError::CaptureFailed));
}

void PallexCaptureSource::readerEnded() {
    const std::lock_guard lock(mutex_);
    readerRunning_ = false;
    readerDone_.notify_all();
}

void PallexCaptureSource::korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString& message) {
    // Recorded before anything else, as streamFailed() may be waiting for this status on the
    // reader thread.
    scriptEnd_.scriptEnded(exitStatus);
    // A normal end leaves the reader to drain the pipe to its end: the last frames are still in it.
    if (exitStatus == 0) return;
    if (!message.isEmpty()) logFormat("%s: %s", qPrintable(description_), qPrintable(message));
    terminate(terminationCodeForExitStatus(exitStatus, message));
    // Interrupting after terminate() matters: the cut stream may itself end in an error, and by
    // then the more precise code has been told.
    reader_.interrupt();
}

void PallexCaptureSource::korvidClientDidFail(KorvidClient&, int code, const QString& message) {
    logFormat("%s: %s", qPrintable(description_), qPrintable(message));
    terminate(terminationCodeForKorvidError(code));
    reader_.interrupt();
}

std::optional<KorvidCredentials> PallexCaptureSource::credentialsForKorvidClient(KorvidClient&, bool* persist) {
    auto* delegate = delegate_.load(std::memory_order_acquire);
    // Without a delegate the login is cancelled and persist is left untouched.
    return delegate != nullptr ? delegate->credentialsForSource(*this, persist) : std::nullopt;
}

}  // namespace pallex
