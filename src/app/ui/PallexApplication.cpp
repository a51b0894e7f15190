// The tray application from launch to quit. Main thread only.
#include "app/ui/PallexApplication.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "PallexVersion.h"
#include "app/AppDelegate.h"
#include "app/CaptureDeviceDescription.h"
#include "app/LoginItems.h"
#include "app/TrayHostWatch.h"
#include "app/UpdateNotificationRouter.h"
#include "app/Updater.h"
#include "app/ui/AboutPanel.h"
#include "app/ui/PallexMainWindow.h"
#include "app/ui/StatusMenu.h"
#include "app/ui/TrayDisplay.h"
#include "app/ui/UploadFileChooser.h"
#include "devices/PallexCaptureDeviceManager.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/UserNotifications.h"
#include "platform/Workspace.h"
#include "sensors/PallexSensors.h"
#include "sensors/korvid/ui/KorvidWidgetPrompter.h"
#include "sensors/ui/PallexMultiSensorCapturePanel.h"
#include "sensors/ui/SensorCaptureDialog.h"
#include "sensors/ui/SensorsSettingsViewController.h"
#include "settings/SecretStore.h"
#include "settings/ui/PallexCustomChannelsPanel.h"
#include "settings/ui/SettingsHelper.h"
#include "sharing/ui/PallexScriptPanel.h"
#include "ui/FileDialogLayout.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex {

// machine_ is built from services_.machineRoot, not from the parameter, whose contents have
// already been moved out. This works because services_ is declared before machine_ in the class,
// so keep that order.
PallexApplication::PallexApplication(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), machine_(services_.machineRoot) {
    // Q_ASSERT checks this only in builds that keep assertions; the rest of the class dereferences
    // both pointers without testing them again.
    Q_ASSERT(services_.preferences != nullptr && services_.presenter != nullptr);
}

// The members are reset by hand because their reverse declaration order would destroy
// notificationRouter_ and wifiClient_ before controller_, which has been given pointers to both. A
// new member that refers to another one needs its own place in this sequence.
PallexApplication::~PallexApplication() {
    // In dependency order: what uses the controller, the controller (which lets go of the notifications),
    // then what it used.
    delete scriptPanel_.data();
    // A QPointer owns nothing, so the panel and the chooser are deleted explicitly. If one has
    // already gone, its pointer is null and the delete does nothing.
    delete uploadChooser_.data();
    // The window was built on references to *statusMenu_ and *display_, so it goes before either
    // of them.
    mainWindow_.reset();
    trayHostWatch_.reset();
    statusMenu_.reset();
    updater_.reset();
    // Its scans and initialisations end before the controller it reports to goes.
    deviceManager_.reset();
    // The delegate is this object. It is detached here, while the client itself stays alive until
    // the controller has let go of it further down.
    if (wifiClient_) wifiClient_->setDelegate(nullptr);
    if (controller_) {
        // An empty set of services replaces the router, workspace and power pointers, so the
        // controller holds none of them while it is being destroyed.
        controller_->setServices({});
        controller_->setWiFiClient(nullptr);
        controller_->setWiFiInterface(nullptr);
    }
    controller_.reset();
    // The prompter asks through the presenter, which goes with the application.
    KorvidPrompter::setShared(nullptr);
    // Both holders of the router, the updater and the controller, are gone by now.
    notificationRouter_.reset();
    wifiClient_.reset();
    display_.reset();
}

// Null before the first panel and again after it closes, because the panel deletes itself on close
// and the QPointer notices.
PallexScriptPanel* PallexApplication::scriptPanel() const {
    return scriptPanel_.data();
}
// Null until runApp has created the status menu; callers have to test it.
QMenu* PallexApplication::statusMenu() const {
    return statusMenu_ ? statusMenu_->menu() : nullptr;
}
PallexMainWindow* PallexApplication::mainWindow() const {
    return mainWindow_.get();
}
QSystemTrayIcon* PallexApplication::statusItem() const {
    return display_ ? &display_->statusItem() : nullptr;
}

