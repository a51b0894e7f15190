// Pallex-Helper: the login item that starts Pallex at login unless it runs already, then quits. Main thread.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>

#include "helper/HelperAppDelegate.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Pallex is started in its own bundle directory, as a program of its own that outlives the helper.
    pallex::helper::AppDelegate delegate(
        QDBusConnection::sessionBus(), QCoreApplication::applicationDirPath(),
        [](const QString& program) { return QProcess::startDetached(program, {}); });
    delegate.applicationDidFinishLaunching();
    return 0;
}
