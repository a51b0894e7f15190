// The capture controller's built-in Wi-Fi capture: the commands and their checks (main thread). The capture
// itself is a WiFiCaptureSource, which runs the privileged helper.
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <utility>

#include "app/AppDelegate.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/HoppingChannels.h"
#include "wifi/WiFiAdapterChoice.h"
#include "wifi/WiFiClient.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

bool AppDelegate::canUseChannelHoppingOn(const QString& processorBrand, const QString& wifiChipset) {
    if (processorBrand.contains(QLatin1String("Apple M1"))) return false;
    return wifiChipset.compare(QLatin1String("proxima"), Qt::CaseInsensitive) != 0 &&
           wifiChipset.compare(QLatin1String("7932"), Qt::CaseInsensitive) != 0;
}

std::vector<WiFiChannel> AppDelegate::hoppingChannelsForBand(WiFiBand band) const {
    if (airport_ == nullptr) return {};
    return pallex::hoppingChannelsForBand(airport_->supportedWLANChannels(), band, preferences_);
}

std::vector<WiFiChannel> AppDelegate::hoppingChannelsForMode(int mode) const {
    if (airport_ == nullptr) return {};
    return pallex::hoppingChannelsForMode(airport_->supportedWLANChannels(), mode, customChannels_,
                                          preferences_);
}

// --- Adapter choice (main thread) ---

void AppDelegate::setWiFiClient(WiFiClient* client) {
    wifiClient_ = client;
    chooseWiFiAdapter();
}

WiFiInterface* AppDelegate::chooseWiFiAdapter() {
    if (wifiClient_ == nullptr) return airport_;
    airport_ = pallex::chooseWiFiAdapter(wifiClient_->interfaces(),
                                         preferences_.stringForKey(PreferenceKey::WiFiInterfaceName));
    return airport_;
}

QStringList AppDelegate::wifiAdapterNames() const {
    QStringList names;
    if (wifiClient_ == nullptr) return names;
    for (WiFiInterface* interface : wifiClient_->interfaces()) names << interface->interfaceName();
    return names;
}

void AppDelegate::onSelectWiFiAdapter(const QString& name) {
    preferences_.setString(PreferenceKey::WiFiInterfaceName, name);
    chooseWiFiAdapter();
    display_.updateStatusItem();
}

void AppDelegate::wifiAdaptersDidChange() {
    const QString chosen = preferences_.stringForKey(PreferenceKey::WiFiInterfaceName);
    if (!chosen.isEmpty() && !wifiAdapterNames().contains(chosen)) {
        preferences_.setString(PreferenceKey::WiFiInterfaceName, QString());
        postCaptureNotification(
            QString(), QString(),
            QStringLiteral("%1 was removed. Pallex chooses the Wi-Fi adapter automatically "
                           "again.")
                .arg(chosen),
            {}, QStringLiteral("Wi-Fi adapter removed"));
    }
    chooseWiFiAdapter();
    display_.updateStatusItem();
}

// --- Commands (main thread) ---
// The caller has called checkModifiers with the modifier state of the command (keyboard or flags).

void AppDelegate::onCapture() {
    if (started_ || chooseWiFiAdapter() == nullptr || !passWiFiChecks(std::nullopt)) return;
    startWiFiCapture(currentChannel_);
}

void AppDelegate::onCaptureOther(const WiFiChannel& channel) {
    if (started_ || chooseWiFiAdapter() == nullptr || !passWiFiChecks(std::nullopt)) return;
    startWiFiCapture(channel);
}

void AppDelegate::onCaptureAllWithMode(int mode) {
    if (started_ || chooseWiFiAdapter() == nullptr || !passWiFiChecks(mode)) return;
    startWiFiCapture(std::nullopt);
}

void AppDelegate::onCaptureCustom() {
    if (started_ || chooseWiFiAdapter() == nullptr) return;
    presenter_.activate();
    if (customChannelsChooser_) {
        std::optional<std::vector<std::int64_t>> chosen = customChannelsChooser_();
        if (!chosen) return;
        customChannels_ = std::move(*chosen);
    }
    if (!passWiFiChecks(HoppingMode::Custom)) return;
    startWiFiCapture(std::nullopt);
}

bool AppDelegate::passWiFiChecks(std::optional<int> hoppingMode) {
    if (!prepareCapture() || !checkIfAssociated()) return false;
    if (!checkFirstTimeCapture() || (hoppingMode && !checkChannels(hoppingChannelsForMode(*hoppingMode)))) {
        // The capture does not start: the network the question left is joined again.
        reconnectWiFi();
        return false;
    }
    return true;
}

bool AppDelegate::checkIfAssociated() {
    currentChannel_ = airport_ != nullptr ? airport_->wlanChannel() : std::nullopt;
    if (airport_ == nullptr || !airport_->isAssociated()) return true;
    if (!preferences_.boolForKey(PreferenceKey::ShowDisconnectAlert)) {
        disassociateForCapture();
        return true;
    }
    presenter_.activate();
    Alert alert;
    // A question with a consequence, not a failure: the warning icon.
    alert.style = Alert::Style::Warning;
    alert.buttons = {QStringLiteral("Disconnect"), QStringLiteral("Cancel")};
    alert.messageText = QStringLiteral("This operation cannot be done while connected to a network.");
    const QString network = airport_->networkName().value_or(QStringLiteral("Wi-Fi"));
    // Without a network service that can rejoin the network for us (iwd, a plain wpa_supplicant), promising
    // it would leave the user offline without a word.
    alert.informativeText =
        (airport_->canReconnect()
             ? QStringLiteral(
                   "Do you want to disconnect from %1? Pallex will attempt to reconnect after the capture "
                   "is done.")
             : QStringLiteral(
                   "Do you want to disconnect from %1? Pallex cannot reconnect you: join the network "
                   "again from your network settings when the capture is done."))
            .arg(network);
    alert.suppressionTitle = QStringLiteral("Do not show this message again");
    alert.suppressionState = false;
    const AlertAnswer answer = presenter_.runModal(alert);
    preferences_.setBool(PreferenceKey::ShowDisconnectAlert, !answer.suppressed);
    if (answer.button != 0) return false;
    disassociateForCapture();
    return true;
}