// First launch stage: builds the display, controller, preferences, Wi-Fi client and device
// manager, but no menu. Signals connected here may fire before runApp; updateUI and
// populateSubmenus then find no statusMenu_ and return, and runApp fills the menu itself
// afterwards.
void PallexApplication::applicationWillFinishLaunching() {
    Preferences& preferences = *services_.preferences;
    // Every window (settings, panels, alerts) carries Pallex's icon, and the desktop matches them to its entry.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(TrayDisplay::kApplicationIconName));
    QGuiApplication::setWindowIcon(TrayDisplay::applicationIcon());
    // 1–5: the shared controller with its packet queue and empty state.
    display_ = std::make_unique<TrayDisplay>(preferences);
    // The display and the controller need each other: the controller takes the display by
    // reference, so the display is built first and is told of the controller on the next line.
    controller_ = std::make_unique<AppDelegate>(preferences, *services_.presenter, *display_);
    display_->setController(controller_.get());
    // 6–9: the live analyser and the default viewer decide part of the registered preferences.
    registerPreferences();
    // 10: the login item follows the preference.
    if (services_.loginItems != nullptr) observeLaunchAtLogin(preferences, *services_.loginItems, this);
    // 11: Wi-Fi events, monitored for BSSID, power, interface mode and SSID changes in that order, then adapters
    // plugged in or removed.
    wifiClient_ = services_.makeWiFiClient ? services_.makeWiFiClient() : makeDefaultWiFiClient();
    if (wifiClient_) {
        // The delegate is set before monitoring starts, so an event raised during the start is not
        // lost.
        wifiClient_->setDelegate(this);
        for (const WiFiEventType type :
             {WiFiEventType::BSSID, WiFiEventType::Power, WiFiEventType::ModeChange, WiFiEventType::SSID,
              WiFiEventType::InterfacesChanged}) {
            // Each event type is started separately and a failure is only logged. If BSSID
            // monitoring fails, for example, power, mode, SSID and adapter changes are still asked
            // for.
            const Result<void> started = wifiClient_->startMonitoringEventWithType(type);
            if (!started) logFormat("Could not monitor Wi-Fi events: %s", started.error().message.c_str());
        }
    }
    // 12: sensor list changes rebuild the submenus.
    if (services_.sensors != nullptr) {
        PallexSensors* sensors = services_.sensors;
        // All four sensor signals lead to the same full rebuild, so what changed does not matter.
        // Passing this as the context ends the connections with the application, which matters
        // because the sensors object outlives it.
        connect(sensors, &PallexSensors::sensorAddedNotification, this,
                [this] { handleSensorNotification(); });
        connect(sensors, &PallexSensors::sensorRemovedNotification, this,
                [this] { handleSensorNotification(); });
        connect(sensors, &PallexSensors::sensorChangedNotification, this,
                [this] { handleSensorNotification(); });
        connect(sensors, &PallexSensors::sensorSortingChangedNotification, this,
                [this] { handleSensorNotification(); });
    }
    // 13: capture devices attached now and plugged in later; the device submenus follow the list.
    connect(controller_.get(), &AppDelegate::otherDevicesChanged, this, [this] { populateSubmenus(); });
    PallexCaptureDeviceManager::Options deviceOptions;
    deviceOptions.sysfsRoot = services_.machineRoot;
    deviceManager_ = std::make_unique<PallexCaptureDeviceManager>(deviceOptions);
    // The controller becomes the delegate, and its otherDevicesChanged signal is already
    // connected, before monitoring starts. A device reported during the start therefore reaches
    // the submenu code too.
    deviceManager_->setDelegate(controller_.get());
    deviceManager_->startMonitoring();
    // 14: look for sensors on the network.
    if (services_.sensors != nullptr) services_.sensors->searchForSensors();
    // 15.
    preferences.setObject(PreferenceKey::LastTimeLaunched, QDateTime::currentDateTime());
}

