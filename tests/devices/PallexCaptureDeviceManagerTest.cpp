// The device manager on sysfs trees built by the test: the identification table and its keys, the RapidConnect
// stick found through its serial port in either order of arrival, hot-plug by polling, and coalesced rescans
// (a request during a scan brings exactly one more scan).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "devices/PallexCaptureDeviceIEEE80215Ubertooth.h"
#include "devices/PallexCaptureDeviceManager.h"
#include "devices/PallexCaptureDeviceWiFiCoconut.h"
#include "devices/PallexCaptureDeviceiOS.h"
#include "devices/SysfsDeviceTree.h"
#include "devices/SysfsTreeBuilder.h"
#include "devices/UsbDeviceIdentification.h"

namespace pallex::test {
namespace {

TEST(UsbDeviceIdentification, Table) {
    struct Case {
        const char* what;
        UsbDeviceInfo unit;
        std::optional<std::pair<QString, QString>> expected;  // name, key
    };
    // A missing string and an empty one are different inputs: nullopt means the unit reports none,
    // while QString() is a serial number that is present but empty. The table covers both for the
    // Ubertooth.
    auto unit = [](std::uint16_t v, std::uint16_t p, std::optional<QString> serial = std::nullopt,
                   std::optional<QString> product = std::nullopt) {
        UsbDeviceInfo u;
        u.vendorId = v;
        u.productId = p;
        u.serial = std::move(serial);
        u.product = std::move(product);
        return u;
    };
    // The port used as a key is the last part of this path, so /sys/bus/usb/devices/1-1.2 gives
    // 1-1.2 and the short /s/3-4 gives 3-4.
    auto atPort = [](UsbDeviceInfo u, const char* sysPath) {
        u.sysPath = QString::fromLatin1(sysPath);
        return u;
    };
    // A 24-character Apple serial gets a hyphen after its eighth character, giving a key of 25.
    // The table also has one of 24 characters that already contains a hyphen (8 + 1 + 15); it must
    // stay as it is, so length alone does not decide.
    const QString udid24 = QStringLiteral("00008030001A2B3C4D5E6F70");
    const QString udid40 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    using P = std::pair<QString, QString>;
    // Apple units are told apart by their product string, whatever its case, and the name keeps
    // the unit's own spelling, as in IPAD. In "Clip Nomad" the Nomad wins. An Ubertooth serial is
    // a key up to 41 characters; beyond that, or when it is empty or missing, the port is used,
    // and without a port the ids. Other units skip the port: a RapidConnect with 64 characters
    // gets 10C4:88A4 although its port is known. The CC25xx keys ignore the serial.
    const Case cases[] = {
        {"iPhone, 24-character serial", unit(0x05AC, 0x12A8, udid24, QStringLiteral("iPhone")),
         P{"iPhone", "00008030-001A2B3C4D5E6F70"}},
        {"iPad, 40-character serial unchanged", unit(0x05AC, 0x12AB, udid40, QStringLiteral("IPAD")),
         P{"IPAD", udid40}},
        {"Apple serial with a hyphen unchanged", unit(0x05AC, 0x12A8, QStringLiteral("00008030-001A2B3C4D5E6F7"),
                                                      QStringLiteral("iPod")),
         P{"iPod", "00008030-001A2B3C4D5E6F7"}},
        {"Apple keyboard", unit(0x05AC, 0x0250, udid24, QStringLiteral("Apple Keyboard")), std::nullopt},
        {"Apple unit without a product string", unit(0x05AC, 0x12A8, udid24), std::nullopt},
        {"Ubertooth One without serial or port", unit(0x1D50, 0x6002), P{"Ubertooth One", "1D50:6002"}},
        {"Ubertooth One without serial: its port", atPort(unit(0x1D50, 0x6002), "/sys/bus/usb/devices/1-1.2"),
         P{"Ubertooth One", "1-1.2"}},
        {"Ubertooth One with an empty serial: its port", atPort(unit(0x1D50, 0x6002, QString()), "/s/3-4"),
         P{"Ubertooth One", "3-4"}},
        {"Ubertooth Zero", atPort(unit(0x1D50, 0x6000, QStringLiteral("ut0-17")), "/s/1-1"),
         P{"Ubertooth Zero", "ut0-17"}},
        {"Ubertooth serial of 41 characters", atPort(unit(0x1D50, 0x6002, QString(41, QLatin1Char('b'))), "/s/1-1"),
         P{"Ubertooth One", QString(41, QLatin1Char('b'))}},
        {"Ubertooth serial of 42 characters, longer than the driver reads: its port",
         atPort(unit(0x1D50, 0x6002, QString(42, QLatin1Char('b'))), "/s/1-1"), P{"Ubertooth One", "1-1"}},
        {"serial of 64 characters", unit(0x1D50, 0x6002, QString(64, QLatin1Char('a'))),
         P{"Ubertooth One", "1D50:6002"}},
        {"any other unit with a serial of 64 characters: its ids",
         atPort(unit(0x10C4, 0x88A4, QString(64, QLatin1Char('a'))), "/s/1-1"),
         P{"RapidConnect Zigbee USB Stick", "10C4:88A4"}},
        {"RapidConnect", unit(0x10C4, 0x88A4, QStringLiteral("RC01")), P{"RapidConnect Zigbee USB Stick", "RC01"}},
        {"another CP210x bridge", unit(0x10C4, 0xEA60, QStringLiteral("0001")), std::nullopt},
        {"WiFi Coconut", unit(0x148F, 0x5370), P{"WiFi Coconut", "148F:5370"}},
        {"Nomad and Clip in one product string", unit(0x1D6B, 0x0104, QStringLiteral("N1"), QStringLiteral("Clip Nomad")),
         P{"Oscium Nomad", "N1"}},
        {"Clip", unit(0x1D6B, 0x0104, QStringLiteral("C1"), QStringLiteral("hamina clip")), P{"Hamina Clip", "C1"}},
        {"gadget that is neither", unit(0x1D6B, 0x0104, QStringLiteral("G1"), QStringLiteral("Gadget")), std::nullopt},
        {"CC2531 fixed key", unit(0x0451, 0x16AE, QStringLiteral("ABC")), P{"CC2531EMK-USB", "CC2531"}},
        {"CC2540 fixed key", unit(0x0451, 0x16B3), P{"CC2540EMK-USB", "CC2540"}},
        {"anything else", unit(0x046D, 0xC52B), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<IdentifiedUnit> found = UsbDeviceIdentification::identify(c.unit);
        // Both optionals agree once this passes, so the expected pair can be read below whenever a
        // unit was found.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(found->name, c.expected->first) << c.what;
            EXPECT_EQ(found->key, c.expected->second) << c.what;
        }
    }
}

TEST(SysfsDeviceTree, ReadsUnitsAndWalksPortsUpToTheirUsbDevice) {
    SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4, QStringLiteral("RC01"), QStringLiteral("RapidConnect"));
    sysfs.addTty("1-1", "ttyUSB0");
    const SysfsDeviceTree tree(sysfs.root());
    const std::vector<UsbDeviceInfo> units = tree.usbDevices();
    // Stops the test before the first entry is read if the list is empty.
    ASSERT_EQ(units.size(), 1u);  // the interface directory has no ids
    EXPECT_EQ(units[0].vendorId, 0x10C4);
    EXPECT_EQ(units[0].productId, 0x88A4);
    EXPECT_EQ(units[0].serial, QStringLiteral("RC01"));
    EXPECT_EQ(units[0].bcdDevice, 0x0100);
    const std::vector<SerialPortInfo> ports = tree.serialPorts();
    // The test adds a single port, and ttyS0 comes with the built tree: a port that has no USB
    // device above it. It sorts before ttyUSB0, which the indexes below depend on.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].ttyName, "ttyS0");
    EXPECT_FALSE(ports[0].usbParent);
    EXPECT_EQ(ports[1].devicePath, "/dev/ttyUSB0");
    // The port is linked to its unit by walking up the tree, and this is what lets the manager
    // tell a RapidConnect stick's port from other serial ports.
    ASSERT_TRUE(ports[1].usbParent);
    EXPECT_EQ(ports[1].usbParent->productId, 0x88A4);
}

// The installed udev rule opens exactly the USB units that are captured from directly (the Onsite adapters
// and phones are reached through the network and the system's tools), each a unit the table recognises, and
// the RapidConnect stick's serial port.
TEST(PallexUdevRule, CoversTheUnitsCapturedOverUsbAndSerial) {
    // Reads the rules file from the source tree, found relative to the fixtures directory, so an
    // edit to the rules is tested without installing them.
    QFile rules(QStringLiteral(PALLEX_FIXTURES_DIR "/../../resources/udev/70-pallex.rules"));
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    // The ids must be written in lower-case hexadecimal, and the uaccess tag must end the line.
    // The three groups are the subsystem, the vendor and the product. ATTRS? accepts both the ATTR
    // and the ATTRS form.
    const QRegularExpression rule(QStringLiteral(
        R"re(^SUBSYSTEM=="(usb|tty)".*ATTRS?\{idVendor\}=="([0-9a-f]{4})", ATTRS?\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess"$)re"));
    QStringList covered;
    for (const QByteArray& raw : rules.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Blank lines, comments, and ACTION and LABEL lines are passed over. Whatever else stands
        // in the file has to be a device rule in the expected form, so a new kind of line fails
        // here until the test learns about it.
        if (line.isEmpty() || line.startsWith('#') || line.startsWith("ACTION") || line.startsWith("LABEL")) continue;
        const QRegularExpressionMatch match = rule.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        covered << match.captured(1) + " " + match.captured(2) + ":" + match.captured(3);
        // The unit carries nothing but its ids, so a rule passes only if the table can name the
        // unit from those. A rule for an iPhone would fail, since Apple units need a product
        // string.
        UsbDeviceInfo unit;
        unit.vendorId = static_cast<std::uint16_t>(match.captured(2).toUInt(nullptr, 16));
        unit.productId = static_cast<std::uint16_t>(match.captured(3).toUInt(nullptr, 16));
        EXPECT_TRUE(UsbDeviceIdentification::identify(unit)) << line.toStdString();
    }
    // The comparison includes order and repeats, so adding, removing or moving a rule means
    // changing this list. The stick appears twice, once as a USB device and once as a serial port.
    EXPECT_EQ(covered, QStringList({"usb 0451:16ae", "usb 0451:16b3", "usb 1d50:6000", "usb 1d50:6002",
                                    "usb 148f:5370", "usb 10c4:88a4", "tty 10c4:88a4"}));
}

// Writes the manager's notices as lines into one list, so a test can compare their kind, device
// and order in one step. The list has no lock, so the notices have to arrive on the thread that
// runs the test.
class Recorder final : public PallexCaptureDeviceManagerDelegate {
public:
    void didAddDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& d) override {
        log << "add " + d->path();
    }
    void didInitializeDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& d) override {
        // Checked inside the callback, because the device must already be ready when the notice is
        // given, not some time later.
        EXPECT_TRUE(d->isReady());
        log << "ready " + d->path();
    }
    void didFailToInitializeDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& d,
                                   const QString& reason) override {
        // No test expects this line. Recording it makes an unexpected failure show up wherever the
        // whole list is compared.
        log << "failed " + d->path() + ": " + reason;
    }
    void didRemoveDevice(PallexCaptureDeviceManager&, const std::shared_ptr<PallexCaptureDevice>& d) override {
        log << "remove " + d->path();
    }
    QStringList log;
};

