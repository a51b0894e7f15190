// The capture controller's sensor path: the single-sensor command and its dialog, the multi-sensor command and
// its panel, the outcomes of the connection, the script and the engine, and their alerts. Commands and alerts
// on the main thread; the sources call in on their client threads ("korvid-<name>") and reader threads
// ("pallex-sensor"); the ends of captures run on the "pallex-sensor-end" queue (finalizing blocks until the
// packet queue has written everything).
#include <QPointer>

#include "app/AppDelegate.h"
#include "platform/ApplicationResources.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"
#include "sensors/korvid/KorvidError.h"

namespace pallex {

namespace {

// Alerts take these labels as a list, and an answer carries only the index of the clicked button.
// Changing the order of a button list therefore changes what a click does, unless the handler that
// reads the index changes too.
const QString kRetry = QStringLiteral("Retry");
const QString kCancel = QStringLiteral("Cancel");
const QString kOK = QStringLiteral("OK");
const QString kChangeOptions = QStringLiteral("Change Capture Options");
const QString kManageSensors = QStringLiteral("Manage Sensors");
constexpr int kSensorsSettingsPane = 1;

const QString kExpiredText = QStringLiteral(
    "The current user's password has expired. Please login to the sensor and change the password, then try again.");
const QString kNoInterfaceText = QStringLiteral("No wireless interface was found.");
const QString kInUseText = QStringLiteral("The wireless interface is already in use.");
const QString kPermissionsText =
    QStringLiteral("The current user doesn't have enough permissions to capture on this sensor.");
const QString kCheckSensorText = QStringLiteral(
    "Please check the sensor's configuration and make sure a suitable Wi-Fi adapter is plugged in.");
const QString kReachableText =
    QStringLiteral("Please check the sensor's configuration and make sure the sensor is reachable.");
const QString kUnknownText = QStringLiteral("An unknown error has occurred.");

// The result decides two things further on: a sensor of this type is first tried with the default
// login from the preferences, and its remembered options carry no interface.
bool isGoSensorRecord(const QVariantMap& sensor) {
    return sensor.value(SensorKey::Type).toString() == QLatin1String(kSensorTypeWlanpi);
}

// An empty map means that nothing is remembered for the sensor, which is not the same as options
// with empty fields. A missing key is no failure: it yields an empty string, as for "interface" in
// the entry of a sensor that was stored without one.
std::optional<SensorCaptureOptions> rememberedOptions(const QVariantMap& remembered) {
    if (remembered.isEmpty()) return std::nullopt;
    SensorCaptureOptions options;
    options.band = remembered.value(QStringLiteral("band")).toString();
    options.channelNumber = remembered.value(QStringLiteral("channelNumber")).toString();
    options.channelWidth = remembered.value(QStringLiteral("channelWidth")).toString();
    options.interfaceName = remembered.value(QStringLiteral("interface")).toString();
    return options;
}

}  // namespace

// Read from the preferences at each call; launchSensorCapture keeps the result for one capture, so
// a changed preference counts from the next launch on.
KorvidCredentials AppDelegate::wlanPiDefaultCredentials() const {
    return {preferences_.stringForKey(PreferenceKey::WlanPiDefaultUsername),
            preferences_.stringForKey(PreferenceKey::WlanPiDefaultPassword)};
}

// Returns a counted reference taken under the lock, so the caller can go on using the source after
// another thread has replaced the member. Compare it with a source received earlier to learn
// whether that one is still current.
std::shared_ptr<SingleSensorCaptureSource> AppDelegate::sensorSource() const {
    const std::lock_guard lock(sensorMutex_);
    return sensorSource_;
}

// Hands out a counted reference as sensorSource() does, so the engine outlives the lock.
std::shared_ptr<PallexMultiSourceCaptureEngine> AppDelegate::multiSourceCaptureEngine() const {
    const std::lock_guard lock(sensorMutex_);
    return multiSourceCaptureEngine_;
}

// Guards work that runs later, such as alert answers and timers. An alert posted for generation 4
// and answered when generation 5 is running does nothing. The started_ test is needed as well,
// because the end of a capture does not change the generation.
bool AppDelegate::isCurrentSensorCapture(std::uint64_t generation) const {
    return started_ && sensorCaptureGeneration_ == generation;
}

// Takes sensorMutex_ itself, so call it without holding that lock. The answer is a snapshot: a
// source thread can change the flag right after.
bool AppDelegate::sensorCaptureIsDelivering() const {
    const std::lock_guard lock(sensorMutex_);
    return sensorDelivering_;
}

// The generation is fixed when the timer is set, not when it fires. A capture that ended or was
// replaced within the half second shows no progress, and the weak pointer covers a controller that
// is gone by then.
void AppDelegate::showSensorProgressAfterDelay(std::uint64_t generation) {
    dispatchMainAfter(0.5, [self = QPointer<AppDelegate>(this), generation] {
        if (self && self->isCurrentSensorCapture(generation)) self->display_.showProgress();
    });
}

// --- Single sensor ---

void AppDelegate::onSensorCapture(const QVariantMap& sensor, bool optionKey, bool shiftKey) {
    // A running capture makes the command do nothing. This has to come first, since the steps
    // below change state that the running capture uses.
    if (started_) return;
    checkModifiers(optionKey, shiftKey);
    if (!prepareCapture() || !checkFirstTimeCapture()) return;
    // Kept for the "Change Capture Options" answer, which opens the dialog again for the same
    // record long after this call has returned.
    selectedSensor_ = sensor;
    // Only noted here, because the client whose credentials are to be forgotten does not exist
    // yet; launchSensorCapture uses the flag up.
    forgetCredentialsAtLaunch_ = optionKey;
    startCaptureWithSensor(sensor);
}

void AppDelegate::startCaptureWithSensor(const QVariantMap& sensor) {
    startCaptureWithSensor(sensor, isGoSensorRecord(sensor));
}

// Asks for the options, remembers them under the sensor's uuid, retires the previous source and
// launches the new one. It is entered with started_ false from the command, and the cancel branch
// also copes with a capture that is still Starting.
void AppDelegate::startCaptureWithSensor(const QVariantMap& sensor, bool isGoSensor) {
    const QString uuid = sensor.value(SensorKey::Uuid).toString();
    QVariantMap lastUsed = preferences_.dictionaryForKey(PreferenceKey::SensorLastUsedArguments);
    const std::optional<SensorCaptureOptions> remembered = rememberedOptions(lastUsed.value(uuid).toMap());
    presenter_.activate();
    // With no chooser installed the remembered options are used as they are. A sensor without any
    // then yields no options and takes the same path as a cancelled dialog.
    const std::optional<SensorCaptureOptions> options =
        sensorOptionsChooser_ ? sensorOptionsChooser_(sensor, isGoSensor, remembered) : remembered;
    if (!options) {
        // Cancelled. A capture left Starting by a failure whose "Change Capture Options" led here ends now.
        if (started_) endSensorCapture(SensorCaptureEnd::Abort);
        return;
    }
    // Stored before the launch, so options that lead to a failed capture are still the ones the
    // dialog is given next time.
    QVariantMap entry{{QStringLiteral("band"), options->band},
                      {QStringLiteral("channelNumber"), options->channelNumber},
                      {QStringLiteral("channelWidth"), options->channelWidth}};
    // A sensor of the other type has its interface left out of the entry, so its remembered
    // interface name comes back empty.
    if (!isGoSensor) entry.insert(QStringLiteral("interface"), options->interfaceName);
    // The whole dictionary was read above and only this uuid's entry is replaced, so the options
    // of other sensors survive the write below.
    lastUsed.insert(uuid, entry);
    preferences_.setObject(QString::fromLatin1(PreferenceKey::SensorLastUsedArguments), lastUsed);
    // The last capture's source (still Starting after a failure whose "Change Capture Options" led here) is
    // stopped before the new one, and no longer reports: its end is not this capture's.
    if (const std::shared_ptr<SingleSensorCaptureSource> previous = sensorSource()) {
        // The delegate goes first: stopCapture may report the end of the stream, and that report
        // would otherwise reach this controller while the next capture is being set up.
        previous->setDelegate(nullptr);
        previous->stopCapture();
    }
    resetCaptureFlags();
    launchSensorCapture(sensor, isGoSensor, *options);
}

// Installs the source, then starts it. The order matters because every callback compares its
// source with sensorSource_ and drops the call when they differ: a source started before it was
// installed would lose its first events.
void AppDelegate::launchSensorCapture(const QVariantMap& sensor, bool isGoSensor,
                                      const SensorCaptureOptions& options) {
    const std::shared_ptr<SingleSensorCaptureSource> source =
        SingleSensorCaptureSource::create(sensor, isGoSensor, options);
    source->setDelegate(this);
    {
        // The three fields change under one lock, so a client thread never sees the new source
        // with the delivering flag or the default login of the previous capture.
        const std::lock_guard lock(sensorMutex_);
        sensorSource_ = source;
        sensorDelivering_ = false;
        defaultCredentials_ = isGoSensor ? std::optional(wlanPiDefaultCredentials()) : std::nullopt;
    }
    // The exchange clears the request, so it counts for one launch: a later Retry or a launch with
    // changed options keeps the login the user has entered since. It comes before start(), which
    // is what leads to a login.
    if (std::exchange(forgetCredentialsAtLaunch_, false)) KorvidCredentials::forgetCredentials(source->client());
    // Raised before the first alert or timer of this capture, so that those left from the previous
    // one no longer match.
    const std::uint64_t generation = ++sensorCaptureGeneration_;
    // Without the script nothing can run on the sensor. The capture is already marked as begun at
    // this point, so it has to be ended through the abort; a plain return would leave it Starting.
    const Result<QString> script = applicationResourceText(QStringLiteral("rcap"), QStringLiteral("sh"));
    if (!script) {
        logFormat("Remote capture script: %s", script.error().message.c_str());
        showCriticalAlertWithInfo(QStringLiteral("Cannot capture on %1").arg(source->client().name()),
                                  QString::fromStdString(script.error().message));
        endSensorCapture(SensorCaptureEnd::Abort);
        return;
    }
    // Only a raw pointer is handed over; the reference in sensorSource_ is what keeps the source
    // alive while it is in use.
    setCaptureSource(source.get());
    showSensorProgressAfterDelay(generation);
    source->start(*script);
}

// Runs the same source again with the same options. The generation stays as it is, since this is
// still the same capture, so checks made with it remain valid. The progress display is scheduled
// anew because the failure has hidden it.
void AppDelegate::restartCaptureWithSensor() {
    const std::shared_ptr<SingleSensorCaptureSource> source = sensorSource();
    if (!source || !started_) return;
    showSensorProgressAfterDelay(sensorCaptureGeneration_);
    setCaptureSource(source.get());
    source->retry();
}

// The first sign that frames will flow, and the point where the capture file is created. The
// delivering flag lets this happen once per capture: a second open from the same source is
// ignored.
void AppDelegate::sensorStreamDidOpen(SingleSensorCaptureSource& source, int linkType) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source != sensorSource_.get() || sensorDelivering_) return;
        // Cancelled while connecting: the cancel ends this capture, no file opens.
        if (userCanceled()) return;
        sensorDelivering_ = true;
    }
    // Called after the lock is released. Launching a live analyser from a source thread waits for
    // the main thread, and the main thread takes sensorMutex_ in sensorSource(); holding the lock
    // across such a wait would block both.
    createCaptureWithDataLinkType(linkType);
}

