// The status menu's widgets: rebuilding it (sensors come and go, adapters are plugged in) keeps no submenus of
// earlier builds alive.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QTemporaryDir>

#include "app/AppDelegate.h"
#include "app/ui/StatusMenu.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestPresenters.h"

namespace pallex::test {
namespace {

TEST(StatusMenuUi, RebuildingAHundredTimesLeavesNoSubmenusBehind) {
    QTemporaryDir out;
    Preferences::standard().registerDefaults(MachineDefaults{out.path(), std::nullopt, false});
    QuietPresenter presenter;
    CaptureDisplay display;
    AppDelegate controller(Preferences::standard(), presenter, display);
    StatusMenu menu(controller, Preferences::standard());
    const auto liveSubmenus = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return menu.menu()->findChildren<QMenu*>().size();
    };
    const qsizetype afterFirstBuild = liveSubmenus();
    ASSERT_GT(afterFirstBuild, 0) << "the menu has submenus (Upload Capture, Help, …)";
    for (int i = 0; i < 100; ++i) menu.populateSubmenus();
    EXPECT_EQ(liveSubmenus(), afterFirstBuild);
}

}  // namespace
}  // namespace pallex::test
