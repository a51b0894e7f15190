// Pallex-Helper's launch logic. Main thread only.
#include "helper/HelperAppDelegate.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "app/BundleIdentifiers.h"

namespace pallex::helper {

AppDelegate::AppDelegate(QDBusConnection bus, QString helperBundlePath, Launcher launcher)
    : bus_(std::move(bus)), helperBundlePath_(std::move(helperBundlePath)), launcher_(std::move(launcher)) {}

QStringList AppDelegate::runningApplications() const {
    // Without a connection there is no bus interface to ask, so both are checked before the call.
    if (!bus_.isConnected() || bus_.interface() == nullptr) return {};
    const QDBusReply<QStringList> names = bus_.interface()->registeredServiceNames();
    return names.isValid() ? names.value() : QStringList{};
}

std::optional<QString> AppDelegate::enclosingBundlePath(const QString& helperBundlePath) {
    // Made absolute and cleaned first, because a ".." or "." left in the path would count as a
    // component below.
    const QString cleaned = QDir::cleanPath(QDir(helperBundlePath).absolutePath());
    QStringList components = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // At least one component must remain after four are dropped.
    // /opt/P/Contents/Library/LoginItems/H has six and gives /opt/P; a path of exactly four would
    // give the root, so it yields nothing.
    if (components.size() <= 4) return std::nullopt;
    components.resize(components.size() - 4);
    return QLatin1Char('/') + components.join(QLatin1Char('/'));
}

std::optional<QString> AppDelegate::pallexExecutablePath(const QString& helperBundlePath) {
    const QString name = QLatin1String(kPallexExecutableName);
    // The relative step to bin/ is resolved against the helper's directory, not the current one,
    // so the installed tree can be moved as a whole.
    const QString installed = QDir::cleanPath(
        QDir(helperBundlePath).absoluteFilePath(QStringLiteral(PALLEX_LIBEXEC_TO_BIN "/") + name));
    // The installed layout wins; the enclosing bundle is tried only when no executable is found
    // there.
    if (QFileInfo(installed).isExecutable()) return installed;
    const std::optional<QString> bundle = enclosingBundlePath(helperBundlePath);
    if (!bundle) return std::nullopt;
    const QString inBundle = QDir(*bundle).filePath(name);
    if (!QFileInfo(inBundle).isExecutable()) return std::nullopt;
    return inBundle;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The whole list is scanned before deciding, whatever its order.
    bool running = false;
    // A bus that cannot be asked gives an empty list, so Pallex then counts as not running and is
    // started.
    for (const QString& name : runningApplications()) {
        if (name == QLatin1String(kPallexBundleIdentifier)) running = true;
    }
    if (running) return;

    const std::optional<QString> program = pallexExecutablePath(helperBundlePath_);
    if (!program) {
        std::fprintf(stderr, "Pallex-Helper found no Pallex installed beside it (%s); nothing to start\n",
                     qPrintable(helperBundlePath_));
        return;
    }
    launched_ = true;
    if (!launcher_(*program))
        std::fprintf(stderr, "Pallex-Helper could not start %s\n", qPrintable(*program));
}

}  // namespace pallex::helper
