// Entry point of the tray application (main thread): one Pallex per session, then the application object's
// lifecycle in the Qt event loop. A termination signal quits the way the Quit command does.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "PallexVersion.h"
#include "app/AppDelegate.h"
#include "app/BundleIdentifiers.h"
#include "app/CaptureCacheRecovery.h"
#include "app/CaptureFileNaming.h"
#include "app/LoginItems.h"
#include "app/SingleInstance.h"
#include "app/ui/PallexApplication.h"
#include "platform/Log.h"
#include "platform/PowerAssertion.h"
#include "platform/Preferences.h"
#include "platform/PreferencesFileWatcher.h"
#include "platform/UniqueFd.h"
#include "platform/UserNotifications.h"
#include "platform/Workspace.h"
#include "sensors/PallexSensors.h"
#include "settings/KeyringPreferenceStore.h"
#include "settings/SecretStore.h"
#include "ui/WidgetPresenter.h"

namespace {

int signalWriteFd = -1;

// Async-signal context: only write().
void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &byte, 1);
}

// Captures that earlier runs could not deliver: one notification each; a click reveals the file as it does
// for a saved capture.
void announceRecoveredCaptures(pallex::UserNotifications& notifications) {
    const pallex::Result<QString> cache = pallex::captureTemporaryDirectory();
    if (!cache) return;  // a capture reports it when it needs the folder
    const pallex::Result<pallex::CaptureCacheRecovery::Outcome> outcome =
        pallex::CaptureCacheRecovery(*cache).scan();
    if (!outcome) {
        pallex::logLine(outcome.error().message);
        return;
    }
    for (const QString& path : outcome->removed) {
        pallex::logLine(QStringLiteral("Removed a capture left by an earlier run more than a week ago: %1")
                            .arg(path)
                            .toStdString());
    }
    for (const pallex::Error& error : outcome->errors) pallex::logLine(error.message);
    for (const QString& path : outcome->recovered) {
        pallex::NotificationRequest request;
        request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        request.categoryIdentifier = QString::fromLatin1(pallex::AppDelegate::kCaptureDoneCategory);
        request.title = QStringLiteral("Recovered capture\u2026");
        request.body = QFileInfo(path).fileName();
        request.userInfo = {{QStringLiteral("uploader"), QStringLiteral("LocalSingle")},
                            {QStringLiteral("path"), path}};
        notifications.post(request);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a closed pipe (an analyser that quit) must return an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before QApplication, which needs a display.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s (%s)\n", pallex::kName, pallex::kVersion, pallex::kBuild);
        return 0;
    }
    // Without a display Qt's platform plugin aborts the process: say what is missing instead. A platform
    // chosen explicitly (offscreen, for tests and screenshots) is left to Qt.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("Pallex needs a desktop session, and none was found (DISPLAY and WAYLAND_DISPLAY are not "
                   "set). pallex-cli captures without one.\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pallex"));
    QApplication::setApplicationVersion(QString::fromLatin1(pallex::kVersion));
    // Ties windows to the installed desktop entry (Wayland's app id), hence to its name and icon.
    QApplication::setDesktopFileName(QString::fromLatin1(pallex::kPallexDesktopEntryIdentifier));
    // An agent: closing the last window (settings, a panel) does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    pallex::SingleInstance instance(QString::fromLatin1(pallex::kPallexBundleIdentifier));
    if (instance.claim() == pallex::SingleInstance::Role::Secondary) {
        const pallex::Result<void> reopened = instance.reopenRunningInstance();
        if (!reopened) {
            std::fprintf(stderr, "%s\n", reopened.error().message.c_str());
            return 1;
        }
        return 0;
    }

    // SIGTERM (the session ends) and SIGINT reach the event loop through a socket pair.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const pallex::UniqueFd signalRead(fds[0]);
    const pallex::UniqueFd signalWrite(fds[1]);
    signalWriteFd = signalWrite.get();

    const std::unique_ptr<pallex::Workspace> workspace = pallex::makeWorkspace();
    const std::unique_ptr<pallex::UserNotifications> notifications = pallex::makeUserNotifications();
    const std::unique_ptr<pallex::PowerAssertion> power = pallex::makePowerAssertion();
    pallex::LoginItems loginItems;
    pallex::WidgetPresenter presenter;
    pallex::PallexApplication::Services services;
    // The upload credentials live in the desktop keyring, never in the preferences file.
    pallex::KeyringPreferenceStore::install(pallex::Preferences::standard(), pallex::SecretStore::shared());
    services.preferences = &pallex::Preferences::standard();
    // pallex-cli prefs set while the tray runs: the menu and the settings panes follow.
    pallex::PreferencesFileWatcher preferencesWatcher(pallex::Preferences::standard(),
                                                      pallex::defaultPreferencesFilePath());
    services.presenter = &presenter;
    services.workspace = workspace.get();
    services.notifications = notifications.get();
    services.power = power.get();
    services.loginItems = &loginItems;
    services.sensors = &pallex::PallexSensors::sharedInstance();
    pallex::PallexApplication pallexApplication(services);

    QObject::connect(&instance, &pallex::SingleInstance::reopenRequested, &pallexApplication,
                     [&pallexApplication] { pallexApplication.applicationShouldHandleReopen(); });
    QObject::connect(&instance, &pallex::SingleInstance::actionRequested, &pallexApplication,
                     [&pallexApplication](const QString& name, const QVariantList& parameters) {
                         pallexApplication.activateAction(name, parameters);
                     });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &pallexApplication,
                     [&pallexApplication] { pallexApplication.applicationWillTerminate(); });
    QSocketNotifier signalNotifier(signalRead.get(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &pallexApplication, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalRead.get(), &byte, 1);
        pallexApplication.onQuit();
    });
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    pallexApplication.applicationWillFinishLaunching();
    QTimer::singleShot(0, &pallexApplication, [&pallexApplication, &notifications] {
        pallexApplication.applicationDidFinishLaunching();
        // After the launch, which registers the notification category whose click handling this reuses.
        if (notifications) announceRecoveredCaptures(*notifications);
    });
    const int status = QApplication::exec();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    return status;
}