// Frames count only between sensorStreamDidOpen and sensorStreamDidEnd of the current source.
// Those from a replaced source, or from outside that span, are dropped before they reach the
// session.
void AppDelegate::sensorDidCapturePackets(SingleSensorCaptureSource& source, std::vector<PallexPacket::Ptr>& packets) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source != sensorSource_.get() || !sensorDelivering_) return;
    }
    // Waits on the source's thread, which slows the sensor's stream instead of letting the queue
    // grow. The lock is free by now, so the main thread can still look at the source or stop it.
    waitForRoomInSession();
    enqueuePackets(packets);
}

// Turns the end of the stream into the end of the capture. A cancel before the stream opened finds
// delivered false and returns, as the cancel does the rest; a cancel after it opened finds
// delivered true and still goes on to finalize.
void AppDelegate::sensorStreamDidEnd(SingleSensorCaptureSource& source) {
    bool delivered = false;
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source != sensorSource_.get()) return;
        delivered = std::exchange(sensorDelivering_, false);
    }
    // Stopped before anything came: the capture ends as an empty one, unless a cancel is ending it already.
    if (!delivered && userCanceled()) return;
    // The reader thread, as for any source at the end of its loop; a stop on the main thread (the run was still
    // connecting) leaves the blocking end to the end queue.
    if (isMainThread()) {
        endSensorCapture(SensorCaptureEnd::Finalize);
    } else {
        finalizeCapture();
    }
}