// Cuts the manager off from the real machine: it reads the built tree and does not listen to udev.
// With an hour between polls, scans happen when a test asks for them, unless the test shortens the
// interval itself. The 100 ms delay is the window in which requests are merged.
PallexCaptureDeviceManager::Options treeOptions(const SysfsTreeBuilder& sysfs) {
    PallexCaptureDeviceManager::Options options;
    options.sysfsRoot = sysfs.root();
    options.useUdev = false;
    options.coalesceDelay = std::chrono::milliseconds(100);
    options.pollInterval = std::chrono::hours(1);
    return options;
}

TEST(PallexCaptureDeviceManager, TwoCC2531AreOneEntry) {
    SysfsTreeBuilder sysfs;
    // The serial numbers differ on purpose. Both units still get the fixed key CC2531, so the
    // second falls on the same entry of the map; the third unit is not recognised and adds
    // nothing.
    sysfs.addUsbDevice("1-1", 0x0451, 0x16AE, QStringLiteral("A"));
    sysfs.addUsbDevice("1-2", 0x0451, 0x16AE, QStringLiteral("B"));
    sysfs.addUsbDevice("1-3", 0x046D, 0xC52B);
    PallexCaptureDeviceManager manager(treeOptions(sysfs));
    manager.rescanNow();
    ASSERT_EQ(manager.units().size(), 1u);
    EXPECT_EQ(manager.units().begin()->first, "CC2531");
    EXPECT_EQ(manager.units().begin()->second.name, "CC2531EMK-USB");
}