void AppDelegate::disassociateForCapture() {
    WiFiDisconnection left = airport_->disassociate();
    std::lock_guard lock(wifiDisconnectionMutex_);
    // The interface is kept with what it left: the adapter choice may change before the capture ends.
    wifiDisconnection_ = std::pair{airport_, std::move(left)};
}

bool AppDelegate::reconnectWiFi() {
    std::optional<std::pair<WiFiInterface*, WiFiDisconnection>> left;
    {
        std::lock_guard lock(wifiDisconnectionMutex_);
        left = std::exchange(wifiDisconnection_, std::nullopt);
    }
    if (!left) return false;
    if (const Result<void> rejoined = left->first->reconnect(left->second); !rejoined) {
        logLine("Wi-Fi was not reconnected after the capture: " + rejoined.error().message);
    }
    return true;
}

bool AppDelegate::checkFirstTimeCapture() {
    if (captureWillLaunchInExternalApplication() ||
        !preferences_.boolForKey(PreferenceKey::FirstTimeCapture)) {
        return true;
    }
    preferences_.setBool(PreferenceKey::FirstTimeCapture, false);
    if (QFileInfo(preferences_.stringForKey(PreferenceKey::CaptureFilesLocation)).fileName() !=
        QLatin1String("Desktop")) {
        return true;
    }
    presenter_.activate();
    Alert alert;
    alert.style = Alert::Style::Informational;
    alert.buttons = {QStringLiteral("Continue"), QStringLiteral("Cancel")};
    alert.messageText = QStringLiteral("Capture files are automatically saved to your desktop.");
    alert.informativeText =
        QStringLiteral("You can set a different default location by choosing Settings from the app's menu.");
    return presenter_.runModal(alert).button == 0;
}

bool AppDelegate::checkChannels(const std::vector<WiFiChannel>& channels) {
    if (!channels.empty()) {
        hoppingChannels_ = channels;
        return true;
    }
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = QStringLiteral("Nothing to capture.");
    alert.informativeText =
        QStringLiteral("Please select at least one UNII band to capture by going to Settings > Advanced.");
    presenter_.runModal(alert);
    return false;
}

void AppDelegate::showCriticalAlertWithInfo(const QString& messageText, const QString& informativeText) {
    QPointer<AppDelegate> self(this);
    dispatchMain([self, messageText, informativeText] {
        if (!self) return;
        self->presenter_.activate();
        Alert alert;
        alert.style = Alert::Style::Critical;
        alert.messageText = messageText;
        alert.informativeText = informativeText;
        self->presenter_.post(alert);
    });
}

void AppDelegate::startWiFiCapture(std::optional<WiFiChannel> channel) {
    waitForWiFiCaptureThread();  // the previous capture's helper has ended by now
    WiFiCaptureSource::Options options;
    options.helperPath =
        captureHelperPath_.isEmpty() ? WiFiCaptureSource::defaultHelperPath() : captureHelperPath_;
    options.interfaceName = airport_->interfaceName();
    options.simulate = airport_->isSimulated();
    options.channel = channel;
    options.hopChannels = std::exchange(hoppingChannels_, {});
    options.dwellMilliseconds = static_cast<int>(
        std::clamp<std::int64_t>(preferences_.integerForKey(PreferenceKey::DwellTime), 100, 60000));
    options.snapLength = preferences_.boolForKey(PreferenceKey::EnableAdaptivePacketSlicing) ? 2400 : 65535;
    options.extraHelperArguments = extraCaptureHelperArguments_;
    resetCaptureFlags();
    // The source is in place before the helper starts, so a stop at any moment reaches it. Once the helper
    // has ended, the network the checks left is rejoined (the session's end did it already; this covers every
    // other end, a helper that never captured among them).
    wifiCaptureSource_ =
        std::make_unique<WiFiCaptureSource>(*this, std::move(options), [this] { reconnectWiFi(); });
    setCaptureSource(wifiCaptureSource_.get());
    if (std::optional<Error> error = wifiCaptureSource_->start()) {
        logLine(error->message);
        abortCapture();
        reconnectWiFi();
        showCriticalAlertWithInfo(QStringLiteral("Cannot perform capture!"),
                                  QString::fromStdString(error->message));
        return;
    }
    // Shown while the helper still prepares the radio too ("Starting capture..."): a helper that takes more
    // than a quarter second to report would otherwise leave the capture without a panel. A live capture
    // shows its frames in the analyser instead.
    dispatchMainAfter(0.25, [self = QPointer<AppDelegate>(this)] {
        if (self && self->started_ && !self->captureWillLaunchInExternalApplication())
            self->display_.showProgress();
    });
}

void AppDelegate::waitForWiFiCaptureThread() {
    if (wifiCaptureSource_) wifiCaptureSource_->join();
}

WiFiCaptureSource::Statistics AppDelegate::lastCaptureStatistics() const {
    return wifiCaptureSource_ ? wifiCaptureSource_->statistics() : WiFiCaptureSource::Statistics{};
}

}  // namespace pallex