// Only picks up the state on the source's thread and leaves the alert to the main thread. The
// counted reference keeps the source alive until then, even if a new capture replaces it in the
// meantime.
void AppDelegate::sensorScriptDidFail(SingleSensorCaptureSource& source, int exitStatus, const QString& message) {
    std::shared_ptr<SingleSensorCaptureSource> failed;
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source != sensorSource_.get()) return;
        failed = sensorSource_;
    }
    // Whether the capture had started is taken now: a failure that cut the stream (a lost connection) is told
    // just before the stream's end, and that end may finish the capture before the alert gets the main thread.
    dispatchMain([self = QPointer<AppDelegate>(this), failed, exitStatus, message, started = started_.load()] {
        if (self) self->showSensorScriptAlert(failed, exitStatus, message, started);
    });
}

void AppDelegate::showSensorScriptAlert(std::shared_ptr<SingleSensorCaptureSource> source, int exitStatus,
                                        const QString& message, bool started) {
    // Checked again although sensorScriptDidFail has done so: between the two calls the user may
    // have started another capture, whose progress display must not be hidden.
    if (source != sensorSource()) return;
    display_.hideProgress();
    if (userCanceled() || !started) return;
    const bool delivered = sensorCaptureIsDelivering();
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Cannot capture on %1").arg(source->client().name());
    // Both the status and the text must match. Status 1 with "Password has expired" in any letter
    // case gives the expiry text; status 1 with another message falls through to the general
    // advice below.
    const bool expired = exitStatus == 1 && message.contains(QLatin1String("password has expired"), Qt::CaseInsensitive);
    // New options are offered where another interface or channel could help. An expired password
    // or missing permissions belong to the account, so those two cases turn the offer off.
    bool offersOptions = true;
    if (expired) {
        alert.informativeText = kExpiredText;
        offersOptions = false;
    } else if (exitStatus == 252) {
        alert.informativeText = kNoInterfaceText;
    } else if (exitStatus == 253) {
        alert.informativeText = kInUseText;
    } else if (exitStatus == 254) {
        alert.informativeText = kPermissionsText;
        offersOptions = false;
        // The stored login belongs to an account that may not capture here, so it is dropped
        // before the user can choose Retry.
        KorvidCredentials::forgetCredentials(source->client());
    } else {
        alert.informativeText = kCheckSensorText;
    }
    // A script that failed after frames had been recorded: those frames are kept (the stream's end finalizes
    // the capture) and the alert only says why it ended.
    alert.buttons = delivered ? QStringList{kOK}
                    : offersOptions ? QStringList{kRetry, kCancel, kChangeOptions}
                                    : QStringList{kRetry, kCancel};
    // Taken on the main thread while this capture is known to be current; the answer may come much
    // later.
    const std::uint64_t generation = sensorCaptureGeneration_;
    presenter_.activate();
    presenter_.post(alert, [self = QPointer<AppDelegate>(this), generation, delivered](const AlertAnswer& answer) {
        if (!self || delivered || !self->isCurrentSensorCapture(generation)) return;
        // The indexes follow the button lists above: 0 is Retry, 1 is Cancel and 2 is the change
        // of options, present only in the longer list. Any other answer aborts, so the capture
        // does not stay Starting.
        if (answer.button == 0) {
            // Posted once more so that the restart runs after this handler has returned and not
            // inside it.
            dispatchMain([self] {
                if (self) self->restartCaptureWithSensor();
            });
        } else if (answer.button == 2) {
            // New options make a new capture: the failed one ends first.
            self->endSensorCapture(SensorCaptureEnd::Abort);
            // The abort runs on the end queue, so starting again right here would still find the
            // old capture. This work follows it on the same queue and then checks started_ afresh,
            // since the user may have begun another capture meanwhile.
            self->afterSensorCaptureEnd([self] {
                if (self && !self->started_ && self->prepareCapture()) self->startCaptureWithSensor(self->selectedSensor_);
            });
        } else {
            self->endSensorCapture(SensorCaptureEnd::Abort);
        }
    });
}