// Collects the facts that differ between machines and hands them to registerDefaults. Without a
// workspace the desktop folder falls back to "Desktop" under the home directory, and the Wireshark
// and viewer fields keep their initial values.
void PallexApplication::registerPreferences() {
    Preferences& preferences = *services_.preferences;
    MachineDefaults machine;
    Workspace* workspace = services_.workspace;
    machine.desktopFolder =
        workspace != nullptr ? workspace->desktopFolder() : QDir::home().filePath(QStringLiteral("Desktop"));
    if (workspace != nullptr) {
        machine.wiresharkInstalled =
            workspace->applicationWithIdentifier(QString::fromLatin1(kWiresharkBundleIdentifier)).has_value();
        // The desktop may have no default application for capture files; the viewer path then
        // keeps its initial value.
        if (const std::optional<DesktopApplication> viewer =
                workspace->defaultApplicationForMimeTypes(pcapMimeTypes())) {
            machine.defaultPcapViewerPath = viewer->desktopFilePath;
        }
    }
    preferences.registerDefaults(machine);
    // Exactly one after-saving choice is always in force.
    if (!preferences.boolForKey(PreferenceKey::OpenInApplication) &&
        !preferences.boolForKey(PreferenceKey::DoNothing) &&
        !preferences.boolForKey(PreferenceKey::RunCommand)) {
        // Reached only when all three choices are off. With RunCommand alone on, for example,
        // nothing is written.
        preferences.setBool(PreferenceKey::DoNothing, true);
    }
}

std::unique_ptr<WiFiClient> PallexApplication::makeDefaultWiFiClient() {
    // This reads a preference, so registerPreferences has to run before the client is made.
    if (services_.preferences->boolForKey(PreferenceKey::SimulatedWiFiRadio)) {
        Result<std::unique_ptr<SimulatedWiFiClient>> simulated = makeSimulatedWiFiClient({});
        if (simulated) return std::move(*simulated);
        logFormat("The simulated Wi-Fi radio could not start (%s); using the Wi-Fi hardware",
                  simulated.error().message.c_str());
    }
    // This is the free function; the member of the same name belongs to Services, and it was empty
    // or this method would not have been called. Both a switched-off simulation and one that
    // failed to start end here.
    return makeWiFiClient();
}

// Second launch stage. runApp comes first and builds the menu; then the controller gets its
// services, and last the updater is made, because it takes the router created here.
void PallexApplication::applicationDidFinishLaunching() {
    runApp();
    // The controller answers notifications; the router also hands a click on the update notice to the
    // updater.
    if (services_.notifications != nullptr) {
        // The router exists before the updater does, so its callback tests updater_ on each click
        // instead of capturing it.
        notificationRouter_ = std::make_unique<UpdateNotificationRouter>(*services_.notifications, [this] {
            if (updater_) updater_->checkForUpdates();
        });
        controller_->setServices({notificationRouter_.get(), services_.workspace, services_.power});
        notificationRouter_->registerCategory(
            {QString::fromLatin1(AppDelegate::kCaptureDoneCategory),
             {{QString::fromLatin1(kNotificationDismissActionIdentifier), QStringLiteral("Dismiss")}}});
    } else {
        controller_->setServices({nullptr, services_.workspace, services_.power});
    }
    Workspace* workspace = services_.workspace;
    // Without a notification service the router pointer is null, and the updater is built with
    // that null. The workspace pointer is captured by value, which is enough because services
    // outlive the application.
    updater_ = std::make_unique<Updater>(
        *services_.preferences, *services_.presenter, notificationRouter_.get(),
        [workspace](const QUrl& url) {
            if (workspace != nullptr) workspace->openUrl(url);
        },
        QString::fromLatin1(kVersion));
    updater_->start();
}