// The units captured through their own tools get their device classes, keyed as the tools expect.
TEST(PallexCaptureDeviceManager, CreatesTheCoconutAndPhoneDevices) {
    SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-1", 0x148F, 0x5370, QStringLiteral("C0C0"));
    sysfs.addUsbDevice("1-2", 0x05AC, 0x12A8, QStringLiteral("00008101001A2B3C4D5E6F70"), QStringLiteral("iPhone"));
    PallexCaptureDeviceManager manager(treeOptions(sysfs));
    manager.rescanNow();
    ASSERT_EQ(manager.devices().size(), 2u);
    // The devices are told apart by name, so the order in which the manager lists them does not
    // matter.
    for (const auto& device : manager.devices()) {
        if (device->name() == "WiFi Coconut") {
            EXPECT_NE(dynamic_cast<PallexCaptureDeviceWiFiCoconut*>(device.get()), nullptr);
            EXPECT_EQ(device->path(), "C0C0");
            EXPECT_EQ(device->dataLinkType(), 127);
        } else {
            EXPECT_EQ(device->name(), "iPhone");
            EXPECT_NE(dynamic_cast<PallexCaptureDeviceiOS*>(device.get()), nullptr);
            EXPECT_EQ(device->path(), "00008101-001A2B3C4D5E6F70");
            EXPECT_EQ(device->dataLinkType(), 1);
        }
    }
}

