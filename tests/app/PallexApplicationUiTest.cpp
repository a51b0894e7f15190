// The tray application's lifecycle on the offscreen platform (no tray there): the registered after-saving
// choice, the launch and quit bookkeeping, the window and alert shown while the icon cannot be seen (following
// a tray host that comes and goes on a private bus), and quitting from the menu during a capture on the
// simulated radio. Applications come from fixture XDG folders through the real workspace;
// alerts are answered by a recording presenter. Test main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

#include "PallexVersion.h"
#include "app/AppDelegate.h"
#include "app/TrayHostWatch.h"
#include "app/ui/AboutPanel.h"
#include "app/ui/PallexApplication.h"
#include "app/ui/PallexMainWindow.h"
#include "app/ui/StatusMenu.h"
#include "app/ui/UploadFileChooser.h"
#include "devices/SysfsTreeBuilder.h"
#include "peers/UploadServer.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/PrivateBus.h"
#include "platform/Workspace.h"
#include "support/FileDialogs.h"
#include "support/TestPresenters.h"
#include "support/TestSupport.h"
#include "wifi/SimulatedWiFiClient.h"

namespace pallex {
namespace {

using test::RecordingPresenter;

class PallexApplicationUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // A data folder without an applications directory in it: unless a test chooses another
        // one, the desktop has no viewer installed.
        QDir(dir_.path()).mkpath(QStringLiteral("empty"));
        useApplications(dir_.filePath(QStringLiteral("empty")));
    }
    void TearDown() override {
        Preferences::standard().clearOverrides();
        // Only variables that useApplications changed are in the map, so the rest of the
        // environment is left alone.
        for (const auto& [name, value] : savedEnvironment_) qputenv(name.c_str(), value);
    }
    // Which applications the desktop has: the desktop entries under dataDir.
    void useApplications(const QString& dataDir) {
        for (const char* name : {"XDG_DATA_DIRS", "XDG_DATA_HOME"}) {
            // Saved on the first call alone. SetUp has already called this once, so a test that
            // chooses another folder would otherwise save the "empty" folder as the value to
            // restore.
            if (!savedEnvironment_.contains(name)) savedEnvironment_[name] = qgetenv(name);
            // Both variables get the same folder, which hides the system's entries as well as the
            // user's own.
            qputenv(name, dataDir.toUtf8());
        }
    }
    std::unique_ptr<PallexApplication> launch(std::function<std::unique_ptr<WiFiClient>()> wifi = {},
                                              std::optional<QDBusConnection> bus = {}) {
        // Folders and machineRoot_ have to be chosen before launch() is called. The application
        // gets plain pointers to fixture members, which outlive an application held by the test
        // body. A second launch() replaces workspace_, so the first application must be gone by
        // then.
        workspace_ = makeWorkspace();
        PallexApplication::Services services;
        services.sessionBus = std::move(bus);
        services.preferences = &preferences_;
        services.presenter = &presenter_;
        services.workspace = workspace_.get();
        services.showStatusItem = false;
        services.machineRoot = machineRoot_;
        // A test that passes no factory gets one that returns null, which stands for a machine
        // without Wi-Fi.
        services.makeWiFiClient = wifi ? std::move(wifi) : [] { return std::unique_ptr<WiFiClient>(); };
        auto application = std::make_unique<PallexApplication>(services);
        // The two launch steps are called by hand and in this order, since no application event
        // loop is there to do it.
        application->applicationWillFinishLaunching();
        application->applicationDidFinishLaunching();
        return application;
    }
    QString iniPath() const { return dir_.filePath(QStringLiteral("pallex.conf")); }

    QTemporaryDir dir_;
    // Members are initialised in the order they are declared, and iniPath() reads dir_, so dir_
    // has to stay above this one.
    Preferences preferences_{iniPath()};
    RecordingPresenter presenter_;
    std::unique_ptr<Workspace> workspace_;
    std::map<std::string, QByteArray> savedEnvironment_;
    QString machineRoot_ = QStringLiteral("/");
};