// Reports a failed connection, as opposed to a failed script. The default login is dropped before
// the main thread is told, because the restart that follows a refusal must already find it gone,
// or it would offer the same login again.
void AppDelegate::sensorDidFail(SingleSensorCaptureSource& source, int korvidCode, const QString&) {
    std::shared_ptr<SingleSensorCaptureSource> failed;
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source != sensorSource_.get()) return;
        failed = sensorSource_;
        // Refused factory login: ask the user from now on.
        if (korvidCode == static_cast<int>(KorvidError::AuthenticationRefused)) defaultCredentials_.reset();
    }
    dispatchMain([self = QPointer<AppDelegate>(this), failed, korvidCode] {
        if (self) self->showSensorConnectionAlert(failed, korvidCode);
    });
}

// Decides by the code whether to end silently, to try again or to ask. Each path that leaves the
// capture current either restarts it or leads to an abort.
void AppDelegate::showSensorConnectionAlert(std::shared_ptr<SingleSensorCaptureSource> source, int code) {
    if (source != sensorSource()) return;
    display_.hideProgress();
    if (userCanceled() || !started_) return;
    const std::uint64_t generation = sensorCaptureGeneration_;
    switch (static_cast<KorvidError>(code)) {
    // The user has closed the login prompt and needs no alert to say so.
    case KorvidError::PromptCancelled:
        endSensorCapture(SensorCaptureEnd::Abort);
        return;
    // No alert here: with the default login refused, the restart leads to the prompt. A refused
    // typed login comes back the same way and prompts again, until a login is accepted or the
    // prompt is cancelled.
    case KorvidError::AuthenticationRefused:
        restartCaptureWithSensor();  // the user is asked for a login this time
        return;
    case KorvidError::HostNotResolved:
    case KorvidError::Unreachable: {
        Alert alert;
        alert.style = Alert::Style::Critical;
        alert.messageText = QStringLiteral("Cannot connect to %1").arg(source->client().name());
        alert.informativeText = code == static_cast<int>(KorvidError::HostNotResolved)
                                    ? QStringLiteral("Could not resolve the hostname %1").arg(source->client().hostname())
                                    : kReachableText;
        alert.buttons = {kRetry, kCancel, kManageSensors};
        presenter_.activate();
        presenter_.post(alert, [self = QPointer<AppDelegate>(this), generation](const AlertAnswer& answer) {
            if (!self || !self->isCurrentSensorCapture(generation)) return;
            if (answer.button == 0) {
                dispatchMain([self] {
                    if (self) self->restartCaptureWithSensor();
                });
                return;
            }
            // Cancel and Manage Sensors both end the capture. Settings open in addition for index
            // 2, without waiting for the end, as nothing is restarted from there.
            self->endSensorCapture(SensorCaptureEnd::Abort);
            if (answer.button == 2) self->presenter_.showSettings(kSensorsSettingsPane);
        });
        return;
    }
    default: {
        // Unknown, and any code not listed: the capture fails rather than staying Starting.
        Alert alert;
        alert.style = Alert::Style::Critical;
        alert.messageText = QStringLiteral("Cannot capture on %1").arg(source->client().name());
        alert.informativeText = kUnknownText;
        presenter_.activate();
        // There is one way out, so the answer is not looked at: closing the alert in any way ends
        // the capture.
        presenter_.post(alert, [self = QPointer<AppDelegate>(this), generation](const AlertAnswer&) {
            if (self && self->isCurrentSensorCapture(generation)) self->endSensorCapture(SensorCaptureEnd::Abort);
        });
        return;
    }
    }
}

