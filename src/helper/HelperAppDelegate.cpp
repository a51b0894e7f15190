// Pallex-Helper's launch logic. Main thread only.
#include "helper/HelperAppDelegate.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <cstdio>

#include "app/BundleIdentifiers.h"

namespace pallex::helper {

AppDelegate::AppDelegate(QDBusConnection bus, QString helperBundlePath, Launcher launcher)
    : bus_(std::move(bus)), helperBundlePath_(std::move(helperBundlePath)), launcher_(std::move(launcher)) {}

QStringList AppDelegate::runningApplications() const {
    if (!bus_.isConnected() || bus_.interface() == nullptr) return {};
    const QDBusReply<QStringList> names = bus_.interface()->registeredServiceNames();
    return names.isValid() ? names.value() : QStringList{};
}

std::optional<QString> AppDelegate::enclosingBundlePath(const QString& helperBundlePath) {
    const QString cleaned = QDir::cleanPath(QDir(helperBundlePath).absolutePath());
    QStringList components = cleaned.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.size() <= 4) return std::nullopt;
    components.resize(components.size() - 4);
    return QLatin1Char('/') + components.join(QLatin1Char('/'));
}

void AppDelegate::applicationDidFinishLaunching() {
    // The whole list is scanned before deciding, whatever its order.
    bool running = false;
    for (const QString& name : runningApplications()) {
        if (name == QLatin1String(kPallexBundleIdentifier)) running = true;
    }
    if (running) return;

    const std::optional<QString> bundle = enclosingBundlePath(helperBundlePath_);
    if (!bundle) {
        std::fprintf(stderr, "Pallex-Helper is not installed inside Pallex (%s); nothing to start\n",
                     qPrintable(helperBundlePath_));
        return;
    }
    const QString program = QDir(*bundle).filePath(QLatin1String(kPallexExecutableName));
    launched_ = true;
    if (!launcher_(program)) std::fprintf(stderr, "Pallex-Helper could not start %s\n", qPrintable(program));
}

}  // namespace pallex::helper