// Whether any item of the tree captures from this device.
bool menuListsDevice(const std::vector<MenuItem>& items, const PallexCaptureDevice* device) {
    // An item that does not capture from a device gives a null pointer here. Devices are compared
    // by identity, not by name or path, and submenus are searched to any depth; an item with an
    // empty submenu ends the recursion.
    for (const MenuItem& item : items) {
        if (const auto* d = item.device(); d != nullptr && d->get() == device) return true;
        if (menuListsDevice(item.submenu, device)) return true;
    }
    return false;
}

TEST_F(PallexApplicationUiTest, AttachedDevicesJoinAndLeaveTheStatusMenu) {
    test::SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4, QStringLiteral("RC01"));
    sysfs.addTty("1-1", "ttyUSB0");
    machineRoot_ = sysfs.root();
    const std::unique_ptr<PallexApplication> application = launch();
    AppDelegate& controller = *application->controller();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller.otherDevices().size() == 1 && controller.otherDevices()[0]->isReady(); }, 10000));
    // A copy of the shared pointer, not a reference into the list: it keeps the device alive after
    // it is unplugged, so the last check does not compare against a freed address that another
    // device might have taken.
    const std::shared_ptr<PallexCaptureDevice> stick = controller.otherDevices()[0];
    EXPECT_EQ(stick->path(), "/dev/ttyUSB0");
    // The same model is read before and after the unplugging, so it has to follow the device list
    // without being fetched anew.
    StatusMenuModel& menu = application->statusMenuController()->model();
    EXPECT_TRUE(menuListsDevice(menu.items(), stick.get()));

    // Unplugged: found by the next look at the tree (udev does not run here).
    sysfs.removeTty("ttyUSB0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.otherDevices().empty(); }, 10000));
    EXPECT_FALSE(menuListsDevice(menu.items(), stick.get()));
}

TEST_F(PallexApplicationUiTest, WithoutAPcapViewerTheAfterSavingChoiceIsToDoNothing) {
    // The second of slack keeps the comparison true even if the stored time has lost its fraction.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto application = launch();
    EXPECT_TRUE(preferences_.boolForKey(PreferenceKey::DoNothing));
    EXPECT_FALSE(preferences_.boolForKey(PreferenceKey::OpenInApplication));
    // An invalid value means that nothing answers for the key, not even a registered default.
    EXPECT_FALSE(preferences_.objectForKey(PreferenceKey::OpenInApplicationPath).isValid());
    EXPECT_FALSE(preferences_.objectForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isValid());
    EXPECT_GE(preferences_.dateForKey(PreferenceKey::LastTimeLaunched), before);
}

TEST_F(PallexApplicationUiTest, AUserWhoTurnedOffEveryAfterSavingChoiceFindsDoNothingAgain) {
    // Has to come before launch(), which looks for the viewers while starting.
    useApplications(test::fixturePath(QStringLiteral("xdg/system")));
    preferences_.setBool(PreferenceKey::OpenInApplication, false);
    preferences_.setBool(PreferenceKey::DoNothing, false);
    preferences_.setBool(PreferenceKey::RunCommand, false);
    // A viewer chosen once and uninstalled since is forgotten.
    preferences_.setString(PreferenceKey::OpenInApplicationPath,
                           dir_.filePath(QStringLiteral("gone.desktop")));
    auto application = launch();
    // boolForKey alone could be answered by a registered default, so the stored value is checked
    // for as well.
    EXPECT_TRUE(preferences_.hasStoredValue(PreferenceKey::DoNothing));
    EXPECT_TRUE(preferences_.boolForKey(PreferenceKey::DoNothing));
    EXPECT_FALSE(preferences_.hasStoredValue(PreferenceKey::OpenInApplicationPath));
    // With Wireshark installed, live captures are offered.
    EXPECT_EQ(preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier),
              QStringLiteral("org.wireshark.Wireshark"));
}