void PallexApplication::runApp() {
    // statusMenu_ doubles as the mark that this has run: createStatusItem sets it, so a second
    // call returns before anything is connected twice.
    if (statusMenu_) return;
    Preferences& preferences = *services_.preferences;
    // 1–2: the status item and its menu.
    createStatusItem();
    // 3–4: the Wi-Fi interface and whether hopping is offered on this machine.
    controller_->setWiFiClient(wifiClient_.get());
    WiFiInterface* airport = controller_->airport();
    // With no Wi-Fi interface the test stops at the null check: the processor and chipset are not
    // looked up, and hopping is not offered.
    controller_->setCanUseChannelHopping(
        airport != nullptr &&
        AppDelegate::canUseChannelHoppingOn(machine_.processorBrand(),
                                            machine_.wifiChipsetName(airport->interfaceName())));
    // The interface is asked for each time the chooser opens, so an adapter plugged in after
    // launch is taken into account. Without one, the panel starts from an empty channel list.
    controller_->setCustomChannelsChooser([this]() -> std::optional<std::vector<std::int64_t>> {
        WiFiInterface* interface = controller_->airport();
        PallexCustomChannelsPanel panel(
            interface != nullptr ? interface->supportedWLANChannels() : std::vector<WiFiChannel>{},
            *services_.preferences);
        panel.exec();
        return panel.customChannels();
    });
    controller_->setSensorOptionsChooser(&SensorCaptureDialog::run);
    if (PallexSensors* sensors = services_.sensors) {
        controller_->setMultiSensorPanelRunner(
            [sensors, prefs = services_.preferences](const QVariantList& entries) {
                return PallexMultiSensorCapturePanel::run(*sensors, *prefs, entries);
            });
    }
    // Sensor logins and host-key questions are asked with the tray's dialogs.
    if (services_.presenter != nullptr)
        KorvidPrompter::setShared(std::make_shared<KorvidWidgetPrompter>(*services_.presenter));
    SettingsContext context;
    context.preferences = &preferences;
    context.workspace = services_.workspace;
    context.presenter = services_.presenter;
    // Looked up on each call rather than stored, so the settings follow a change of adapter; the
    // answer is null when there is no controller.
    context.wifiInterface = [this] { return controller_ ? controller_->airport() : nullptr; };
    context.secretStore = &SecretStore::shared();
    if (PallexSensors* sensors = services_.sensors) {
        context.makeSensorsPane = [sensors, presenter = services_.presenter] {
            return std::make_unique<SensorsSettingsViewController>(*sensors, presenter);
        };
    }
    SettingsHelper::setContext(std::move(context));
    // 5.
    populateSubmenus();
    updateUI();
    // 6: a viewer that has gone since it was chosen is forgotten.
    const QString viewer = preferences.stringForKey(PreferenceKey::OpenInApplicationPath);
    // Only a stored path is removed. When nothing is stored there is nothing to forget, even if
    // the path read above does not exist.
    if (preferences.hasStoredValue(PreferenceKey::OpenInApplicationPath) && !QFileInfo::exists(viewer)) {
        preferences.removeObjectForKey(PreferenceKey::OpenInApplicationPath);
    }
    // 7.
    checkStatusItemAndShowMenu(false);
}

