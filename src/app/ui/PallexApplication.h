// The tray application: from launch to quit. It creates the capture controller and the desktop services
// around it, registers the preferences, watches Wi-Fi, sensor and login-item changes, shows the status item
// and checks that it can be seen (at launch, on reopen, and whenever a tray host comes or goes; while it
// cannot, a window carries the menu), answers a second launch (reopen), and ends a running capture on quit.
// Main thread only; Wi-Fi, notification and preference callbacks arrive there.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Machine.h"
#include "wifi/WiFiClient.h"

class QMenu;
class QSystemTrayIcon;

namespace pallex {

class AppDelegate;
class PallexCaptureDeviceManager;
class LoginItems;
class PallexMainWindow;
class PallexScriptPanel;
class PallexSensors;
class PowerAssertion;
class Preferences;
class Presenter;
class StatusMenu;
class TrayDisplay;
class TrayHostWatch;
class UpdateNotificationRouter;
class UploadFileChooser;
class Updater;
class UserNotifications;
class Workspace;

class PallexApplication final : public QObject, public WiFiClientDelegate {
    Q_OBJECT

public:
    // What the application runs on. Pointers are not owned and must outlive the application; each of
    // workspace, notifications, power, loginItems and sensors may be null (that service is then left out).
    struct Services {
        Preferences* preferences = nullptr;  // required
        Presenter* presenter = nullptr;      // required
        Workspace* workspace = nullptr;
        UserNotifications* notifications = nullptr;
        PowerAssertion* power = nullptr;
        LoginItems* loginItems = nullptr;
        PallexSensors* sensors = nullptr;
        // The Wi-Fi client; empty: the simulated radio when "SimulatedWiFiRadio" is on, else the platform's.
        std::function<std::unique_ptr<WiFiClient>()> makeWiFiClient;
        QString machineRoot = QStringLiteral("/");  // where /proc and /sys are read (tests: a fixture tree);
                                                    // capture devices are looked for under its sys/
        bool showStatusItem = true;                 // false: no tray icon (tests)
        // Where tray hosts are looked for; empty: the session bus (tests: a private one).
        std::optional<QDBusConnection> sessionBus;
    };

    explicit PallexApplication(Services services, QObject* parent = nullptr);
    ~PallexApplication() override;

    // --- Lifecycle, in the order the application runs them ---
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void runApp();
    // A second launch asked us to reopen: the status menu opens unless a notification answer just brought
    // another application forward.
    bool applicationShouldHandleReopen();
    void applicationWillTerminate();

    // After kStatusItemCheckDelaySeconds: the window and the hidden-icon alert when the icon cannot be seen,
    // otherwise the status menu when openMenu is set.
    void checkStatusItemAndShowMenu(bool openMenu);
    // Whether a tray host is there: a StatusNotifierItem watcher on the bus, or an XEmbed tray.
    bool trayHostPresent() const;
    // Whether the icon is shown: a tray exists and took the icon (an XEmbed tray gives it a place; a
    // StatusNotifierItem host never reports one, so there being a host is enough).
    bool isStatusItemVisible() const;
    // The window when the icon cannot be seen (with the alert, once), the icon alone when it can.
    void updateStatusItemVisibility();
    // Once per run, and never again once the user has said so.
    void showStatusItemHiddenAlert();
    static constexpr double kStatusItemCheckDelaySeconds = 1.5;

    // --- Commands ---
    // Quits; a running capture is ended first and its files delivered (at most kQuitCaptureWaitSeconds).
    void onQuit();
    static constexpr double kQuitCaptureWaitSeconds = 15;
    // "Upload to CloudShark…" / "Upload to Arista Packets…": a non-modal chooser of a capture file (with the
    // tags view for CloudShark), whose confirmation starts the upload.
    void onUploadToCloudShark();
    void onUploadToAristaPackets();
    // "Run Script on Capture…": picks a capture file, then shows the script panel for it.
    void onRunScriptOnCapture();
    // Shows the script panel for this capture file.
    void showScriptPanelForCapture(const QString& capturePath);
    // "Check for Updates…".
    void onCheckForUpdates();
    // A named action asked for from outside (a desktop launcher, the screenshot script): "capture", "stop",
    // "settings" (pane index), "show-menu" (optionally the title of an item to highlight), "run-script"
    // (capture path), "check-for-updates", "quit".
    void activateAction(const QString& name, const QVariantList& parameters);

    // --- Wi-Fi client events ---
    void bssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) override;
    void powerStateDidChangeForWiFiInterfaceWithName(const QString& interfaceName) override;
    void wifiInterfacesDidChange() override;
    void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) override;
    // Sensor list changes: the submenus are rebuilt.
    void handleSensorNotification();

    AppDelegate* controller() const { return controller_.get(); }
    Updater* updater() const { return updater_.get(); }
    WiFiClient* wifiClient() const { return wifiClient_.get(); }
    PallexCaptureDeviceManager* deviceManager() const { return deviceManager_.get(); }
    PallexScriptPanel* scriptPanel() const;
    UploadFileChooser* uploadChooser() const;
    QMenu* statusMenu() const;
    // The window shown while the icon cannot be seen; null before the first time.
    PallexMainWindow* mainWindow() const;
    QSystemTrayIcon* statusItem() const;
    StatusMenu* statusMenuController() const { return statusMenu_.get(); }
    TrayDisplay* display() const { return display_.get(); }

signals:
    // The status menu was opened by checkStatusItemAndShowMenu (tests, screenshots).
    void statusMenuShown();

private:
    void registerPreferences();
    std::unique_ptr<WiFiClient> makeDefaultWiFiClient();
    void createStatusItem();
    void showStatusMenu();
    void showUploadChooser(bool cloudShark);
    void updateUI();
    void populateSubmenus();

    Services services_;
    Machine machine_;
    std::unique_ptr<TrayDisplay> display_;
    std::unique_ptr<AppDelegate> controller_;
    std::unique_ptr<WiFiClient> wifiClient_;
    std::unique_ptr<PallexCaptureDeviceManager> deviceManager_;  // reports to controller_
    std::unique_ptr<UpdateNotificationRouter> notificationRouter_;
    std::unique_ptr<Updater> updater_;
    QPointer<PallexScriptPanel> scriptPanel_;
    QPointer<UploadFileChooser> uploadChooser_;
    std::unique_ptr<StatusMenu> statusMenu_;
    std::unique_ptr<TrayHostWatch> trayHostWatch_;
    std::unique_ptr<PallexMainWindow> mainWindow_;
    bool hiddenAlertShown_ = false;
    QString menuItemToHighlight_;  // from the "show-menu" action, for the next opening only
    bool quitting_ = false;
};

}  // namespace pallex