TEST_F(PallexApplicationUiTest, AHiddenIconIsExplainedUntilTheUserSaysNotAgain) {
    presenter_.answer = {0, true};  // ticks "Don't show this message again"
    auto application = launch();
    EXPECT_FALSE(application->isStatusItemVisible());  // no tray offscreen
    // The icon is checked some time after launching, so the alert arrives through the event loop
    // and cannot be expected right after launch().
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter_.alerts.empty(); }, 5000));
    const Alert& alert = presenter_.alerts[0];
    EXPECT_EQ(alert.style, Alert::Style::Warning);
    EXPECT_EQ(alert.messageText, QStringLiteral("The Pallex icon cannot be shown in the system tray."));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("AppIndicator extension")));
    EXPECT_FALSE(alert.informativeText.contains(QStringLiteral("menu bar")));
    // Never invisible: the menu is in a window meanwhile.
    ASSERT_NE(application->mainWindow(), nullptr);
    EXPECT_TRUE(application->mainWindow()->isVisible());
    EXPECT_EQ(alert.suppressionTitle,
              std::optional<QString>(QStringLiteral("Don't show this message again")));
    EXPECT_FALSE(alert.suppressionState);
    // The ticked box is remembered as 1. Tests below store this value in advance to keep the alert
    // out of their way.
    EXPECT_EQ(preferences_.integerForKey(PreferenceKey::ShowStatusItemHiddenAlert), 1);

    // A reopen checks again; the user asked not to be told.
    EXPECT_TRUE(application->applicationShouldHandleReopen());
    // Half a second more than the delay of the check, so that the second check has had its turn.
    // Counting the alerts earlier would succeed without proving anything.
    QTest::qWait(static_cast<int>(PallexApplication::kStatusItemCheckDelaySeconds * 1000) + 500);
    EXPECT_EQ(presenter_.alerts.size(), 1u);
}

TEST_F(PallexApplicationUiTest, TheWindowGoesWhenATrayHostComesAndReturnsWhenItGoes) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    test::BusConnection app(bus.address(), QStringLiteral("tray-host-app"));
    // The icon is put up, as in a desktop session; offscreen no XEmbed tray takes it.
    auto application = [&] {
        workspace_ = makeWorkspace();
        // launch() is of no use here because it turns showStatusItem off. These services leave it
        // at its default, so the icon is put up and its visibility hangs on the tray host alone.
        PallexApplication::Services services;
        services.preferences = &preferences_;
        services.presenter = &presenter_;
        services.workspace = workspace_.get();
        services.sessionBus = app.get();
        services.makeWiFiClient = [] { return std::unique_ptr<WiFiClient>(); };
        auto launched = std::make_unique<PallexApplication>(services);
        launched->applicationWillFinishLaunching();
        launched->applicationDidFinishLaunching();
        return launched;
    }();
    // No host: the window appears after the launch check, with the menu bar and the status line.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return application->mainWindow() != nullptr && application->mainWindow()->isVisible(); }, 5000));
    // Kept for the rest of the test: the window is hidden and shown again, so the same pointer
    // must stay good when the host comes and goes.
    PallexMainWindow* window = application->mainWindow();
    ASSERT_EQ(window->menuBar()->actions().size(), 1);
    EXPECT_EQ(window->menuBar()->actions().at(0)->menu(), application->statusMenuController()->windowMenu());
    EXPECT_EQ(window->statusLine(), QStringLiteral("Status: Off"));
    ASSERT_EQ(presenter_.alerts.size(), 1u);

    // A host registers (GNOME's AppIndicator extension turned on): the window goes at once.
    test::BusConnection hostConnection(bus.address(), QStringLiteral("tray-host"));
    QDBusConnection host = hostConnection.get();
    // Owning the watcher's name is all that this host does. No object is exported behind it, so
    // the application has to go by the name's owner. A connection apart from the application's
    // stands for the other process.
    ASSERT_TRUE(host.registerService(QString::fromLatin1(TrayHostWatch::kWatcherService)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000));
    EXPECT_TRUE(application->isStatusItemVisible());
    EXPECT_TRUE(application->statusItem()->isVisible());

    // It goes away: the window is back, and the alert is not repeated within the run.
    ASSERT_TRUE(host.unregisterService(QString::fromLatin1(TrayHostWatch::kWatcherService)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, 5000));
    EXPECT_FALSE(application->isStatusItemVisible());
    EXPECT_EQ(presenter_.alerts.size(), 1u);
}