// An Ubertooth is captured from: by serial number, or, without one, by the port it sits on; either way the
// device made for it finds that unit again.
TEST(PallexCaptureDeviceManager, CreatesUbertoothDevicesKeyedBySerialOrPort) {
    SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-1", 0x1D50, 0x6002, QStringLiteral("0000000000000000c0ffee0123456789"));
    sysfs.addUsbDevice("1-2.3", 0x1D50, 0x6000);
    Recorder recorder;
    PallexCaptureDeviceManager manager(treeOptions(sysfs));
    manager.setDelegate(&recorder);
    manager.rescanNow();
    ASSERT_EQ(manager.devices().size(), 2u);
    // Sorted by path, so the comparison below does not depend on the order of the devices either.
    std::map<QString, std::pair<QString, std::int64_t>> found;  // path -> name, product id
    for (const auto& device : manager.devices()) {
        const auto* ubertooth = dynamic_cast<PallexCaptureDeviceIEEE80215Ubertooth*>(device.get());
        ASSERT_NE(ubertooth, nullptr) << device->name().toStdString();
        EXPECT_EQ(ubertooth->dataLinkType(), 256);
        EXPECT_EQ(ubertooth->protocol(), PallexDeviceProtocolBluetoothLE);
        found[device->path()] = {device->name(), ubertooth->productId()};
    }
    EXPECT_EQ(found, (std::map<QString, std::pair<QString, std::int64_t>>{
                         {"0000000000000000c0ffee0123456789", {"Ubertooth One", 0x6002}},
                         {"1-2.3", {"Ubertooth Zero", 0x6000}}}));
    // Four lines are an add and a ready for each of the two devices. The ready lines come later,
    // through the event loop, which the wait keeps running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.size() >= 4; }, 5000));
    EXPECT_TRUE(recorder.log.contains("ready 1-2.3"));
    sysfs.removeUsbDevice("1-2.3");
    manager.rescanNow();
    ASSERT_EQ(manager.devices().size(), 1u);
    // Lets a notice that is still queued be delivered before the log is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.log.contains("remove 1-2.3"));
}