// Connects the status menu to the application: the sources are functions the menu calls for its
// lists, and the handlers are what its commands run. Without a sensors service the two sensor
// sources and menuWillOpen stay empty functions. Needs controller_ and display_, so
// applicationWillFinishLaunching must have run.
void PallexApplication::createStatusItem() {
    StatusMenuModel::Sources sources;
    StatusMenu::Handlers handlers;
    if (PallexSensors* sensors = services_.sensors) {
        sources.sensors = [sensors] { return sensors->sensors(); };
        sources.wlanpiSensors = [sensors] { return sensors->wlanpiSensors(); };
        handlers.menuWillOpen = [sensors] { sensors->searchForSensors(); };
    }
    Presenter* presenter = services_.presenter;
    sources.devices = [this] {
        std::vector<CaptureDeviceDescription> devices;
        if (!controller_) return devices;
        for (const std::shared_ptr<PallexCaptureDevice>& device : controller_->otherDevices()) {
            // A device without a description is left out. With two devices of which one can be
            // described, the list has one entry; the order of the rest is kept.
            if (std::optional<CaptureDeviceDescription> described = describeCaptureDevice(device)) {
                devices.push_back(std::move(*described));
            }
        }
        return devices;
    };
    handlers.showSettings = [presenter](int pane) { presenter->showSettings(pane); };
    handlers.onQuit = [this] { onQuit(); };
    handlers.onAbout = [presenter] {
        presenter->activate();
        AboutPanel::show();
    };
    handlers.onUploadToCloudShark = [this] { onUploadToCloudShark(); };
    handlers.onUploadToAristaPackets = [this] { onUploadToAristaPackets(); };
    handlers.onRunScriptOnCapture = [this] { onRunScriptOnCapture(); };
    handlers.onCheckForUpdates = [this] { onCheckForUpdates(); };
    statusMenu_ = std::make_unique<StatusMenu>(*controller_, *services_.preferences, std::move(sources),
                                               std::move(handlers));
    QSystemTrayIcon& item = display_->statusItem();
    // QSystemTrayIcon does not take ownership of its context menu, so the menu has to be kept
    // alive on this side.
    item.setContextMenu(statusMenu_->menu());
    // A left click opens the same menu, as the menu-bar item does.
    connect(&item, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click is handled here. A request for the context menu is served through
        // setContextMenu, and answering it here as well would open the menu twice.
        if (reason == QSystemTrayIcon::Trigger) showStatusMenu();
    });
    // When the icon is not put up, isStatusItemVisible answers false, so the visibility check
    // shows the window instead.
    if (services_.showStatusItem) item.show();
    // A tray host that comes or goes (GNOME's AppIndicator extension turned on, a panel restarted) moves the
    // menu between the tray and the window at once.
    trayHostWatch_ = std::make_unique<TrayHostWatch>(
        services_.sessionBus ? *services_.sessionBus : QDBusConnection::sessionBus());
    connect(trayHostWatch_.get(), &TrayHostWatch::hostChanged, this, [this] { updateStatusItemVisibility(); });
}

// Does nothing before the menu exists, which lets Wi-Fi events arrive between the two launch
// stages.
void PallexApplication::updateUI() {
    if (statusMenu_) statusMenu_->updateUI(display_.get());
}

void PallexApplication::populateSubmenus() {
    if (statusMenu_) statusMenu_->populateSubmenus();
}

// The check runs 1.5 * 1000 = 1500 ms later and the call returns at once. Each call starts its own
// timer; calls are not merged.
void PallexApplication::checkStatusItemAndShowMenu(bool openMenu) {
    QPointer<PallexApplication> self(this);
    QTimer::singleShot(static_cast<int>(kStatusItemCheckDelaySeconds * 1000), this, [self, openMenu] {
        if (!self) return;
        self->updateStatusItemVisibility();
        // Tested after updateStatusItemVisibility, which may just have shown or hidden the window.
        // A visible window is brought forward and the menu stays closed even if openMenu is set,
        // since the window carries the menu already.
        if (self->mainWindow_ && self->mainWindow_->isVisible()) {
            self->mainWindow_->raise();
            self->mainWindow_->activateWindow();
        } else if (openMenu && self->statusMenu() != nullptr && !self->statusMenu()->isVisible()) {
            self->showStatusMenu();
        }
    });
}

bool PallexApplication::trayHostPresent() const {
    return (trayHostWatch_ && trayHostWatch_->hostPresent()) || QSystemTrayIcon::isSystemTrayAvailable();
}

bool PallexApplication::isStatusItemVisible() const {
    const QSystemTrayIcon* item = statusItem();
    // An icon that was never put up is not visible, whatever trays exist.
    if (item == nullptr || !item->isVisible()) return false;
    if (trayHostWatch_ && trayHostWatch_->hostPresent()) return true;
    // Without a watcher host the icon needs a real place: an available tray that reports an empty
    // rectangle gives false, and one that reports 24 by 24 pixels gives true.
    return QSystemTrayIcon::isSystemTrayAvailable() && !item->geometry().isEmpty();
}