// Called by the source when it needs a login. The default login is handed out until it is refused,
// and only to the current source; otherwise the user is asked. The default path leaves persist
// untouched, so the caller must have set it beforehand.
std::optional<KorvidCredentials> AppDelegate::credentialsForSensor(SingleSensorCaptureSource& source, bool* persist) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&source == sensorSource_.get() && defaultCredentials_) return defaultCredentials_;
    }
    // The prompt stays open as long as the user likes, so it runs without the lock; the main
    // thread needs that lock for its own checks.
    return KorvidCredentials::promptForCredentials(source.client(), persist);
}

// --- Several sensors ---

void AppDelegate::onMultiSensorCapture(bool optionKey, bool shiftKey) {
    // Takes the same gates as the single-sensor command, but records neither a sensor nor a
    // request to forget credentials, since the panel chooses the sensors.
    if (started_) return;
    checkModifiers(optionKey, shiftKey);
    if (!prepareCapture() || !checkFirstTimeCapture()) return;
    startMultiSourceCapture();
}

// Builds the panel's starting list from the last configuration and the sensors known now. With A
// and B stored and B since removed, the result is A alone; if nothing stored still matches, up to
// three known sensors get default settings.
QVariantList AppDelegate::multiSourceEntries() const {
    const QList<QVariantMap> sensors = PallexSensors::sharedInstance().sensors();
    QVariantList entries;
    for (const QVariant& stored : preferences_.arrayForKey(PreferenceKey::MultiSourceLastUsedConfiguration)) {
        const QVariantMap entry = stored.toMap();
        // An entry without a band is not one of this layout and is skipped.
        if (!entry.contains(QStringLiteral("band"))) continue;
        const QString uuid = entry.value(QStringLiteral("sensor")).toMap().value(SensorKey::Uuid).toString();
        for (const QVariantMap& sensor : sensors) {
            if (sensor.value(SensorKey::Uuid).toString() != uuid) continue;
            QVariantMap current = entry;
            // The stored copy of the sensor record gives way to the current one, so a change made
            // to the sensor since then takes effect, while the entry's channel and interface stay.
            current.insert(QStringLiteral("sensor"), sensor);
            entries.append(current);
        }
    }
    if (!entries.isEmpty()) return entries;
    // The bound is the smaller of 3 and the number of sensors: five sensors give three entries,
    // one gives one, and none gives an empty list.
    for (qsizetype i = 0; i < std::min<qsizetype>(3, sensors.size()); ++i) {
        entries.append(QVariantMap{{QStringLiteral("sensor"), sensors[i]},
                                   {QStringLiteral("interface"), QStringLiteral("wlan0")},
                                   {QStringLiteral("band"), QStringLiteral("2.4 / 5 GHz")},
                                   {QStringLiteral("channelNumber"), QStringLiteral("1")},
                                   {QStringLiteral("channelFrequency"), QStringLiteral("2412")},
                                   {QStringLiteral("channelWidth"), QStringLiteral("20 MHz")}});
    }
    return entries;
}

