// The Sensors pane's list follows the registry: empty state, favourites (user sensors start as one) marked,
// and changes shown as they happen. Test main thread.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>

#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"
#include "sensors/ui/SensorListPane.h"

namespace pallex {
namespace {

TEST(SensorListPaneUiTest, ListsTheRegistryAndFollowsItsChanges) {
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("pallex.conf")));
    PallexSensors sensors(preferences, nullptr, nullptr);
    SensorListPane pane(sensors);
    pane.show();
    EXPECT_FALSE(pane.list()->isVisible());
    EXPECT_EQ(pane.list()->count(), 0);

    sensors.addSensorWithName(QStringLiteral("Lobby"), QStringLiteral("10.0.0.7"), std::nullopt, 0);
    sensors.addSensorWithName(QStringLiteral("Lab"), QStringLiteral("lab.local"), 2222, 1);
    ASSERT_EQ(pane.list()->count(), 2);
    EXPECT_TRUE(pane.list()->isVisible());
    EXPECT_EQ(pane.list()->item(0)->text(), QStringLiteral("\u2605 Lobby \u2014 10.0.0.7")) << "a favourite";

    QVariantMap plain = *sensors.sensorAtIndex(1);
    plain.insert(QStringLiteral("favorite"), false);
    ASSERT_TRUE(sensors.replaceSensorAtIndex(1, plain));
    EXPECT_EQ(pane.list()->item(1)->text(), QStringLiteral("Lab \u2014 lab.local"));

    ASSERT_TRUE(sensors.removeSensor(*sensors.sensorAtIndex(0)));
    EXPECT_EQ(pane.list()->count(), 1);
}

}  // namespace
}  // namespace pallex