// Chooses between icon and window from the current state alone, so it can be called again at any
// time: by the delayed check and on every change of tray host.
void PallexApplication::updateStatusItemVisibility() {
    if (!statusMenu_) return;
    // With a host back, the icon is put up again before it is judged (a host that went may have taken it).
    if (services_.showStatusItem && trayHostPresent()) display_->statusItem().show();
    if (isStatusItemVisible()) {
        // The window is hidden, not destroyed, so the same one comes back if the host leaves
        // again.
        if (mainWindow_) mainWindow_->hide();
        return;
    }
    if (!mainWindow_) {
        mainWindow_ = std::make_unique<PallexMainWindow>(*statusMenu_, *display_, [this] {
            // Quitting closes every window: this one then goes too.
            if (quitting_) return true;
            // Closing the window means quitting, because it is the only way to the menu at that
            // moment. The first close starts onQuit and is refused, so the window stays while a
            // running capture ends; onQuit has set quitting_, so the next close is allowed.
            onQuit();
            return false;
        });
    }
    // A window that is already up is not raised again when another host change arrives.
    if (!mainWindow_->isVisible()) {
        mainWindow_->show();
        mainWindow_->raise();
    }
    // Comes last because the alert is modal: the window with the menu is already on screen behind
    // it.
    showStatusItemHiddenAlert();
}

void PallexApplication::showStatusItemHiddenAlert() {
    Preferences& preferences = *services_.preferences;
    const qint64 stored = preferences.integerForKey(PreferenceKey::ShowStatusItemHiddenAlert);
    if (stored != 0 || hiddenAlertShown_) return;
    // Set before the alert opens, not after. Events are still handled while it is up, and a change
    // of tray host could come back here and open a second one.
    hiddenAlertShown_ = true;
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = QStringLiteral("The Pallex icon cannot be shown in the system tray.");
    alert.informativeText = QStringLiteral(
        "Until it can, the Pallex menu is in the Pallex window. On GNOME, the system tray comes with the "
        "AppIndicator extension (package gnome-shell-extension-appindicator): turn it on in Extensions and the "
        "icon appears. If the system tray is full, remove some of the other icons to make room.");
    alert.suppressionTitle = QStringLiteral("Don't show this message again");
    alert.suppressionState = stored != 0;
    const AlertAnswer answer = services_.presenter->runModal(alert);
    // Ticking the box stores 1, which stops the alert in later runs. Leaving it unticked stores 0,
    // so it may appear once more in the next run, while hiddenAlertShown_ keeps it away for the
    // rest of this one.
    preferences.setInteger(PreferenceKey::ShowStatusItemHiddenAlert, answer.suppressed ? 1 : 0);
}

void PallexApplication::showStatusMenu() {
    QMenu* menu = statusMenu();
    if (menu == nullptr) return;
    const QRect geometry = statusItem() != nullptr ? statusItem()->geometry() : QRect();
    // Under the icon where the tray says where it is; at the pointer otherwise.
    menu->popup(geometry.isEmpty() ? QCursor::pos() : geometry.bottomLeft());
    // popup returns at once, so the item is highlighted in the open menu. The title must equal the
    // action's text exactly, and of several equal ones the last is highlighted. The request is
    // cleared even without a match, so it cannot affect a later opening.
    if (!menuItemToHighlight_.isEmpty()) {
        for (QAction* action : menu->actions()) {
            if (action->text() == menuItemToHighlight_) menu->setActiveAction(action);
        }
        menuItemToHighlight_.clear();
    }
    // Emitted for a left click on the icon as well, since both ways of opening the menu come
    // through here.
    emit statusMenuShown();
}

bool PallexApplication::applicationShouldHandleReopen() {
    // Suppression only keeps the menu closed; the check of the icon, with the window in its place
    // if needed, still runs.
    const bool suppress = controller_ ? controller_->takeSuppressMenuOnReopen() : false;
    checkStatusItemAndShowMenu(!suppress);
    return true;
}

// Starts the quit and returns. With no capture running the application is told to quit at once;
// otherwise the end of the capture or the 15-second limit does it, whichever comes first.
void PallexApplication::onQuit() {
    if (quitting_) return;
    quitting_ = true;
    if (!controller_ || !controller_->started()) {
        QCoreApplication::quit();
        return;
    }
    // The capture ends as if the user had stopped it, and its files are delivered before the process goes.
    connect(
        controller_.get(), &AppDelegate::captureEnded, this, [] { QCoreApplication::quit(); },
        Qt::QueuedConnection);
    QTimer::singleShot(static_cast<int>(kQuitCaptureWaitSeconds * 1000), this, [] {
        logLine("The capture did not end in time; quitting anyway");
        QCoreApplication::quit();
    });
    controller_->userDidStop();
}

