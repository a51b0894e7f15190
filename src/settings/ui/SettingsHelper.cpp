// The settings window's single instance and its four panes. Main thread only.
#include "settings/ui/SettingsHelper.h"

#include <QApplication>
#include <QPointer>
#include <cstdlib>
#include <utility>

#include "platform/Log.h"
#include "platform/Preferences.h"
#include "platform/Workspace.h"
#include "settings/ui/AdvancedSettingsViewController.h"
#include "settings/ui/GeneralSettingsViewController.h"
#include "settings/ui/PallexSettingsWindowController.h"
#include "settings/ui/UploadSettingsViewController.h"

namespace pallex {
namespace {

// Keeps one settings window for the process and builds it when it is first asked for. setContext()
// stores what the panes need, and the first showSettings() passes it through window() and
// makePanes() into the controller, so the context has to be set before then. Hiding only closes
// the window; later calls show the same one again, with the pane it was left on.
struct State {
    SettingsContext context;
    std::unique_ptr<Workspace> platformWorkspace;  // when the context names none
    // Owned here for the life of the process; QPointer in case the application tears it down first.
    QPointer<PallexSettingsWindowController> window;
};

State& state() {
    static State instance;
    return instance;
}

// Indexed by the pane number given to showSettings(int): 2 is "upload". The strings must match the
// identifiers in makePanes(), or the selection finds nothing and the pane does not change.
const char* const kPaneIdentifiers[] = {"general", "sensors", "upload", "advanced"};

std::vector<SettingsPane> makePanes(const SettingsContext& context) {
    Preferences& preferences = context.preferences ? *context.preferences : Preferences::standard();
    // A reference into the shared state, not a local: the panes keep using the workspace after
    // this function returns, and a window built later reuses it.
    std::unique_ptr<Workspace>& platformWorkspace = state().platformWorkspace;
    if (!context.workspace && !platformWorkspace) platformWorkspace = makeWorkspace();
    Workspace& workspace = context.workspace ? *context.workspace : *platformWorkspace;
    std::vector<SettingsPane> panes;
    // The factories run in the window's constructor, after this function has returned. They
    // therefore copy the context and refer only to the preferences and workspace objects, which
    // live on.
    panes.push_back({QStringLiteral("general"), QStringLiteral("General"), QStringLiteral("gearshape"),
                     QSize(650, 590), [&preferences, &workspace, context] {
                         return std::make_unique<GeneralSettingsViewController>(preferences, workspace,
                                                                                context.presenter);
                     }});
    panes.push_back({QStringLiteral("sensors"), QStringLiteral("Sensors"), QStringLiteral("cube"),
                     QSize(650, 300), [context] {
                         return context.makeSensorsPane ? context.makeSensorsPane()
                                                        : std::make_unique<QWidget>();
                     }});
    panes.push_back({QStringLiteral("upload"), QStringLiteral("Upload"), QStringLiteral("arrow.up.doc"),
                     QSize(650, 440), [&preferences, &workspace, context] {
                         return std::make_unique<UploadSettingsViewController>(preferences, workspace,
                                                                               context.secretStore);
                     }});
    panes.push_back({QStringLiteral("advanced"), QStringLiteral("Advanced"), QStringLiteral("gearshape.2"),
                     QSize(650, 490), [&preferences, context] {
                         return std::make_unique<AdvancedSettingsViewController>(preferences,
                                                                                 context.wifiInterface);
                     }});
    return panes;
}

PallexSettingsWindowController& window() {
    State& s = state();
    // The QPointer turns null when the window is destroyed, so the next call builds a new one from
    // the context held at that time.
    if (!s.window) s.window = new PallexSettingsWindowController(makePanes(s.context));
    return *s.window;
}

}  // namespace

// A window that already exists keeps the panes built from the earlier context.
void SettingsHelper::setContext(SettingsContext context) {
    state().context = std::move(context);
}

void SettingsHelper::showSettings() {
    PallexSettingsWindowController& controller = window();
    controller.show();
    // show() does nothing for a window that is already open, perhaps behind others; these two
    // calls bring it to the front.
    controller.raise();
    controller.activateWindow();
}

void SettingsHelper::showSettings(int pane) {
    // Guards the table lookup below. Unlike an assert, this also stops a release build.
    if (pane < 0 || pane > Advanced) {
        logFormat("SettingsHelper: no settings pane %d", pane);
        std::abort();
    }
    showSettings();
    window().selectPaneWithIdentifier(QString::fromLatin1(kPaneIdentifiers[pane]));
}

void SettingsHelper::hideSettings() {
    // Tests the pointer instead of calling window(), which would build the window just to close
    // it.
    if (state().window) state().window->close();
}

PallexSettingsWindowController* SettingsHelper::windowController() {
    // Null until the settings are first shown; asking does not create the window.
    return state().window;
}

}  // namespace pallex
