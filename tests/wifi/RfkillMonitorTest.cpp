// The radio's power from rfkill: real struct rfkill_event records fed through a FIFO, as /dev/rfkill delivers
// them (the present switches as ADD events on open, then one event per read), with a sysfs folder that says
// which switches belong to the adapter. Test main thread; the monitor reads on "pallex-rfkill".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rfkill.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "platform/UniqueFd.h"
#include "wifi/RfkillMonitor.h"
#include "wifi/WiFiClientNl80211.h"
#include "wifi/WiFiInterfaceNl80211.h"

namespace pallex::test {
namespace {

constexpr std::uint32_t kAdapterSwitch = 3;  // phy0's, listed in sysfs
constexpr std::uint32_t kOtherAdapter = 7;   // another adapter's
constexpr std::uint32_t kBluetoothSwitch = 0;

class RecordingDelegate final : public WiFiClientDelegate {
public:
    void bssidDidChangeForWiFiInterfaceWithName(const QString&) override {}
    void powerStateDidChangeForWiFiInterfaceWithName(const QString& name) override {
        calls << "power " + name;
    }
    void ssidDidChangeForWiFiInterfaceWithName(const QString&) override {}
    QStringList calls;
};

class RfkillMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        device_ = dir_.filePath(QStringLiteral("rfkill"));
        ASSERT_EQ(::mkfifo(device_.toLocal8Bit().constData(), 0600), 0);
        // Read and write: the FIFO never reaches its end while the test holds it, like the kernel's device.
        kernel_ = UniqueFd(::open(device_.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(kernel_.valid());
        sysfs_ = dir_.filePath(QStringLiteral("sys"));
    }

    // The adapter of wlan0 (phy0) owns these switches, as sysfs lists them.
    void adapterSwitches(std::initializer_list<std::uint32_t> indices, bool throughWiphy = false) {
        const QString folder = throughWiphy ? sysfs_ + QStringLiteral("/class/ieee80211/phy0")
                                            : sysfs_ + QStringLiteral("/class/net/wlan0/phy80211");
        for (std::uint32_t index : indices)
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/rfkill%1").arg(index)));
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    void send(std::uint32_t index, std::uint8_t type, std::uint8_t op, bool soft, bool hard) {
        rfkill_event event{};
        event.idx = index;
        event.type = type;
        event.op = op;
        event.soft = soft ? 1 : 0;
        event.hard = hard ? 1 : 0;
        ASSERT_EQ(::write(kernel_.get(), &event, RFKILL_EVENT_SIZE_V1), RFKILL_EVENT_SIZE_V1);
    }

    RfkillPaths paths() const { return {device_, sysfs_}; }

    std::unique_ptr<WiFiClientNl80211> client() {
        Nl80211InterfaceInfo info;
        info.ifindex = 999999;  // the kernel has no such interface: only rfkill is asked
        info.name = QStringLiteral("wlan0");
        info.wiphy = 0;
        std::vector<std::unique_ptr<WiFiInterfaceNl80211>> interfaces;
        interfaces.push_back(std::make_unique<WiFiInterfaceNl80211>(info, std::vector<WiFiChannel>{}, paths()));
        auto made = std::make_unique<WiFiClientNl80211>(std::move(interfaces));
        made->setDelegate(&delegate_);
        // nl80211's own events may not exist here; the radio's power is followed all the same.
        (void)made->startMonitoringEventWithType(WiFiEventType::Power);
        return made;
    }

    QTemporaryDir dir_;
    QString device_;
    QString sysfs_;
    UniqueFd kernel_;
    RecordingDelegate delegate_;
};

TEST_F(RfkillMonitorTest, TheAdaptersSwitchesDecideAndTheDelegateFollows) {
    adapterSwitches({kAdapterSwitch});
    send(kBluetoothSwitch, RFKILL_TYPE_BLUETOOTH, RFKILL_OP_ADD, false, false);
    send(kAdapterSwitch, RFKILL_TYPE_WLAN, RFKILL_OP_ADD, true, false);  // "Wi-Fi off"
    send(kOtherAdapter, RFKILL_TYPE_WLAN, RFKILL_OP_ADD, false, false);
    const std::unique_ptr<WiFiClientNl80211> wifi = client();
    WiFiInterface& interface = *wifi->interface();
    EXPECT_FALSE(interface.powerOn());

    // Switched on: the menu hears of it on the main thread, without asking.
    send(kAdapterSwitch, RFKILL_TYPE_WLAN, RFKILL_OP_CHANGE, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate_.calls.isEmpty(); }, 5000));
    EXPECT_TRUE(interface.powerOn());
    EXPECT_EQ(delegate_.calls, QStringList{QStringLiteral("power wlan0")});

    // Another adapter's switch and another radio's say nothing about this one.
    send(kOtherAdapter, RFKILL_TYPE_WLAN, RFKILL_OP_CHANGE, true, false);
    send(kBluetoothSwitch, RFKILL_TYPE_BLUETOOTH, RFKILL_OP_CHANGE, true, true);
    QTest::qWait(200);
    EXPECT_TRUE(interface.powerOn());
    EXPECT_EQ(delegate_.calls.size(), 1);

    // The hardware switch.
    send(kAdapterSwitch, RFKILL_TYPE_WLAN, RFKILL_OP_CHANGE, false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.calls.size() == 2; }, 5000));
    EXPECT_FALSE(interface.powerOn());

    // The switch goes with its adapter's driver: nothing blocks the radio any more.
    send(kAdapterSwitch, RFKILL_TYPE_WLAN, RFKILL_OP_DEL, false, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.calls.size() == 3; }, 5000));
    EXPECT_TRUE(interface.powerOn());
}

TEST_F(RfkillMonitorTest, StartingStateOfEachKindOfSwitch) {
    const struct Case {
        const char* what;
        std::uint8_t type;
        bool soft;
        bool hard;
        bool listed;
        bool throughWiphy;
        bool on;
    } cases[] = {
        {"soft-blocked", RFKILL_TYPE_WLAN, true, false, true, false, false},
        {"hard-blocked", RFKILL_TYPE_WLAN, false, true, true, false, false},
        {"unblocked", RFKILL_TYPE_WLAN, false, false, true, false, true},
        {"soft-blocked, found through the adapter's number", RFKILL_TYPE_WLAN, true, false, true, true,
         false},
        {"blocked, but not the adapter's", RFKILL_TYPE_WLAN, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(sysfs_).removeRecursively();
        if (c.listed) adapterSwitches({kAdapterSwitch}, c.throughWiphy);
        send(kAdapterSwitch, c.type, RFKILL_OP_ADD, c.soft, c.hard);
        const Result<std::unique_ptr<RfkillMonitor>> monitor =
            RfkillMonitor::start(QStringLiteral("wlan0"), 0u, paths());
        ASSERT_TRUE(monitor.ok()) << monitor.error().message;
        EXPECT_EQ((*monitor)->powerOn(), c.on);
    }

    // No rfkill at all: the radio counts as on.
    const Result<std::unique_ptr<RfkillMonitor>> missing =
        RfkillMonitor::start(QStringLiteral("wlan0"), 0u, {dir_.filePath(QStringLiteral("none")), sysfs_});
    ASSERT_FALSE(missing.ok());
    Nl80211InterfaceInfo info;
    info.name = QStringLiteral("wlan0");
    EXPECT_TRUE(WiFiInterfaceNl80211(info, {}, {dir_.filePath(QStringLiteral("none")), sysfs_}).powerOn());
}

}  // namespace
}  // namespace pallex::test
