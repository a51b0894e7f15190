// Processor brand and Wi-Fi chipset read from fixture /proc and /sys trees, and from this machine's procfs.
// Test main thread.
#include <gtest/gtest.h>

#include <QFile>

#include "platform/Machine.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Points a Machine at a small directory tree that imitates one computer's /proc and /sys, so the
// expected answers are fixed whatever hardware runs the tests. The tests go from the processor's
// name to the list of wireless interfaces, then to the chipset behind an interface and its short
// name. One test uses a default Machine instead, to read the real procfs. A tree that does not
// exist is a valid input here and is expected to give empty results.
Machine fixtureMachine(const QString& name) {
    return Machine(fixturePath(QStringLiteral("machine/") + name));
}

TEST(MachineTest, ProcessorBrandFromCpuinfo) {
    EXPECT_EQ(fixtureMachine(QStringLiteral("intel-laptop")).processorBrand(),
              QStringLiteral("11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz"));
    EXPECT_EQ(fixtureMachine(QStringLiteral("armv7")).processorBrand(),
              QStringLiteral("ARMv7 Processor rev 10 (v7l)"));
    EXPECT_EQ(fixtureMachine(QStringLiteral("sbc-arm64")).processorBrand(), QString());  // names no model
    // A missing tree gives the same empty string as a cpuinfo without a model, not an error.
    EXPECT_EQ(fixtureMachine(QStringLiteral("missing")).processorBrand(), QString());
}

TEST(MachineTest, ReadsThisMachinesProcfs) {
    // procfs files report size 0; the reader must still get their text.
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    ASSERT_TRUE(cpuinfo.open(QIODevice::ReadOnly));
    const bool namesModel = cpuinfo.readAll().contains("model name");
    // Some kernels, often on ARM, print no such line, and then an empty brand would prove nothing.
    if (!namesModel) GTEST_SKIP() << "this kernel's cpuinfo names no model";
    EXPECT_FALSE(Machine().processorBrand().isEmpty());
}

TEST(MachineTest, WirelessInterfacesAreThoseWithAn80211Device) {
    EXPECT_EQ(fixtureMachine(QStringLiteral("intel-laptop")).wirelessInterfaceNames(),
              QStringList{QStringLiteral("wlp0s20f3")});
    // The lists are compared in order, and wlan0 coming first also decides the default chipset
    // checked further down.
    EXPECT_EQ(fixtureMachine(QStringLiteral("sbc-arm64")).wirelessInterfaceNames(),
              (QStringList{QStringLiteral("wlan0"), QStringLiteral("wlan1")}));
    EXPECT_TRUE(fixtureMachine(QStringLiteral("armv7")).wirelessInterfaceNames().isEmpty());
}

TEST(MachineTest, ChipsetFromTheDeviceOfEachBus) {
    struct Case {
        const char* machine;
        const char* interfaceName;
        WiFiChipset expected;
    };
    // Each row expects driver, bus, vendor ID and device ID. IDs are four hex digits, so a USB
    // vendor given as "bda" must come back as "0bda".
    const Case cases[] = {
        {"intel-laptop", "wlp0s20f3", {"iwlwifi", "pci", "8086", "a0f0"}},
        {"sbc-arm64", "wlan0", {"brcmfmac", "sdio", "02d0", "a9a6"}},
        // USB IDs come without leading zeros; the driver only through the link.
        {"sbc-arm64", "wlan1", {"rtl8xxxu", "usb", "0bda", "f179"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interfaceName);
        const std::optional<WiFiChipset> chipset =
            fixtureMachine(QString::fromLatin1(c.machine)).wifiChipset(QString::fromLatin1(c.interfaceName));
        // Stops the test here if there is no value, before the lines below dereference it.
        ASSERT_TRUE(chipset.has_value());
        EXPECT_EQ(chipset->driver, c.expected.driver);
        EXPECT_EQ(chipset->bus, c.expected.bus);
        EXPECT_EQ(chipset->vendorId, c.expected.vendorId);
        EXPECT_EQ(chipset->deviceId, c.expected.deviceId);
        EXPECT_EQ(chipset->name(), c.expected.deviceId);
    }
    // With no device ID to show, name() falls back to the driver.
    EXPECT_EQ((WiFiChipset{QStringLiteral("wcn36xx"), {}, {}, {}}).name(), QStringLiteral("wcn36xx"));
}

// The laptop's tree does hold a wireless device, so an empty answer comes from the name asked for.
// "../net/wlp0s20f3" leads back to that very device, and would find its chipset if the name were
// simply joined to the path.
TEST(MachineTest, NoChipsetWithoutADeviceOrOutsideSysClassNet) {
    const Machine laptop = fixtureMachine(QStringLiteral("intel-laptop"));
    EXPECT_FALSE(laptop.wifiChipset(QStringLiteral("lo")).has_value());  // virtual: no device
    EXPECT_FALSE(laptop.wifiChipset(QStringLiteral("wlan7")).has_value());
    EXPECT_FALSE(laptop.wifiChipset(QString()).has_value());
    // A name that would walk out of sys/class/net into another device's directory.
    EXPECT_FALSE(laptop.wifiChipset(QStringLiteral("../net/wlp0s20f3")).has_value());
    EXPECT_FALSE(laptop.wifiChipset(QStringLiteral("..")).has_value());
}

TEST(MachineTest, ChipsetNameOfTheFirstWirelessInterfaceByDefault) {
    EXPECT_EQ(fixtureMachine(QStringLiteral("intel-laptop")).wifiChipsetName(), QStringLiteral("a0f0"));
    EXPECT_EQ(fixtureMachine(QStringLiteral("sbc-arm64")).wifiChipsetName(), QStringLiteral("a9a6"));
    // Naming the interface reaches the second adapter, which the default passes over.
    EXPECT_EQ(fixtureMachine(QStringLiteral("sbc-arm64")).wifiChipsetName(QStringLiteral("wlan1")),
              QStringLiteral("f179"));
    // This tree has no wireless interface, so there is no first one to name and the result is
    // empty.
    EXPECT_EQ(fixtureMachine(QStringLiteral("armv7")).wifiChipsetName(), QString());
}

}  // namespace
}  // namespace pallex::test
