// The capture controller's built-in Wi-Fi capture: the commands and their checks (main thread), the capture
// itself on its own thread ("pallex-wifi"), blocked in libpcap for the whole capture, and the channel hopper on
// another ("pallex-hopper").
#include <pcap/pcap.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/AppDelegate.h"
#include "capture/LinkType.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NamedThread.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "wifi/HoppingChannels.h"
#include "wifi/WiFiInterface.h"

namespace pallex {

// What endCapture stops: the libpcap loop of the capture thread.
class AppDelegate::WiFiCaptureSource final : public CaptureSource {
public:
    explicit WiFiCaptureSource(AppDelegate& controller) : controller_(controller) {}
    void stopCapture() override { controller_.breakLiveCapture(); }

private:
    AppDelegate& controller_;
};

namespace {

constexpr int kRadiotapLinkType = 127;
constexpr int kCaptureBufferBytes = 32 * 1024 * 1024;

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The pcap handler: frames become packets on the packet queue; nothing else happens on this thread.
void handleFrame(std::uint8_t* user, const pcap_pkthdr* header, const std::uint8_t* bytes) {
    auto* context = reinterpret_cast<std::pair<AppDelegate*, const char*>*>(user);
    context->first->enqueuePacket(PallexPacket::initWithPcapHeader(*header, bytes, context->second, kRadiotapLinkType));
}

void discardFrame(std::uint8_t*, const pcap_pkthdr*, const std::uint8_t*) {}

QString pcapText(pcap_t* handle) { return QString::fromLocal8Bit(pcap_geterr(handle)); }

}  // namespace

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
    return pallex::hoppingChannelsForMode(airport_->supportedWLANChannels(), mode, customChannels_, preferences_);
}

// --- Commands (main thread) ---
// The caller has called checkModifiers with the modifier state of the command (keyboard or flags).

void AppDelegate::onCapture() {
    if (airport_ == nullptr || started_) return;
    if (!prepareCapture() || !checkIfAssociated()) return;
    if (!checkFirstTimeCapture()) {
        reconnectWiFi();
        return;
    }
    startWiFiCaptureThread(currentChannel_);
}

void AppDelegate::onCaptureOther(const WiFiChannel& channel) {
    if (airport_ == nullptr || started_) return;
    if (!prepareCapture() || !checkIfAssociated()) return;
    if (!checkFirstTimeCapture()) {
        reconnectWiFi();
        return;
    }
    startWiFiCaptureThread(channel);
}

void AppDelegate::onCaptureAllWithMode(int mode) {
    if (airport_ == nullptr || started_) return;
    if (!prepareCapture() || !checkIfAssociated()) return;
    if (!checkFirstTimeCapture() || !checkChannels(hoppingChannelsForMode(mode))) {
        reconnectWiFi();
        return;
    }
    startWiFiCaptureThread(std::nullopt);
}