void AppDelegate::startMultiSourceCapture() {
    const QVariantList entries = multiSourceEntries();
    presenter_.activate();
    // Without a panel installed the list is used unedited. No value means the user cancelled,
    // which differs from an empty list.
    const std::optional<QVariantList> edited =
        multiSensorPanelRunner_ ? multiSensorPanelRunner_(entries) : std::optional(entries);
    if (!edited) {
        if (started_) endSensorCapture(SensorCaptureEnd::Abort);  // a reopen the user cancelled
        return;
    }
    // Saved before the start, so a Reopen after a failure brings the panel back with what was just
    // entered.
    preferences_.setObject(QString::fromLatin1(PreferenceKey::MultiSourceLastUsedConfiguration), *edited);
    startMultiSourceCaptureWithEntries(*edited);
}

void AppDelegate::startMultiSourceCaptureWithEntries(const QVariantList& entries) {
    const Result<QString> script = applicationResourceText(QStringLiteral("rcap"), QStringLiteral("sh"));
    resetCaptureFlags();
    // Raised even when the script turns out to be missing, so that answers to alerts of the
    // previous capture cannot act on this one.
    const std::uint64_t generation = ++sensorCaptureGeneration_;
    if (!script) {
        logFormat("Remote capture script: %s", script.error().message.c_str());
        showCriticalAlertWithInfo(QStringLiteral("Cannot capture on several sensors"),
                                  QString::fromStdString(script.error().message));
        endSensorCapture(SensorCaptureEnd::Abort);
        return;
    }
    // A limit that is switched off and a negative value both pass 0: a stored -5 becomes 0, while
    // 256 stays 256.
    const std::uint64_t snaplen =
        preferences_.boolForKey(PreferenceKey::MultiSourceLimitPacketSize)
            ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, preferences_.integerForKey(PreferenceKey::MultiSourceMaxPacketSize)))
            : 0;
    std::vector<std::shared_ptr<PallexCaptureSource>> sources;
    for (const QVariant& value : entries) {
        const QVariantMap entry = value.toMap();
        const QVariantMap sensor = entry.value(QStringLiteral("sensor")).toMap();
        auto client = korvidClientForSensor(sensor);
        // Each entry gets a client of its own, whose ownership moves into the source. The order of
        // the entries is kept.
        sources.push_back(PallexCaptureSource::create(
            std::move(client), entry.value(QStringLiteral("interface")).toString(),
            entry.value(QStringLiteral("channelNumber")).toString(),
            entry.value(QStringLiteral("channelFrequency")).toString(),
            entry.value(QStringLiteral("channelWidth")).toString(), snaplen));
    }
    const std::shared_ptr<PallexMultiSourceCaptureEngine> engine =
        PallexMultiSourceCaptureEngine::create(std::move(sources), *script, preferences_);
    engine->setDelegate(this);
    std::shared_ptr<PallexMultiSourceCaptureEngine> previous;
    {
        const std::lock_guard lock(sensorMutex_);
        // The old engine is swapped out under the lock and released only when this function
        // returns, so its destruction neither runs under the lock nor precedes the new capture
        // source being set.
        previous = std::exchange(multiSourceCaptureEngine_, engine);
        sensorDelivering_ = false;
    }
    // Until this line the old engine can still call in, but its calls already fail the comparison
    // with the installed engine.
    if (previous) previous->setDelegate(nullptr);
    setCaptureSource(engine.get());
    showSensorProgressAfterDelay(generation);
    engine->startCapture();
}

// Opens the file once for all sensors. The checks match those of sensorStreamDidOpen, and the flag
// is set under the lock before any frame can pass didCapturePacket.
void AppDelegate::didStart(PallexMultiSourceCaptureEngine& engine) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&engine != multiSourceCaptureEngine_.get() || sensorDelivering_ || userCanceled()) return;
        sensorDelivering_ = true;
    }
    // The merged file has one fixed link type, where a single sensor reports its own.
    createCaptureWithDataLinkType(127);
}

void AppDelegate::didCapturePacket(PallexMultiSourceCaptureEngine& engine, PallexPacket::Ptr packet) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&engine != multiSourceCaptureEngine_.get() || !sensorDelivering_) return;
    }
    enqueuePacket(std::move(packet));
}