// The stick is listed once both its USB device and its port are there, whichever came first, under the
// port's path; it goes when the port goes.
TEST(PallexCaptureDeviceManager, RapidConnectThroughItsSerialPortInEitherOrder) {
    for (const bool portFirst : {false, true}) {
        SCOPED_TRACE(portFirst ? "port first" : "USB device first");
        SysfsTreeBuilder sysfs;
        // Another CP210x bridge with a port of its own is never a Zigbee stick.
        sysfs.addUsbDevice("1-2", 0x10C4, 0xEA60, QStringLiteral("0001"));
        sysfs.addTty("1-2", "ttyUSB1");
        Recorder recorder;
        PallexCaptureDeviceManager manager(treeOptions(sysfs));
        manager.setDelegate(&recorder);
        // Each order adds one half, scans, adds the other half and scans again. After the first
        // scan nothing may be listed, whichever half is there.
        if (portFirst) {
            sysfs.addTty("1-1", "ttyUSB0");
        } else {
            sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4, QStringLiteral("RC01"));
        }
        manager.rescanNow();
        EXPECT_TRUE(manager.devices().empty());
        if (portFirst) {
            sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4, QStringLiteral("RC01"));
        } else {
            sysfs.addTty("1-1", "ttyUSB0");
        }
        manager.rescanNow();
        ASSERT_EQ(manager.devices().size(), 1u);
        EXPECT_EQ(manager.devices()[0]->name(), "RapidConnect Zigbee USB Stick");
        EXPECT_EQ(manager.devices()[0]->path(), "/dev/ttyUSB0");
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.size() >= 2; }, 5000));
        EXPECT_EQ(recorder.log, QStringList({"add /dev/ttyUSB0", "ready /dev/ttyUSB0"}));
        manager.rescanNow();  // nothing changed: nothing said
        // Only the port is removed; the USB device stays in the tree. That must be enough to drop
        // the entry, because the device is opened through the port's path.
        sysfs.removeTty("ttyUSB0");
        manager.rescanNow();
        EXPECT_TRUE(manager.devices().empty());
        QCoreApplication::processEvents();
        // The full list shows that the scan without changes added no line and that the other
        // bridge was never announced.
        EXPECT_EQ(recorder.log, QStringList({"add /dev/ttyUSB0", "ready /dev/ttyUSB0", "remove /dev/ttyUSB0"}));
    }
}

TEST(PallexCaptureDeviceManager, ReadyIsNotAnnouncedForADeviceAlreadyGone) {
    SysfsTreeBuilder sysfs;
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4);
    sysfs.addTty("1-1", "ttyUSB0");
    Recorder recorder;
    PallexCaptureDeviceManager manager(treeOptions(sysfs));
    manager.setDelegate(&recorder);
    // No event loop runs between this scan and the next, so the notice that the device is ready is
    // still waiting when the port disappears. A wait or processEvents in between would undo what
    // this test sets up.
    manager.rescanNow();
    sysfs.removeTty("ttyUSB0");
    manager.rescanNow();  // before the initialisation's notice reaches the main thread
    // Gives the outdated notice time to be delivered, so its absence from the log means that it
    // was dropped and not merely late.
    QTest::qWait(200);
    EXPECT_EQ(recorder.log, QStringList({"add /dev/ttyUSB0", "remove /dev/ttyUSB0"}));
}

