// `pallex-cli sensors discover` against a real avahi-daemon on a private system bus: sensors announced with
// avahi-publish are printed as `sensors list` marks them, services that are not sensors are not, and nothing
// found (no daemon at all) is an answer, not a failure.
#include <gtest/gtest.h>

#include "peers/AvahiDaemon.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

class PallexCliSensorsAvahiTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString bus = daemon_.startBus();
        if (!bus.isEmpty()) GTEST_SKIP() << bus.toStdString();
        environment_ = daemon_.environment();
        // Never the developer's own session bus (the keyring lives there).
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
        // Start each test from an empty list of user sensors.
        for (const QString& line : cli({"sensors", "list"}).output.split('\n', Qt::SkipEmptyParts))
            ASSERT_EQ(cli({"sensors", "remove", line.section('\t', 0, 0)}).exitCode, 0);
    }

    ToolResult cli(const QStringList& arguments) { return runTool(PALLEX_CLI_PATH, arguments, environment_); }

    AvahiDaemon daemon_;
    QProcessEnvironment environment_;
};

TEST_F(PallexCliSensorsAvahiTest, DiscoverPrintsTheSensorsAnnouncedOnTheNetwork) {
    const QString started = daemon_.start();
    if (!started.isEmpty()) GTEST_SKIP() << "avahi-daemon cannot run here: " << started.toStdString();
    ASSERT_EQ(cli({"sensors", "add", "User", "user.lan"}).exitCode, 0);

    auto labAddress = daemon_.publishAddress("lab-pi.local", "192.0.2.7");
    auto lab = daemon_.publishService("lab-pi", "_ssh._tcp", 22, {"model=WLAN Pi M4"}, "lab-pi.local");
    auto usbAddress = daemon_.publishAddress("wlanpi-usb.local", "169.254.42.1");
    auto usb = daemon_.publishService("wlanpi web", "_http._tcp", 80, {"id=wlanpi", "model=wlanpi"},
                                      "wlanpi-usb.local");
    auto nas = daemon_.publishService("nas", "_ssh._tcp", 22, {});  // an SSH server, not a sensor
    ASSERT_TRUE(labAddress && lab && usbAddress && usb && nas) << daemon_.log().toStdString();

    const ToolResult found = cli({"sensors", "discover", "--timeout", "4"});
    ASSERT_EQ(found.exitCode, 0) << found.errors.toStdString();
    EXPECT_EQ(found.output,
              "WLAN Pi M4\tlab-pi.local\t22\t(discovered)\nWLAN Pi\twlanpi-usb.local\t22\t(attached)\n");

    // Discovered sensors live in memory only: the next process has the user's list alone.
    EXPECT_EQ(cli({"sensors", "list"}).output, "User\tuser.lan\t22\n");
}

TEST_F(PallexCliSensorsAvahiTest, DiscoverWithoutADaemonFindsNothingAndSaysSo) {
    const ToolResult none = cli({"sensors", "discover", "--timeout", "2"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.output, "");
    EXPECT_TRUE(none.errors.contains("No sensors found.")) << none.errors.toStdString();
    EXPECT_EQ(none.errors.count("Avahi daemon is not available"), 1)
        << "one line, however many browsers" << none.errors.toStdString();

    for (const QStringList& bad : {QStringList{"sensors", "discover", "--timeout", "0"},
                                   QStringList{"sensors", "discover", "--timeout", "soon"},
                                   QStringList{"sensors", "discover", "extra"}}) {
        const ToolResult refused = cli(bad);
        EXPECT_EQ(refused.exitCode, 2) << bad.join(' ').toStdString();
        EXPECT_FALSE(refused.errors.isEmpty());
    }
}

}  // namespace
}  // namespace pallex::test