TEST_F(PallexApplicationUiTest, QuittingRecordsTheFirstLaunchOnDisk) {
    auto application = launch();
    // The flag stays true throughout the first run and is turned off in applicationWillTerminate,
    // so code that runs in between can still tell that this is the first launch.
    EXPECT_TRUE(preferences_.boolForKey(PreferenceKey::FirstTimeLaunch));
    application->applicationWillTerminate();
    // A second object on the same file, made while preferences_ still exists, so what it finds
    // must have been written out by the quit itself.
    Preferences reread(iniPath());
    EXPECT_TRUE(reread.hasStoredValue(PreferenceKey::FirstTimeLaunch));
    EXPECT_FALSE(reread.boolForKey(PreferenceKey::FirstTimeLaunch));
    EXPECT_TRUE(reread.dateForKey(PreferenceKey::LastTimeLaunched).isValid());
}

TEST_F(PallexApplicationUiTest, QuittingDuringACaptureEndsItAndDeliversTheFile) {
    const QString out = dir_.filePath(QStringLiteral("captures"));
    ASSERT_TRUE(QDir().mkpath(out));
    preferences_.setString(PreferenceKey::CaptureFilesLocation, out);
    preferences_.setBool(PreferenceKey::FirstTimeCapture, false);
    preferences_.setBool(PreferenceKey::ShowDisconnectAlert, false);
    preferences_.setBool(PreferenceKey::ShowCaptureCompleteNotification, false);
    // Together with the settings above, this keeps first-run questions, alerts and notifications
    // from getting between the test and the capture.
    preferences_.setInteger(PreferenceKey::ShowStatusItemHiddenAlert, 1);
    auto application = launch([] {
        SimulatedRadioConfig config;
        // The process ID makes the name differ between test runs on one machine. The remainder
        // keeps at most five digits, so 1234567 gives pwapp34567: ten characters, within the 15
        // that Linux allows for an interface name.
        config.interfaceName = QStringLiteral("pwapp%1").arg(::getpid() % 100000);
        Result<std::unique_ptr<SimulatedWiFiClient>> client = makeSimulatedWiFiClient(config);
        // ASSERT_TRUE cannot be used in a lambda that returns a value, because it returns nothing
        // on failure. A failed client is reported here and passed on as null, and the check of
        // airport() below then ends the test.
        EXPECT_TRUE(client) << client.error().message;
        return client ? std::unique_ptr<WiFiClient>(std::move(*client)) : std::unique_ptr<WiFiClient>();
    });
    AppDelegate* controller = application->controller();
    ASSERT_NE(controller->airport(), nullptr);
    controller->setCaptureHelperPath(QStringLiteral(PALLEX_CAPTURE_PATH));
    controller->checkModifiers(false, false);
    controller->onCapture();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->running(); }, 10000))
        << "alerts: " << presenter_.alerts.size();
    QTest::qWait(500);  // some beacons

    // Quit is offered during a capture; choosing it ends the capture first.
    StatusMenu* menu = application->statusMenuController();
    // Qt emits this just before a menu opens. Nothing opens the menu here, so it is emitted by
    // hand to let the items catch up with the running capture.
    emit menu->menu()->aboutToShow();
    QAction* quit = nullptr;
    for (QAction* action : menu->menu()->actions()) {
        // Found by its visible text, so renaming the item leaves `quit` null and stops the test at
        // the assertion below.
        if (action->text() == QStringLiteral("Quit Pallex")) quit = action;
    }
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->isEnabled());
    QSignalSpy ended(controller, &AppDelegate::captureEnded);
    quit->trigger();
    // wait() counts a signal that arrives while it runs and not one from before. The capture
    // therefore has to end through the event loop, after trigger() has returned.
    ASSERT_TRUE(ended.wait(10000));
    EXPECT_FALSE(controller->started());
    const QStringList files = QDir(out).entryList({QStringLiteral("*.pcapng")}, QDir::Files);
    // Exactly one file: the capture is delivered when quitting, and no second or partial copy is
    // left beside it.
    ASSERT_EQ(files.size(), 1) << files.join(',').toStdString();
    // capinfos reads the file through and reports an error if it is cut short, so exit code 0
    // shows that the file was properly ended.
    const test::ToolResult info = test::runTool(QStringLiteral("capinfos"), {QDir(out).filePath(files[0])});
    EXPECT_EQ(info.exitCode, 0) << info.errors.toStdString();
    // The capture thread is waited for before the application and the fixture it works with are
    // destroyed.
    controller->waitForWiFiCaptureThread();
}

