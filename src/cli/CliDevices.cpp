// `pallex-cli devices list`, and finding the device `capture --device` names. Main thread; device
// initialisation runs on the manager's thread while the event loop waits for it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/CliCommands.h"
#include "cli/CliDevices.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "devices/PallexCaptureDeviceIEEE80215RapidConnect.h"
#include "devices/PallexCaptureDeviceManager.h"
#include "devices/UsbDeviceIdentification.h"

namespace pallex::cli {
namespace {

// Initialisation is quick for every device built so far; a device that takes longer is listed as not ready.
constexpr int kInitializeWaitMs = 5000;

// Runs the event loop until each device reports ready or kInitializeWaitMs has passed. It returns
// nothing, so a caller must still check isReady() on the device it wants: after the timeout some
// may not be ready. With no devices, allReady is true at once and there is no wait.
void waitForInitialization(const PallexCaptureDeviceManager& manager) {
    QElapsedTimer waited;
    waited.start();
    auto allReady = [&manager] {
        for (const auto& device : manager.devices()) {
            if (!device->isReady()) return false;
        }
        return true;
    };
    while (!allReady() && waited.elapsed() < kInitializeWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // One more pass handles events still queued when the loop ended, including when it never ran.
    QCoreApplication::processEvents();
}

// For a device the manager has built: the protocol comes from the object itself, and a device that
// is not an IEEE80215 one gets "-".
QString protocolOf(const PallexCaptureDevice& device) {
    if (const auto* ieee80215 = dynamic_cast<const PallexCaptureDeviceIEEE80215*>(&device)) {
        return PallexCaptureDeviceIEEE80215::nameForProtocol(ieee80215->protocol());
    }
    return QStringLiteral("-");
}

// For an attached unit with no device object, where only the USB kind is known. The switch has no
// default, so a kind it does not list falls through to the final "-".
QString protocolOf(UsbDeviceKind kind) {
    switch (kind) {
        case UsbDeviceKind::RapidConnect:
        case UsbDeviceKind::CC2531:
            return PallexCaptureDeviceIEEE80215::nameForProtocol(PallexDeviceProtocolZigbee);
        case UsbDeviceKind::CC2540:
        case UsbDeviceKind::UbertoothZero:
        case UsbDeviceKind::UbertoothOne:
            return PallexCaptureDeviceIEEE80215::nameForProtocol(PallexDeviceProtocolBluetoothLE);
        case UsbDeviceKind::WiFiCoconut:
        case UsbDeviceKind::Nomad:
        case UsbDeviceKind::Clip:
            return QStringLiteral("Wi-Fi");
        case UsbDeviceKind::iOS:
            return QStringLiteral("Ethernet");
    }
    return QStringLiteral("-");
}

// Builds a manager and fills it before handing it over: the scan must come before the wait, which
// looks only at devices already listed. PALLEX_SYSFS_ROOT replaces the root directory "/" when it
// is set.
std::unique_ptr<PallexCaptureDeviceManager> scannedManager() {
    auto manager = std::make_unique<PallexCaptureDeviceManager>(PallexCaptureDeviceManager::Options{
        qEnvironmentVariable("PALLEX_SYSFS_ROOT", QStringLiteral("/"))});
    manager->rescanNow();
    waitForInitialization(*manager);
    return manager;
}

}  // namespace

int runDevices(const QStringList& arguments) {
    if (arguments.value(0) == QLatin1String("--help") || arguments.value(0) == QLatin1String("-h")) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    // The whole argument list must equal "list", so a bare "devices" and "devices list extra" both
    // end with status 2.
    if (arguments != QStringList{QStringLiteral("list")}) {
        std::fprintf(stderr, "pallex-cli devices: the command is \"devices list\"\n");
        return 2;
    }
    const std::unique_ptr<PallexCaptureDeviceManager> manager = scannedManager();
    // Having nothing attached is not an error: the status is 0, and the message goes to standard
    // error so that standard output holds only the table.
    if (manager->units().empty()) {
        std::fprintf(stderr, "No supported capture device is attached.\n");
        return 0;
    }
    std::printf("%-32s %-13s %-28s %s\n", "NAME", "PROTOCOL", "KEY", "STATE");
    for (const auto& entry : manager->units()) {
        const auto& key = entry.first;
        const auto& unit = entry.second;
        // Units are everything recognised as attached, devices only those the manager has built,
        // and a unit's key equals its device's path. A unit without a match is still listed, with
        // the protocol of its kind and "not supported yet".
        const auto device = std::find_if(manager->devices().begin(), manager->devices().end(),
                                         [&key](const auto& d) { return d->path() == key; });
        const QString protocol = device != manager->devices().end() ? protocolOf(**device) : protocolOf(unit.kind);
        const char* state = device == manager->devices().end() ? "not supported yet"
                            : (*device)->isReady()             ? "ready"
                                                               : "not ready";
        std::printf("%-32s %-13s %-28s %s\n", qPrintable(unit.name), qPrintable(protocol), qPrintable(key), state);
    }
    return 0;
}

// Tries the built devices first, then attached units without a device, then a path. The order
// matters: a built device also appears among the units, so checking units first would report it as
// one Pallex cannot capture from. Success returns the manager with the device; on an error the
// manager is destroyed along with the local choice.
Result<CaptureDeviceChoice> chooseCaptureDevice(const QString& nameOrKey) {
    CaptureDeviceChoice choice;
    choice.manager = scannedManager();
    std::vector<std::shared_ptr<PallexCaptureDevice>> matches;
    for (const auto& device : choice.manager->devices()) {
        // The key must match exactly, while the name may differ in case.
        if (device->path() == nameOrKey || device->name().compare(nameOrKey, Qt::CaseInsensitive) == 0) {
            matches.push_back(device);
        }
    }
    // Two sticks of the same model can share a name. Rather than pick one, this fails with EINVAL
    // and lists both keys, either of which then selects a single device.
    if (matches.size() > 1) {
        QStringList keys;
        for (const auto& device : matches) keys << device->path();
        return Error{EINVAL, QStringLiteral("%1 names %2 devices; choose one by its key: %3")
                                 .arg(nameOrKey)
                                 .arg(matches.size())
                                 .arg(keys.join(QStringLiteral(", ")))
                                 .toStdString()};
    }
    if (matches.size() == 1) {
        choice.device = matches.front();
        // The wait in scannedManager may have timed out, so readiness is checked again here and a
        // late device gives EAGAIN.
        if (!choice.device->isReady()) {
            return Error{EAGAIN, QStringLiteral("%1 is not ready").arg(choice.device->name()).toStdString()};
        }
        return choice;
    }
    // No device matched, so a unit that does has no device object and gives ENOTSUP. This comes
    // before the path check so that such a unit, if its key starts with a slash, is not driven as
    // a RapidConnect stick.
    for (const auto& [key, unit] : choice.manager->units()) {
        if (key == nameOrKey || unit.name.compare(nameOrKey, Qt::CaseInsensitive) == 0) {
            return Error{ENOTSUP, QStringLiteral("%1 (%2) is attached, but this version of Pallex cannot capture "
                                                 "from it yet")
                                      .arg(unit.name, key)
                                      .toStdString()};
        }
    }
    // A serial port named directly: a RapidConnect stick, whatever the port says it is (a stick behind another
    // bridge, a pty).
    if (nameOrKey.startsWith(QLatin1Char('/'))) {
        if (!QFileInfo::exists(nameOrKey)) {
            return Error{ENOENT, QStringLiteral("There is no serial port %1").arg(nameOrKey).toStdString()};
        }
        // This stick is not in the manager's list, so waitForInitialization never covered it and
        // its ready flag has to be set by hand.
        auto stick = std::make_shared<PallexCaptureDeviceIEEE80215RapidConnect>(
            QStringLiteral("RapidConnect Zigbee USB Stick"), nameOrKey);
        stick->setReady(true);  // nothing to prepare: the capture opens the port
        choice.device = std::move(stick);
        return choice;
    }
    QStringList attached;
    for (const auto& [key, unit] : choice.manager->units()) attached << QStringLiteral("%1 (%2)").arg(unit.name, key);
    // The two-argument arg() fills both places in one pass, so a percent sign in the typed name is
    // not taken for a placeholder.
    return Error{ENODEV, (attached.isEmpty()
                              ? QStringLiteral("No capture device %1: none is attached").arg(nameOrKey)
                              : QStringLiteral("No capture device %1; attached: %2")
                                    .arg(nameOrKey, attached.join(QStringLiteral(", "))))
                             .toStdString()};
}

}  // namespace pallex::cli
