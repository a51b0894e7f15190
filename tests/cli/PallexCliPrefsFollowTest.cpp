// A running Pallex follows its preferences file while pallex-cli changes it: observers hear the new values,
// and nothing for keys that did not change.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/PreferencesFileWatcher.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

ToolResult cli(const QStringList& arguments) {
    return runTool(PALLEX_CLI_PATH, arguments);
}

TEST(PallexCliPrefsFollowTest, ChangesMadeByAnotherProcessReachTheObserversOfTheRunningApplication) {
    // No session bus: the keyring is never asked.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
    // The folder does not exist yet when the application starts: the first save by the tool creates it.
    Preferences preferences(defaultPreferencesFilePath());
    preferences.registerDefaults(MachineDefaults{});
    PreferencesFileWatcher watcher(preferences, defaultPreferencesFilePath());
    ASSERT_EQ(preferences.integerForKey(PreferenceKey::DwellTime), 250);
    ASSERT_FALSE(preferences.boolForKey(PreferenceKey::LaunchAtLogin));

    QVariantList dwell;
    preferences.observe(PreferenceKey::DwellTime, &watcher, [&dwell](const QVariant& v) { dwell.append(v); });
    QSignalSpy changes(&preferences, &Preferences::valueChanged);

    ASSERT_EQ(cli({"prefs", "set", "DwellTime", "400"}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(dwell.size(), 1, 5000);
    EXPECT_EQ(dwell.front().toLongLong(), 400);
    EXPECT_EQ(preferences.integerForKey(PreferenceKey::DwellTime), 400);

    // A second change, within the same second, and of another key read before.
    ASSERT_EQ(cli({"prefs", "set", "LaunchAtLogin", "YES"}).exitCode, 0);
    ASSERT_EQ(cli({"prefs", "set", "DwellTime", "500"}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(dwell.size(), 2, 5000);
    EXPECT_EQ(dwell.back().toLongLong(), 500);
    QTRY_VERIFY_WITH_TIMEOUT(preferences.boolForKey(PreferenceKey::LaunchAtLogin), 5000);

    // The application's own writes are not heard twice, and a rewrite with the same value is silent.
    changes.clear();
    preferences.setInteger(PreferenceKey::DwellTime, 600);
    ASSERT_EQ(cli({"prefs", "set", "DwellTime", "600"}).exitCode, 0);
    QTest::qWait(500);
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(dwell.back().toLongLong(), 600);
}

}  // namespace
}  // namespace pallex::test