// Last lifecycle step. The preferences are written before any waiting, so they are saved even if
// the process is ended while a capture is still finishing.
void PallexApplication::applicationWillTerminate() {
    if (services_.sensors != nullptr) services_.sensors->cancelSearchForSensors();
    services_.preferences->setBool(PreferenceKey::FirstTimeLaunch, false);
    services_.preferences->synchronize();
    if (!controller_) return;
    if (controller_->started()) {
        // Quit without onQuit (a signal, the session ending): end the capture and let it finish here.
        controller_->userDidStop();
        // A local event loop keeps signals and timers working until the capture ends or 15 * 1000
        // = 15000 ms have passed. Both connections have the loop as receiver and end with it.
        QEventLoop wait;
        connect(controller_.get(), &AppDelegate::captureEnded, &wait, &QEventLoop::quit);
        QTimer::singleShot(static_cast<int>(kQuitCaptureWaitSeconds * 1000), &wait, &QEventLoop::quit);
        // A capture that ended inside userDidStop sent its signal before the connection above was
        // made. Without this second test the loop would wait the full 15 seconds for it.
        if (controller_->started()) wait.exec();
    }
    // Both waits run even when no capture was active, while the controller they belong to still
    // exists.
    controller_->waitForWiFiCaptureThread();
    controller_->waitForDeviceCaptureEnd();
}

void PallexApplication::onUploadToCloudShark() {
    showUploadChooser(true);
}

void PallexApplication::onUploadToAristaPackets() {
    showUploadChooser(false);
}

void PallexApplication::showUploadChooser(bool cloudShark) {
    delete uploadChooser_.data();  // one chooser at a time; the last command wins
    services_.presenter->activate();
    const QString location = services_.preferences->stringForKey(PreferenceKey::CaptureFilesLocation);
    // An unset location, or a folder that has since been removed, is not a directory, so the
    // chooser starts in the home directory.
    const QString start = QFileInfo(location).isDir() ? location : QDir::homePath();
    // The chooser is not modal and show() returns at once, so its confirmation comes later. The
    // guarded pointer turns null if the controller has gone by then, and the confirmation does
    // nothing.
    QPointer<AppDelegate> controller(controller_.get());
    uploadChooser_ = new UploadFileChooser(
        cloudShark, start,
        [controller, cloudShark](const QString& path, const QString& tags, const QString& comments) {
            if (!controller) return;
            if (cloudShark) {
                // Only this upload takes the tags and comments; the other one receives the path
                // alone.
                controller->onUploadToCloudShark(path, tags, comments);
            } else {
                controller->onUploadToAristaPackets(path);
            }
        });
    uploadChooser_->show();
}

UploadFileChooser* PallexApplication::uploadChooser() const {
    return uploadChooser_.data();
}