void AppDelegate::onCaptureCustom() {
    if (airport_ == nullptr || started_) return;
    presenter_.activate();
    if (customChannelsChooser_) {
        std::optional<std::vector<std::int64_t>> chosen = customChannelsChooser_();
        if (!chosen) return;
        customChannels_ = std::move(*chosen);
    }
    if (!prepareCapture() || !checkIfAssociated()) return;
    if (!checkFirstTimeCapture() || !checkChannels(hoppingChannelsForMode(HoppingMode::Custom))) {
        reconnectWiFi();
        return;
    }
    startWiFiCaptureThread(std::nullopt);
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
    alert.style = Alert::Style::Critical;
    alert.buttons = {QStringLiteral("Disconnect"), QStringLiteral("Cancel")};
    alert.messageText = QStringLiteral("This operation cannot be done while connected to a network.");
    const QString network = airport_->networkName().value_or(QStringLiteral("Wi-Fi"));
    // Without a network service that can rejoin the network for us (iwd, a plain wpa_supplicant), promising
    // it would leave the user offline without a word.
    alert.informativeText =
        (airport_->canReconnect()
             ? QStringLiteral("Do you want to disconnect from %1? Pallex will attempt to reconnect after the capture "
                              "is done.")
             : QStringLiteral("Do you want to disconnect from %1? Pallex cannot reconnect you: join the network "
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
    wifiDisconnection_ = std::move(left);
}

bool AppDelegate::reconnectWiFi() {
    std::optional<WiFiDisconnection> left;
    {
        std::lock_guard lock(wifiDisconnectionMutex_);
        left = std::exchange(wifiDisconnection_, std::nullopt);
    }
    if (!left || airport_ == nullptr) return false;
    if (const Result<void> rejoined = airport_->reconnect(*left); !rejoined) {
        logLine("Wi-Fi was not reconnected after the capture: " + rejoined.error().message);
    }
    return true;
}

bool AppDelegate::checkFirstTimeCapture() {
    if (captureWillLaunchInExternalApplication() || !preferences_.boolForKey(PreferenceKey::FirstTimeCapture)) {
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
        hoppingListSet_ = true;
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

void AppDelegate::startWiFiCaptureThread(std::optional<WiFiChannel> channel) {
    waitForWiFiCaptureThread();  // the previous capture's thread has finished its work by now
    // A one-channel list would never be hopped: tune to that channel once and capture on it.
    if (hoppingListSet_ && hoppingChannels_.size() == 1) {
        channel = hoppingChannels_.front();
        hoppingChannels_.clear();
        hoppingListSet_ = false;
    }
    resetCaptureFlags();
    // The source is in place before the thread starts, so a stop at any moment reaches the capture: before the
    // handle exists it is remembered, afterwards it breaks the loop.
    liveCaptureStopRequested_ = false;
    {
        std::lock_guard lock(liveCaptureMutex_);
        lastCaptureStatistics_ = {};
        captureStartStatistics_ = {};
    }
    wifiCaptureSource_ = std::make_unique<WiFiCaptureSource>(*this);
    setCaptureSource(wifiCaptureSource_.get());
    wifiCaptureThread_ = std::make_unique<NamedThread>(
        "pallex-wifi", [this, channel](std::stop_token) {
            startCapture(channel);
            reconnectWiFi();  // already done when the capture's session ended; this covers any other end
        });
}

void AppDelegate::waitForWiFiCaptureThread() {
    if (wifiCaptureThread_) wifiCaptureThread_->join();
    wifiCaptureThread_.reset();
}

// --- The capture (capture thread) ---

void AppDelegate::startCapture(std::optional<WiFiChannel> channel) {
    if (!started_) resetCaptureFlags();  // the command did it already, before this thread started
    const QByteArray interfaceName = airport_ != nullptr ? airport_->interfaceName().toLocal8Bit() : QByteArray();
    char errorBuffer[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_create(interfaceName.constData(), errorBuffer);
    if (handle == nullptr) {
        logFormat("pcap_create() failed: %s", errorBuffer);
        abortCapture();
        return;
    }
    {
        std::lock_guard lock(liveCaptureMutex_);
        liveCaptureHandle_ = handle;
    }

    // An interface that already delivers radiotap frames (a monitor interface) is in monitor mode as it is;
    // asking libpcap for rfmon again would make activation fail.
    if (!airport_->isMonitorInterface()) {
        if (const int status = pcap_set_rfmon(handle, 1); status != 0) {
            logFormat("pcap_set_rfmon() failed: %s", qPrintable(pcapText(handle)));
            closeLiveCaptureHandle();
            abortCapture();
            return;
        }
    }
    pcap_set_snaplen(handle, preferences_.boolForKey(PreferenceKey::EnableAdaptivePacketSlicing) ? 2400 : 65535);
    pcap_set_timeout(handle, 100);
    pcap_set_immediate_mode(handle, 1);
    // In immediate mode the kernel ring has one slot per frame, each as large as the snapshot length: the
    // default 2 MB holds only about 30 frames of 64 KiB, and a burst overflows it.
    pcap_set_buffer_size(handle, kCaptureBufferBytes);
    if (const int status = pcap_activate(handle); status < 0) {
        const QString reason = pcapText(handle).isEmpty() ? QString::fromLatin1(pcap_statustostr(status))
                                                          : pcapText(handle);
        logFormat("pcap_activate() failed: %s", qPrintable(reason));
        abortCapture();
        if (status == PCAP_ERROR_PERM_DENIED) {
            showCriticalAlertWithInfo(
                QStringLiteral("You don't have permission to capture on this device."),
                QStringLiteral("Pallex needs the CAP_NET_RAW and CAP_NET_ADMIN capabilities to capture. Give them to "
                               "it with \"sudo setcap cap_net_raw,cap_net_admin=eip %1\", then quit Pallex and open "
                               "it again.")
                    .arg(QCoreApplication::applicationFilePath()));
        } else {
            // Not a permission problem (the adapter cannot do monitor mode, the interface is gone): say what
            // libpcap said instead of sending the user to fix permissions.
            showCriticalAlertWithInfo(QStringLiteral("Cannot perform capture!"), reason);
        }
        closeLiveCaptureHandle();
        return;
    }
    if (pcap_set_datalink(handle, kRadiotapLinkType) != 0) {
        logFormat("pcap_set_datalink() failed: %s", qPrintable(pcapText(handle)));
        closeLiveCaptureHandle();
        abortCapture();
        return;
    }
    if (channel) {
        if (Result<void> tuned = setCaptureChannel(*channel); !tuned) {
            const QString reason = tuned.error().message.empty()
                                       ? QString()
                                       : QStringLiteral(" :%1").arg(QString::fromStdString(tuned.error().message));
            abortCapture();
            showCriticalAlertWithInfo(QStringLiteral("Cannot perform capture!"),
                                      QStringLiteral("Failed to set Wi-Fi to channel %1%2")
                                          .arg(channel->channelDescription(), reason));
            closeLiveCaptureHandle();
            return;
        }
    }

    if (userCanceled()) {
        // Cancelled before delivering anything: the cancel has already ended the capture.
        closeLiveCaptureHandle();
        return;
    }
    createCaptureWithDataLinkType(kRadiotapLinkType);
    dispatchMainAfter(0.25, [self = QPointer<AppDelegate>(this)] {
        if (self && self->running_) self->display_.showProgress();
    });
    // Frames buffered before this point belong to no capture, nor do those the buffer could not take while
    // the channel was being set: the counters start here.
    pcap_dispatch(handle, -1, discardFrame, nullptr);
    {
        std::lock_guard lock(liveCaptureMutex_);
        if (pcap_stat stats{}; pcap_stats(handle, &stats) == 0) {
            captureStartStatistics_ = {stats.ps_recv, stats.ps_drop, stats.ps_ifdrop};
        }
    }
    if (!liveCaptureStopRequested_) {
        std::pair<AppDelegate*, const char*> context{this, interfaceName.constData()};
        if (pcap_loop(handle, -1, handleFrame, reinterpret_cast<std::uint8_t*>(&context)) == PCAP_ERROR) {
            logFormat("pcap_loop() failed: %s", qPrintable(pcapText(handle)));
            endCapture();
        }
    }
    closeLiveCaptureHandle();
    finalizeCapture();
    hopper_.reset();  // running is NO now: the hopper leaves at its next channel
}

void AppDelegate::breakLiveCapture() {
    std::lock_guard lock(liveCaptureMutex_);
    liveCaptureStopRequested_ = true;
    if (liveCaptureHandle_ != nullptr) pcap_breakloop(liveCaptureHandle_);
}

void AppDelegate::closeLiveCaptureHandle() {
    std::lock_guard lock(liveCaptureMutex_);
    if (liveCaptureHandle_ == nullptr) return;
    if (pcap_stat stats{}; pcap_stats(liveCaptureHandle_, &stats) == 0) {
        // libpcap's counters run from activation; what came before the capture began is taken off.
        const CaptureStatistics& start = captureStartStatistics_;
        auto since = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
        lastCaptureStatistics_ = {since(stats.ps_recv, start.received), since(stats.ps_drop, start.dropped),
                                  since(stats.ps_ifdrop, start.droppedByInterface)};
        if (lastCaptureStatistics_.dropped > 0 || lastCaptureStatistics_.droppedByInterface > 0) {
            logFormat("The capture missed frames: %llu dropped by the kernel, %llu by the interface",
                      static_cast<unsigned long long>(lastCaptureStatistics_.dropped),
                      static_cast<unsigned long long>(lastCaptureStatistics_.droppedByInterface));
        }
    }
    captureStartStatistics_ = {};
    pcap_close(liveCaptureHandle_);
    liveCaptureHandle_ = nullptr;
}

Result<void> AppDelegate::setCaptureChannel(const WiFiChannel& channel) {
    Result<void> last;
    for (int attempt = 0; attempt < 5; ++attempt) {
        last = airport_->setWLANChannel(channel);
        if (last) {
            sleepSeconds(tuneVerifySeconds_);
            const std::optional<WiFiChannel> now = airport_->wlanChannel();
            if (now && now->isEqualToChannel(channel)) return {};
        }
        sleepSeconds(tuneRetrySeconds_);
    }
    return last;
}

// Source thread, from captureDidStart.
void AppDelegate::startHopperIfNeeded() {
    if (!hoppingListSet_ || hoppingChannels_.empty()) return;
    hopper_ = std::make_unique<NamedThread>("pallex-hopper", [this, channels = hoppingChannels_](std::stop_token stop) {
        doHoppingWithChannels(channels, stop);
    });
}

void AppDelegate::doHoppingWithChannels(const std::vector<WiFiChannel>& channels, std::stop_token stop) {
    // At least 0.1 s; a value from the preferences file beyond an hour is no dwell anyone meant (and would
    // overflow the clock's arithmetic).
    const double dwell =
        std::clamp(static_cast<double>(preferences_.integerForKey(PreferenceKey::DwellTime)) / 1000.0, 0.1, 3600.0);
    hopperStarted_ = false;
    if (channels.size() < 2) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    while (running_ && !stop.stop_requested()) {
        for (const WiFiChannel& channel : channels) {
            if (!running_ || stop.stop_requested()) break;
            Result<void> switched = airport_->setWLANChannel(channel);
            for (int attempt = 1; attempt < 3 && !switched; ++attempt) switched = airport_->setWLANChannel(channel);
            if (!hopperStarted_) {
                // Only once the radio has left its former channel may frames reach the file.
                hoppingSinceMicros_ = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
                hopperStarted_ = true;
            }
            if (!switched) {
                logFormat("setWLANChannel failed: %s", switched.error().message.c_str());
            } else {
                dispatchMain([self = QPointer<AppDelegate>(this)] {
                    if (self) self->display_.updateStatusItem();
                });
                // The figures belong to the packet-queue worker: ask it for them.
                if (CaptureSession* session = activeSession()) {
                    session->packetQueue().addOperation([session] { session->requestProgressUpdate(true); });
                }
            }
            // The dwell; a stop ends it at once so the capture's end never waits for a full dwell.
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::duration<double>(dwell), [] { return false; });
        }
    }
    dispatchMain([self = QPointer<AppDelegate>(this)] {
        if (self) self->display_.updateStatusItem();
    });
}

}  // namespace pallex