TEST(PallexCaptureDeviceManager, PollingFindsDevicesPluggedInLater) {
    SysfsTreeBuilder sysfs;
    PallexCaptureDeviceManager::Options options = treeOptions(sysfs);
    options.pollInterval = std::chrono::milliseconds(100);
    Recorder recorder;
    PallexCaptureDeviceManager manager(options);
    manager.setDelegate(&recorder);
    manager.startMonitoring();
    EXPECT_FALSE(manager.watchesUdev());
    // Longer than one poll interval, so at least one poll can pass over a tree without known units
    // before the first device appears.
    QTest::qWait(150);
    EXPECT_TRUE(recorder.log.isEmpty());
    // A poll may fall between these two calls. It then sees the USB device without its port and
    // lists nothing, and a later poll completes the entry; the same goes for the two removals
    // below.
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4);
    sysfs.addTty("1-1", "ttyUSB0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.contains("ready /dev/ttyUSB0"); }, 5000));
    sysfs.removeUsbDevice("1-1");
    sysfs.removeTty("ttyUSB0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.log.contains("remove /dev/ttyUSB0"); }, 5000));
}

TEST(PallexCaptureDeviceManager, RescansAreCoalescedAndOneDuringAScanIsNotLost) {
    SysfsTreeBuilder sysfs;
    PallexCaptureDeviceManager manager(treeOptions(sysfs));
    int applied = 0;
    // Counts scans whose results have been taken over, while scanCount is the manager's own count.
    // The connection has no receiver object, so the lambda runs on the thread that emits the
    // signal, and the plain int relies on that being the test's thread.
    QObject::connect(&manager, &PallexCaptureDeviceManager::scanApplied, [&applied] { ++applied; });
    manager.startMonitoring();
    // Starting to monitor already brings one scan. It has to be finished before the burst, or the
    // two could be merged and the counts below would be off by one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied == 1; }, 5000));

    // A burst: one scan.
    for (int i = 0; i < 5; ++i) manager.rescan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied == 2; }, 5000));
    // Three times the merging delay, so a surplus scan from the burst would have run by now and
    // raised the count above 2.
    QTest::qWait(300);
    EXPECT_EQ(manager.scanCount(), 2);

    // Requests while a scan runs: exactly one more scan after it.
    std::mutex mutex;
    std::condition_variable released;
    bool entered = false;
    bool release = false;
    // Holds the next scan at its start until the test lets it go, so the requests below are
    // certain to arrive while a scan is running. It has to run on a thread other than the test's,
    // since the test's thread is the one that sets release.
    manager.setScanStartedHook([&] {
        std::unique_lock lock(mutex);
        if (entered) return;  // only the first scan waits
        entered = true;
        // The condition covers both a wake-up without cause and a release that was set before the
        // wait began.
        released.wait(lock, [&] { return release; });
    });
    manager.rescan();
    // The flag is written by the scanning thread, so it is read under the same lock.
    ASSERT_TRUE(QTest::qWaitFor([&] { std::lock_guard lock(mutex); return entered; }, 5000));
    sysfs.addUsbDevice("1-1", 0x10C4, 0x88A4);
    sysfs.addTty("1-1", "ttyUSB0");
    // Two requests during the held scan must be remembered as one. The held scan is the third and
    // the one that follows is the fourth, so the expected total is 4 and not 5.
    manager.rescan();
    manager.rescan();
    {
        // Set under the lock, so the change cannot slip in between the waiting thread's check and
        // its going to sleep, where the notification would be missed.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied == 4; }, 5000));
    // Waits beyond the merging delay again, so a fifth scan would be seen.
    QTest::qWait(300);
    EXPECT_EQ(manager.scanCount(), 4);
    ASSERT_EQ(manager.devices().size(), 1u);
}

}  // namespace
}  // namespace pallex::test