void PallexApplication::onRunScriptOnCapture() {
    Preferences& preferences = *services_.preferences;
    // value(0) gives an empty string for an empty list, so before the first delivered file the
    // dialog falls back to the capture folder and then to the home directory.
    QString start = controller_ ? controller_->deliveredFiles().value(0) : QString();
    if (start.isEmpty()) {
        const QString location = preferences.stringForKey(PreferenceKey::CaptureFilesLocation);
        start = QFileInfo(location).isDir() ? location : QDir::homePath();
    }
    services_.presenter->activate();
    QFileDialog dialog(nullptr, QStringLiteral("Choose a Capture"), start,
                       QStringLiteral("Captures (*.pcapng *.pcap *.cap);;All files (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The accept label and the layout below act on Qt's own dialog widgets, which a native dialog
    // would not have.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // start can be a folder, or a delivered file that has since been moved; only an existing file
    // is preselected.
    if (QFileInfo(start).isFile()) dialog.selectFile(start);
    FileDialogLayout::apply(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    showScriptPanelForCapture(dialog.selectedFiles().constFirst());
}

void PallexApplication::showScriptPanelForCapture(const QString& capturePath) {
    // One panel at a time, as the controller keeps one.
    delete scriptPanel_.data();
    // The path is not checked here. The file dialog accepts only an existing file, and the
    // "run-script" action tests for one before it calls this.
    scriptPanel_ = new PallexScriptPanel(capturePath, *services_.preferences, *services_.presenter);
    scriptPanel_->setAttribute(Qt::WA_DeleteOnClose);
    scriptPanel_->showPanelWithTitle(
        QStringLiteral("Run Script on %1").arg(QFileInfo(capturePath).fileName()));
}

void PallexApplication::onCheckForUpdates() {
    if (updater_) updater_->checkForUpdates();
}

// Compares the name with each known action and logs an unknown one without doing anything. Several
// branches use controller_ directly, so applicationWillFinishLaunching must have run before the
// first action arrives.
void PallexApplication::activateAction(const QString& name, const QVariantList& parameters) {
    // Parameters arrive as D-Bus variants ("av").
    auto parameter = [&parameters](int index) {
        // A missing parameter gives an invalid variant, which reads as 0 or as an empty string. So
        // "settings" alone opens pane 0, "show-menu" alone highlights nothing, and "run-script"
        // alone opens the file dialog.
        const QVariant value = parameters.value(index);
        return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
    };
    if (name == QLatin1String("capture")) {
        // A request to start is ignored while a capture runs; it neither restarts nor stops it.
        if (controller_->started()) return;
        controller_->checkModifiers(false, false);
        controller_->onCapture();
    } else if (name == QLatin1String("stop")) {
        controller_->onStopCapture();
    } else if (name == QLatin1String("settings")) {
        const int pane = parameter(0).toInt();
        // A pane outside the range, such as -1, is ignored without a message.
        if (pane >= 0 && pane <= SettingsHelper::Advanced) services_.presenter->showSettings(pane);
    } else if (name == QLatin1String("show-menu")) {
        // An optional submenu title: that item is highlighted once the menu is open (Right then opens it).
        menuItemToHighlight_ = parameter(0).toString();
        // The title waits in menuItemToHighlight_ until the delayed check opens the menu; a second
        // request within those 1.5 seconds replaces it.
        checkStatusItemAndShowMenu(true);
    } else if (name == QLatin1String("run-script")) {
        const QString capture = parameter(0).toString();
        QFileInfo(capture).isFile() ? showScriptPanelForCapture(capture) : onRunScriptOnCapture();
    } else if (name == QLatin1String("multi-sensor-capture")) {
        // The panel runs modally: after this call has been answered, not inside it.
        QTimer::singleShot(0, this, [this] {
            // Whether a capture is running is tested when the queued call runs, not when the
            // action arrives, because one may have started in between.
            if (!controller_->started()) controller_->onMultiSensorCapture();
        });
    } else if (name == QLatin1String("check-for-updates")) {
        onCheckForUpdates();
    } else if (name == QLatin1String("quit")) {
        onQuit();
    } else {
        logFormat("Unknown action \"%s\" asked for", qPrintable(name));
    }
}

// A new access point changes only what the menu displays, so the submenus are left as they are;
// the SSID handler does the same.
void PallexApplication::bssidDidChangeForWiFiInterfaceWithName(const QString&) {
    updateUI();
}

void PallexApplication::ssidDidChangeForWiFiInterfaceWithName(const QString&) {
    updateUI();
}

// Turning the radio on or off rebuilds the submenus too, before the rest of the menu is refreshed.
void PallexApplication::powerStateDidChangeForWiFiInterfaceWithName(const QString&) {
    populateSubmenus();
    updateUI();
}

void PallexApplication::wifiInterfacesDidChange() {
    // The controller goes first, so the submenus and the display are rebuilt from its updated view
    // of the adapters.
    controller_->wifiAdaptersDidChange();
    populateSubmenus();
    updateUI();
}

void PallexApplication::handleSensorNotification() {
    populateSubmenus();
}

}  // namespace pallex