// Waiting is a call of its own here, so the engine chooses when to wait, and didCapturePackets
// queues without waiting.
void AppDelegate::waitForRoom(PallexMultiSourceCaptureEngine&) {
    waitForRoomInSession();
}

void AppDelegate::didCapturePackets(PallexMultiSourceCaptureEngine& engine, std::vector<PallexPacket::Ptr>& packets) {
    {
        const std::lock_guard lock(sensorMutex_);
        if (&engine != multiSourceCaptureEngine_.get() || !sensorDelivering_) return;
    }
    enqueuePackets(packets);
}

// Ends the capture once the engine has stopped. The counts are logged before the cancel check, so
// a cancelled capture leaves them in the log as well.
void AppDelegate::didStop(PallexMultiSourceCaptureEngine& engine) {
    bool delivered = false;
    {
        const std::lock_guard lock(sensorMutex_);
        if (&engine != multiSourceCaptureEngine_.get()) return;
        delivered = std::exchange(sensorDelivering_, false);
    }
    if (CaptureSession* session = activeSession(); session != nullptr && engine.framesReleasedEarly() > 0) {
        logFormat("Multi-sensor capture: %zu frames were written before the merge delay was over (too much held)",
                  engine.framesReleasedEarly());
    }
    // Logged without asking for a session, because a capture that stopped before every sensor was
    // streaming may have none.
    if (const std::uint64_t early = engine.framesBeforeStart(); early > 0) {
        logFormat("Multi-sensor capture: %llu frames arrived before every sensor was streaming and were not recorded",
                  static_cast<unsigned long long>(early));
    }
    // Stopped before every sensor streamed and not cancelled: ends as an empty capture. A cancel ended it itself.
    if (!delivered && userCanceled()) return;
    // Always goes to the end queue, whichever thread the engine calls on, because finalizing
    // blocks.
    endSensorCapture(SensorCaptureEnd::Finalize);
}

void AppDelegate::sourceDidTerminate(PallexMultiSourceCaptureEngine& engine, PallexCaptureSource& source, int code) {
    std::shared_ptr<PallexMultiSourceCaptureEngine> failed;
    {
        const std::lock_guard lock(sensorMutex_);
        if (&engine != multiSourceCaptureEngine_.get()) return;
        failed = multiSourceCaptureEngine_;
    }
    // This source has had its say; the others keep their delegate until the capture as a whole is
    // ended.
    source.setDelegate(nullptr);
    // These two failures belong to the account, so the stored login is dropped here, before the
    // alert can offer Retry.
    if (code == static_cast<int>(CaptureSourceError::PasswordExpired) ||
        code == static_cast<int>(CaptureSourceError::NotPermitted)) {
        KorvidCredentials::forgetCredentials(source.client());
    }
    // The name is copied now because source is only a reference and may be gone when the main
    // thread gets here. The engine is kept alive by its counted reference.
    dispatchMain([self = QPointer<AppDelegate>(this), failed, name = source.client().name(), code] {
        if (self) self->showMultiSourceAlert(failed, name, code);
    });
}

