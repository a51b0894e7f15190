// The tray application started where there is no desktop session (a server, an SSH login): one clear line and
// exit status 1, not Qt's abort.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace pallex::test {
namespace {

TEST(PallexWithoutDisplay, SaysWhatIsMissingAndExitsWithOne) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    QProcess pallex;
    pallex.setProcessEnvironment(environment);
    pallex.start(QStringLiteral(PALLEX_APP_PATH), {});
    ASSERT_TRUE(pallex.waitForFinished(10000));
    EXPECT_EQ(pallex.exitStatus(), QProcess::NormalExit) << "ended by a signal (Qt's abort)";
    EXPECT_EQ(pallex.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(pallex.readAllStandardError()),
              "Pallex needs a desktop session, and none was found (DISPLAY and WAYLAND_DISPLAY are not set). "
              "pallex-cli captures without one.\n");
}

}  // namespace
}  // namespace pallex::test
