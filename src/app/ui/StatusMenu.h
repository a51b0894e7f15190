// The status item's menu: a QMenu built from the StatusMenuModel, validated each time it opens, whose items
// run the controller's commands. The window shown when there is no tray gets a second menu from the same
// model, with the keyboard shortcuts (a tray menu has none on Linux, so it shows none). Commands that belong to other parts of the application (sensor captures,
// uploads, settings, about, quit) go to the handlers the tray application gives it. Main thread only;
// populateSubmenus and updateUI may be called from any thread and hop to the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <vector>

#include "app/StatusMenuModel.h"

class QAction;
class QMenu;

namespace pallex {

class AppDelegate;
class Preferences;
class TrayDisplay;

class StatusMenu final : public QObject {
    Q_OBJECT

public:
    // Each handler may be left empty: its command then does nothing.
    struct Handlers {
        std::function<void()> menuWillOpen;  // asks the sensor registry to search
        std::function<void()> onUploadToCloudShark;
        std::function<void()> onUploadToAristaPackets;
        std::function<void(int pane)> showSettings;  // 0 general, 1 sensors, 2 uploads
        std::function<void()> onAbout;
        std::function<void()> onRunScriptOnCapture;
        std::function<void()> onCheckForUpdates;
        std::function<void()> onQuit;
    };

    StatusMenu(AppDelegate& controller, Preferences& preferences, StatusMenuModel::Sources sources = {},
               Handlers handlers = {}, QObject* parent = nullptr);
    ~StatusMenu() override;

    // The tray's menu: no shortcut texts.
    QMenu* menu() const { return tray_.menu.get(); }
    // The same items with their shortcuts, for a window's menu bar; made on first use, rebuilt with the other.
    QMenu* windowMenu();
    StatusMenuModel& model() { return model_; }

    // Any thread.
    void populateSubmenus();
    // Any thread: the status item (through the display, when given) and the status menu.
    void updateUI(TrayDisplay* display = nullptr);

    // Main thread: validates the items as opening the menu does (without the sensor search), so that the
    // window menu's shortcuts follow the capture state without the menu being opened.
    void validate();

    // Main thread: runs the command of a model item as if it had been chosen.
    void perform(const MenuItem& item);

    // The maker's pages opened by the Help items.
    static constexpr char kReleaseNotesURL[] = "https://www.quorvane.com/pallex/release-notes";
    static constexpr char kReportAnIssueURL[] = "https://www.quorvane.com/support";

signals:
    // The menus were brought up to date with the model (texts, states, or the whole tree).
    void changed();

private:
    // One widget tree of the model.
    struct View {
        std::unique_ptr<QMenu> menu;
        bool shortcuts = false;
        // Each action and the path of its item in the model; the tree's shape changes only in rebuild().
        std::vector<std::pair<QPointer<QAction>, std::vector<std::size_t>>> bindings;
    };
    void rebuild();
    void rebuild(View& view);
    void sync();
    void menuAboutToShow();
    void addItems(View& view, QMenu* menu, const std::vector<MenuItem>& items, std::vector<std::size_t>& path);
    const MenuItem* itemAt(const std::vector<std::size_t>& path) const;

    AppDelegate& controller_;
    StatusMenuModel model_;
    Handlers handlers_;
    View tray_;
    View window_;
};

}  // namespace pallex
