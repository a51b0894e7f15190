// The single-sensor capture dialog: the WLAN Pi form without an interface, the other form with one, both
// prefilled from the sensor's last choices, and the options read back as the controller gets them (the
// frequency from the channel's tag). Test main thread (offscreen QApplication).
#include "sensors/ui/SensorCaptureDialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "settings/ui/PallexCaptureSettingsView.h"

namespace pallex {
namespace {

const QVariantMap kSensor{{"name", "Lab Pi"}, {"address", "10.0.0.5"}, {"uuid", "u-1"}, {"type", "generic"}};

TEST(SensorCaptureDialogUiTest, TheFormFitsTheSensorAndStartsFromItsLastChoices) {
    SensorCaptureDialog plain(kSensor, false, std::nullopt);
    EXPECT_EQ(plain.windowTitle(), QStringLiteral("Capture on Lab Pi"));
    EXPECT_EQ(plain.startButton()->text(), QStringLiteral("Start Capture"));
    EXPECT_NE(plain.findChild<QLineEdit*>(), nullptr) << "a sensor that is not a WLAN Pi is asked for its interface";
    const SensorCaptureOptions first = plain.options();
    EXPECT_EQ(first.channelNumber, QStringLiteral("1"));
    EXPECT_EQ(first.frequency, 2412);

    SensorCaptureOptions remembered;
    remembered.interfaceName = QStringLiteral("wlan1mon");
    remembered.band = QStringLiteral("2.4 / 5 GHz");
    remembered.channelNumber = QStringLiteral("36");
    remembered.channelWidth = QStringLiteral("80 MHz");
    SensorCaptureDialog again(kSensor, false, remembered);
    const SensorCaptureOptions chosen = again.options();
    EXPECT_EQ(chosen.interfaceName, QStringLiteral("wlan1mon"));
    EXPECT_EQ(chosen.channelNumber, QStringLiteral("36"));
    EXPECT_EQ(chosen.channelWidth, QStringLiteral("80 MHz"));
    EXPECT_EQ(chosen.frequency, 5180);
    // What the script is then given: the interface without "mon", the width's number, the 80 MHz centre.
    const QMap<QString, QString> environment = SingleSensorCaptureSource::environmentFor(chosen, false);
    EXPECT_EQ(environment.value("INTERFACE_NAME"), QStringLiteral("wlan1"));
    EXPECT_EQ(environment.value("USER_INTERFACE_NAME"), QStringLiteral("wlan1mon"));
    EXPECT_EQ(environment.value("CHANNEL_WIDTH"), QStringLiteral("80"));
    EXPECT_EQ(environment.value("CENTER_FREQUENCY"), QStringLiteral("5210"));
    EXPECT_FALSE(environment.contains("SNAPLEN"));

    SensorCaptureDialog wlanpi(kSensor, true, std::nullopt);
    EXPECT_EQ(wlanpi.findChild<QLineEdit*>(), nullptr);
    const QMap<QString, QString> goEnvironment = SingleSensorCaptureSource::environmentFor(wlanpi.options(), true);
    EXPECT_EQ(goEnvironment.value("INTERFACE_NAME", "unset"), QString()) << "a WLAN Pi chooses its own interface";
    EXPECT_FALSE(goEnvironment.contains("USER_INTERFACE_NAME"));
}

}  // namespace
}  // namespace pallex