// Each failing sensor posts its own alert. When two fail together, the answer to the second does
// nothing once the first has ended the capture or a new one has begun.
void AppDelegate::showMultiSourceAlert(std::shared_ptr<PallexMultiSourceCaptureEngine> engine, const QString& name,
                                       int code) {
    if (engine != multiSourceCaptureEngine()) return;
    display_.hideProgress();
    if (userCanceled() || !started_) return;
    const std::uint64_t generation = sensorCaptureGeneration_;
    if (code == static_cast<int>(CaptureSourceError::CancelledAtPrompt)) {
        endSensorCapture(SensorCaptureEnd::Abort);
        return;
    }
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QStringLiteral("Cannot capture on %1").arg(name);
    // The meaning of an index differs from case to case: 1 is Reopen for an unreachable sensor but
    // Abort for a refused login. Each case must therefore fill actions in the same order and
    // number as its buttons.
    enum class Action { Abort, Reopen, ManageSensors };
    std::vector<Action> actions;
    switch (static_cast<CaptureSourceError>(code)) {
    case CaptureSourceError::Unreachable:
        alert.messageText = QStringLiteral("Cannot connect to %1").arg(name);
        alert.informativeText = kReachableText;
        alert.buttons = {kOK, kRetry, kManageSensors};
        actions = {Action::Abort, Action::Reopen, Action::ManageSensors};
        break;
    case CaptureSourceError::LoginRefused:
        alert.messageText = QStringLiteral("Cannot connect to %1").arg(name);
        alert.informativeText = QStringLiteral("Please enter a valid username and password to connect to %1.").arg(name);
        alert.buttons = {kRetry, kCancel};
        actions = {Action::Reopen, Action::Abort};
        break;
    case CaptureSourceError::PasswordExpired:
    case CaptureSourceError::NotPermitted:
    case CaptureSourceError::InterfaceInUse:
    case CaptureSourceError::NoInterface:
        // The last branch stands for every remaining label of this group. A further label added
        // above needs its own test here, or it will show the text about a missing interface.
        alert.informativeText = code == static_cast<int>(CaptureSourceError::PasswordExpired) ? kExpiredText
                                : code == static_cast<int>(CaptureSourceError::NotPermitted)  ? kPermissionsText
                                : code == static_cast<int>(CaptureSourceError::InterfaceInUse) ? kInUseText
                                                                                               : kNoInterfaceText;
        alert.buttons = {kRetry, kCancel};
        actions = {Action::Reopen, Action::Abort};
        break;
    case CaptureSourceError::CaptureFailed:
        alert.informativeText = kCheckSensorText;
        // Changing options and Retry are the same action here, because Reopen passes through the
        // panel where the options are edited.
        alert.buttons = {kChangeOptions, kCancel};
        actions = {Action::Reopen, Action::Abort};
        break;
    default:
        alert.informativeText = kUnknownText;
        alert.buttons = {kOK};
        actions = {Action::Abort};
        break;
    }
    // Tested after the switch so that both kinds of alert share its texts. The buttons are then
    // replaced and the actions stay unused, as nothing is left to choose.
    if (sensorCaptureIsDelivering()) {
        // A sensor lost after every sensor was streaming: what the merge recorded so far is kept. The capture
        // ends as if stopped (the other sensors too, and the file is delivered), and the alert only says why.
        endCapture();
        alert.buttons = {kOK};
        presenter_.activate();
        presenter_.post(alert, [](const AlertAnswer&) {});
        return;
    }
    presenter_.activate();
    presenter_.post(alert, [self = QPointer<AppDelegate>(this), generation, actions](const AlertAnswer& answer) {
        if (!self || !self->isCurrentSensorCapture(generation)) return;
        // The clamp keeps odd answers in range: with two actions, -1 picks the first and 5 picks
        // the second. It relies on each case having set at least one action.
        const Action action = actions.at(static_cast<std::size_t>(std::clamp<int>(answer.button, 0, static_cast<int>(actions.size()) - 1)));
        // The failed capture ends first either way: its other sensors are stopped (a sensor still capturing
        // would answer the reopened capture with "in use").
        self->endSensorCapture(SensorCaptureEnd::Abort);
        if (action == Action::ManageSensors) self->presenter_.showSettings(kSensorsSettingsPane);
        if (action == Action::Reopen) {
            // Waits for the abort above to finish, then checks again that no other capture has
            // begun before opening the panel.
            self->afterSensorCaptureEnd([self] {
                if (self && !self->started_ && self->prepareCapture()) self->startMultiSourceCapture();
            });
        }
    });
}

// --- Ends ---

void AppDelegate::endSensorCapture(SensorCaptureEnd end) {
    // The queue is made on first use and is serial, so ends run one by one in the order requested.
    // The operations hold a plain this, so the controller must outlive them;
    // waitForSensorCaptureEnd is the means to ensure it.
    if (!sensorCaptureEndQueue_) sensorCaptureEndQueue_ = std::make_unique<SerialQueue>("pallex-sensor-end");
    if (end == SensorCaptureEnd::Abort) {
        // Stops the running source through endCapture; the abort then finalizes nothing but the empty session.
        sensorCaptureEndQueue_->addOperation([this] { abortCapture(); });
    } else {
        sensorCaptureEndQueue_->addOperation([this] { finalizeCapture(); });
    }
}

// Puts the work behind the ends queued so far and then passes it to the main thread. After an
// abort the order is abortCapture, then the work; an end queued later does not hold it back. With
// nothing queued it goes to the main thread right away.
void AppDelegate::afterSensorCaptureEnd(std::function<void()> work) {
    if (!sensorCaptureEndQueue_) sensorCaptureEndQueue_ = std::make_unique<SerialQueue>("pallex-sensor-end");
    sensorCaptureEndQueue_->addOperation([work = std::move(work)]() mutable { dispatchMain(std::move(work)); });
}

// Blocks the caller until the queue is empty, so it must not be called from an operation on that
// queue. Work that afterSensorCaptureEnd has already passed to the main thread is not waited for.
void AppDelegate::waitForSensorCaptureEnd() {
    if (sensorCaptureEndQueue_) sensorCaptureEndQueue_->waitUntilAllOperationsAreFinished();
}

}  // namespace pallex
