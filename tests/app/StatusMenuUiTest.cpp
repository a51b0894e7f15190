// The status menu's widgets: rebuilding it (sensors come and go, adapters are plugged in) keeps no submenus of
// earlier builds alive; the 2.4 GHz channels are headed by their widths; shortcuts are shown only where they
// work (the window's menu bar, not the tray).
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
#include "wifi/WiFiInterface.h"

namespace pallex::test {
namespace {

// These tests build a real AppDelegate and StatusMenu on the shared Preferences::standard() and
// read the resulting QMenu tree, so nothing is shown on screen. Defaults naming a temporary
// directory are registered first, then come the presenter and display, the controller that takes
// them, and last the menu that takes the controller. Entries are found by their visible titles, so
// rewording a title in the menu makes the lookups here fail.
TEST(StatusMenuUi, RebuildingAHundredTimesLeavesNoSubmenusBehind) {
    QTemporaryDir out;
    Preferences::standard().registerDefaults(MachineDefaults{out.path(), std::nullopt, false});
    QuietPresenter presenter;
    CaptureDisplay display;
    AppDelegate controller(Preferences::standard(), presenter, display);
    StatusMenu menu(controller, Preferences::standard());
    const auto liveSubmenus = [&] {
        // An object released with deleteLater() lives until its DeferredDelete event is delivered,
        // and no event loop runs here. Without this flush, submenus already given up would still
        // be counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The search is recursive, so submenus nested inside other submenus count too.
        return menu.menu()->findChildren<QMenu*>().size();
    };
    const qsizetype afterFirstBuild = liveSubmenus();
    // With no submenus at all, the final comparison would be 0 == 0 and prove nothing.
    ASSERT_GT(afterFirstBuild, 0) << "the menu has submenus (Upload Capture, Help, …)";
    // Keeping just one old submenu per rebuild would end at afterFirstBuild + 100.
    for (int i = 0; i < 100; ++i) menu.populateSubmenus();
    EXPECT_EQ(liveSubmenus(), afterFirstBuild);
}

// An adapter offering channels 1 and 6 at 20 MHz and channel 1 at 40 MHz.
class TwoWidthAdapter final : public WiFiInterface {
public:
    QString interfaceName() const override { return QStringLiteral("wlan0"); }
    std::optional<WiFiChannel> wlanChannel() const override { return std::nullopt; }
    std::vector<WiFiChannel> supportedWLANChannels() const override {
        return {{1, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
                {6, WiFiBand::Band2GHz, WiFiWidth::Width20MHz},
                {1, WiFiBand::Band2GHz, WiFiWidth::Width40MHz}};
    }
    WiFiDisconnection disassociate() override { return {}; }
    bool powerOn() const override { return true; }
    std::optional<QString> ssid() const override { return std::nullopt; }
    WiFiInterfaceMode interfaceMode() const override { return WiFiInterfaceMode::Station; }
};

// Looks only at the direct entries of the given menu and compares the whole text. Null means no
// such submenu, so test for it before using the result.
QMenu* submenuTitled(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->menu() != nullptr && action->text() == title) return action->menu();
    }
    return nullptr;
}

TEST(StatusMenuUi, TheTwoPointFourGigahertzChannelsAreHeadedByWidthAndShortcutsShowOnlyInTheWindow) {
    QTemporaryDir out;
    Preferences::standard().registerDefaults(MachineDefaults{out.path(), std::nullopt, false});
    QuietPresenter presenter;
    CaptureDisplay display;
    AppDelegate controller(Preferences::standard(), presenter, display);
    TwoWidthAdapter adapter;
    controller.setWiFiInterface(&adapter);
    StatusMenu menu(controller, Preferences::standard());
    // Qt emits this just before a menu pops up; emitting it by hand runs the connected slots
    // without opening a window.
    emit menu.menu()->aboutToShow();

    for (QMenu* root : {menu.menu(), menu.windowMenu()}) {
        QMenu* channels = submenuTitled(root, QStringLiteral("Capture on 2.4 GHz Channel"));
        ASSERT_NE(channels, nullptr);
        QStringList shown;
        for (const QAction* action : channels->actions()) {
            // Brackets keep a heading apart from a channel entry in the flat list.
            shown << (action->isSeparator() ? QStringLiteral("[%1]").arg(action->text()) : action->text());
        }
        // Channel 1 appears twice, once under each width it is offered at.
        EXPECT_EQ(shown, QStringList({"[20 MHz]", "1", "6", "[40 MHz]", "1"}));
    }

    const auto shortcutOf = [](QMenu* root, const QString& title) {
        for (const QAction* action : root->actions()) {
            if (action->text() == title) return action->shortcut();
        }
        // An empty sequence here would let the isEmpty() checks below pass for an entry that does
        // not exist.
        return QKeySequence(QStringLiteral("none"));
    };
    EXPECT_TRUE(shortcutOf(menu.menu(), QStringLiteral("Quit Pallex")).isEmpty());
    EXPECT_TRUE(shortcutOf(menu.menu(), QStringLiteral("Settings\u2026")).isEmpty());
    EXPECT_EQ(shortcutOf(menu.windowMenu(), QStringLiteral("Quit Pallex")), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(shortcutOf(menu.windowMenu(), QStringLiteral("Stop Capture")),
              QKeySequence(QStringLiteral("Ctrl+.")));

    // The window's menu follows a rebuild as the tray's does.
    menu.populateSubmenus();
    EXPECT_NE(submenuTitled(menu.windowMenu(), QStringLiteral("Capture on 2.4 GHz Channel")), nullptr);
}

}  // namespace
}  // namespace pallex::test