TEST_F(PallexApplicationUiTest, AboutShowsTheVersionAndTheCreditsOnce) {
    QMessageBox* about = AboutPanel::show();
    EXPECT_TRUE(about->text().contains(QString::fromLatin1(kVersion)));
    EXPECT_TRUE(about->informativeText().contains(QStringLiteral("libpcap"))) << "the credits resource";
    // The first panel is still open here, which is the condition for getting the same one back.
    EXPECT_EQ(AboutPanel::show(), about) << "a second About brings the open panel forward";
    // Closed so that the panel does not stay open into the tests that follow.
    about->close();
}

TEST_F(PallexApplicationUiTest, AFileChosenForUploadIsSentWithItsTagsAndComments) {
    test::UploadServer appliance(test::UploadAnswer{.body = R"({"id":"a1","filename":"htc.pcap"})"});
    ASSERT_TRUE(appliance.isRunning());
    // The uploaders read the process-wide preferences.
    Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceURL, appliance.baseUrl());
    // Overrides on the process-wide object would reach later tests too; TearDown clears them.
    Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceAPIToken, QStringLiteral("tok-1"));
    preferences_.setInteger(PreferenceKey::ShowStatusItemHiddenAlert, 1);
    auto application = launch();
    application->runApp();

    // Arista Packets: the plain chooser, no tags view.
    application->onUploadToAristaPackets();
    // This upload needs no tags, so the missing field is expected and is not a sign of a chooser
    // still being built.
    ASSERT_NE(application->uploadChooser(), nullptr);
    EXPECT_EQ(application->uploadChooser()->tagsField(), nullptr);

    // CloudShark replaces it, with the tags view emptied.
    application->onUploadToCloudShark();
    // Gives posted events a turn, among them any deferred deletion of the chooser just replaced.
    // The pointer is fetched afterwards for the same reason.
    QTest::qWait(0);
    UploadFileChooser* chooser = application->uploadChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_FALSE(chooser->isModal());
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Upload"));
    EXPECT_TRUE(chooser->nameFilters().join(' ').contains("*.wcap"));
    ASSERT_NE(chooser->tagsField(), nullptr);
    // Checked before typing, so text left over from an earlier upload would show.
    EXPECT_TRUE(chooser->tagsField()->text().isEmpty());
    chooser->tagsField()->setText(QStringLiteral("lab,roaming"));
    chooser->commentsField()->setText(QStringLiteral("second floor"));
    const QString capture = test::fixturePath(QStringLiteral("captures/ieee802.11_htc.pcap"));
    // The directory is shown first because the name typed next has no path of its own and is
    // looked up there.
    test::showDirectory(chooser, QFileInfo(capture).absolutePath());
    test::typeFileName(chooser, QFileInfo(capture).fileName());
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
    // virtual, so the file dialog's own accept() still runs.
    static_cast<QDialog*>(chooser)->accept();  // the "Upload" button

    const std::optional<test::RecordedRequest> request = appliance.waitForRequest(10000);
    // The optional is empty if no request came within the ten seconds, so it must be checked
    // before it is used.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, QStringLiteral("PUT"));
    EXPECT_TRUE(request->target.contains(QStringLiteral("tok-1")));
    EXPECT_TRUE(request->target.contains(QStringLiteral("lab")));
    // One word of the comment is enough: the blank in "second floor" may be encoded in more than
    // one way in a URL.
    EXPECT_TRUE(request->target.contains(QStringLiteral("second")));
    QFile sent(capture);
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    // The body has to be the capture byte for byte, with no form fields around it; token, tags and
    // comments travel in the request's target.
    EXPECT_EQ(request->body, sent.readAll());
}

}  // namespace
}  // namespace pallex
