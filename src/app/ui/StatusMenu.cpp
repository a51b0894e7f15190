// The status menu widget and the routing of its commands. Main thread only.
#include "app/ui/StatusMenu.h"

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QMenu>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/ui/TrayDisplay.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace pallex {
namespace {

// Menu texts treat "&" as a mnemonic marker; sensor and device names are shown as they are.
QString menuText(const MenuItem& item) {
    // Each "&" is doubled, so "Lab & Roof" is passed on as "Lab && Roof" and shown with a single
    // "&". The mark is joined on first and so is escaped too.
    return QString(item.title + item.mark).replace('&', QStringLiteral("&&"));
}

// Image names of the menu and the freedesktop icon-theme names that stand for them.
QIcon iconFor(const QString& image) {
    // An empty name gives a null icon, which also clears an earlier icon when sync() sets it.
    if (image.isEmpty()) return {};
    static const QHash<QString, QString> themeNames = {
        {QStringLiteral("wifi"), QStringLiteral("network-wireless")},
        {QStringLiteral("wifi.slash"), QStringLiteral("network-wireless-offline")},
        {QStringLiteral("cube.fill"), QStringLiteral("network-server")},
        {QStringLiteral("lan.cube.fill"), QStringLiteral("network-wired")},
        {QStringLiteral("wlanpi.fill"), QStringLiteral("network-wireless-hotspot")},
        {QStringLiteral("ios"), QStringLiteral("phone")},
        {QStringLiteral("wifi_coconut"), QStringLiteral("network-wireless")},
        {QStringLiteral("zigbee"), QStringLiteral("network-wireless")},
        {QStringLiteral("ble"), QStringLiteral("bluetooth")},
    };
    // A picture in the application's resources wins over the theme. A name missing from the table
    // is tried as a theme name itself.
    const QString resource = QStringLiteral(":/icons/%1.png").arg(image);
    if (QFile::exists(resource)) return QIcon(resource);
    return QIcon::fromTheme(themeNames.value(image, image));
}

// The commands that start a capture, which the modifiers (held or set from the menu) apply to.
bool takesModifiers(MenuAction action) {
    // The sensor captures are not listed, so perform() passes them just the keys held at that
    // moment. A new capture command has to be added here as well as in perform(): the default
    // answers false for it without complaint.
    switch (action) {
        case MenuAction::onCapture:
        case MenuAction::onCaptureOther:
        case MenuAction::onCaptureAll2GHz:
        case MenuAction::onCaptureAll5GHz:
        case MenuAction::onCaptureAll2GHz5GHz:
        case MenuAction::onCaptureAll2GHz6GHz:
        case MenuAction::onCaptureAll5GHz6GHz:
        case MenuAction::onCaptureAll6GHz:
        case MenuAction::onCaptureAll6GHzPSC:
        case MenuAction::onCaptureAll:
        case MenuAction::onCaptureCustom:
        case MenuAction::onOtherDeviceCapture:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The tray's menu has to exist before rebuild(), which fills it, and the model's submenus are
// populated first so that the first tree already has them. The window's view stays without a menu
// until windowMenu() is called.
StatusMenu::StatusMenu(AppDelegate& controller, Preferences& preferences, StatusMenuModel::Sources sources,
                       Handlers handlers, QObject* parent)
    : QObject(parent),
      controller_(controller),
      model_(controller, preferences, std::move(sources)),
      handlers_(std::move(handlers)) {
    tray_.menu = std::make_unique<QMenu>();
    connect(tray_.menu.get(), &QMenu::aboutToShow, this, &StatusMenu::menuAboutToShow);
    model_.populateSubmenus();
    rebuild();
}

// Defined here, where QMenu is a complete type, as the unique_ptr in each View needs that to
// delete its menu.
StatusMenu::~StatusMenu() = default;

// The StatusMenu keeps ownership of the menu it returns, and later calls return the same one. A
// caller may show it but must not delete it.
QMenu* StatusMenu::windowMenu() {
    if (!window_.menu) {
        window_.menu = std::make_unique<QMenu>(QStringLiteral("&Pallex"));
        // Set before rebuild(), since addItems() reads it while making the actions; sync() adds no
        // shortcuts afterwards.
        window_.shortcuts = true;
        connect(window_.menu.get(), &QMenu::aboutToShow, this, &StatusMenu::menuAboutToShow);
        rebuild(window_);
        // addItems() leaves out visibility, enabled state and tool tips, so a fresh tree needs
        // this to match the model.
        sync();
    }
    return window_.menu.get();
}

void StatusMenu::populateSubmenus() {
    if (!isMainThread()) {
        // The QPointer turns the queued call into nothing if the menu is destroyed before it runs.
        dispatchMain([self = QPointer<StatusMenu>(this)] {
            if (self) self->populateSubmenus();
        });
        return;
    }
    // The widgets are rebuilt right after the model because the bindings hold positions in its
    // tree; after a change of shape, old positions could name other items.
    model_.populateSubmenus();
    rebuild();
}

void StatusMenu::updateUI(TrayDisplay* display) {
    if (!isMainThread()) {
        // The display is guarded as well: if it goes before the call runs, it arrives as null and
        // just the menu is updated.
        dispatchMain([self = QPointer<StatusMenu>(this), display = QPointer<TrayDisplay>(display)] {
            if (self) self->updateUI(display);
        });
        return;
    }
    if (display != nullptr) display->updateStatusItem();
    model_.updateStatusMenu();
    sync();
}

void StatusMenu::validate() {
    model_.validateMenu();
    sync();
}

// The handler runs before validation, so whatever it changes at once is taken into account. After
// that, the existing actions are updated in place and the tree is not rebuilt.
void StatusMenu::menuAboutToShow() {
    if (handlers_.menuWillOpen) handlers_.menuWillOpen();
    model_.validateMenu();
    sync();
}

// One sync() at the end serves both trees, so listeners hear changed() after both are complete.
void StatusMenu::rebuild() {
    rebuild(tray_);
    if (window_.menu) rebuild(window_);
    sync();
}

void StatusMenu::rebuild(View& view) {
    // The old paths go before the old actions do, so no binding outlives the tree it describes.
    view.bindings.clear();
    // clear() removes the actions but not the submenus addMenu() made, which are the menu's children: they go
    // too (later, in case one is open), or every rebuild would keep all the earlier ones alive.
    const QList<QMenu*> submenus = view.menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    view.menu->clear();
    for (QMenu* submenu : submenus) submenu->deleteLater();
    std::vector<std::size_t> path;
    // The old submenus were collected before this point; collected later, the list would include
    // the new ones and delete them.
    addItems(view, view.menu.get(), model_.items(), path);
}

// Walks the model depth first, with path holding the position of the current item: the first entry
// in the submenu of the third top-level item has path {2, 0}. Each index is pushed before the item
// is handled and popped after it, so path returns to the caller unchanged.
void StatusMenu::addItems(View& view, QMenu* menu, const std::vector<MenuItem>& items,
                          std::vector<std::size_t>& path) {
    for (std::size_t k = 0; k < items.size(); ++k) {
        const MenuItem& item = items[k];
        path.push_back(k);
        QAction* action = nullptr;
        if (item.separator) {
            action = menu->addSeparator();
        } else if (item.sectionHeader) {
            action = menu->addSection(menuText(item));
        } else if (item.hasSubmenu) {
            QMenu* submenu = menu->addMenu(menuText(item));
            action = submenu->menuAction();
            addItems(view, submenu, item.submenu, path);
        } else {
            action = menu->addAction(menuText(item));
            action->setCheckable(item.checkable);
            action->setChecked(item.checked);
            // A tray menu takes no shortcuts on Linux: showing them there would promise keys that do nothing.
            if (view.shortcuts && !item.keyEquivalent.isEmpty())
                action->setShortcut(QKeySequence(item.keyEquivalent));
            if (item.action != MenuAction::None) {
                // The path is captured rather than the item's address, because the model's items
                // may be replaced while the action exists. The item is looked up when chosen, and
                // a path that no longer leads anywhere does nothing.
                connect(action, &QAction::triggered, this, [this, path] {
                    // After the menu has closed: commands may ask the user something.
                    if (const MenuItem* chosen = itemAt(path)) {
                        // A copy travels with the queued call, as the model may change before it
                        // runs and would leave a pointer dangling.
                        dispatchMain([self = QPointer<StatusMenu>(this), copy = *chosen] {
                            if (self) self->perform(copy);
                        });
                    }
                });
            }
        }
        action->setIcon(iconFor(item.image));
        view.bindings.emplace_back(action, path);
        path.pop_back();
    }
}

// Follows one index per level: {2, 0} gives the third top-level item, then the first of its
// submenu. An empty path or an index past the end gives null. The result points into the model, so
// use it before the model changes.
const MenuItem* StatusMenu::itemAt(const std::vector<std::size_t>& path) const {
    const std::vector<MenuItem>* level = &model_.items();
    const MenuItem* found = nullptr;
    for (std::size_t index : path) {
        if (index >= level->size()) return nullptr;
        found = &(*level)[index];
        level = &found->submenu;
    }
    return found;
}

// Copies the model's state onto the actions of both trees. A window view not yet made has no
// bindings and is passed over.
void StatusMenu::sync() {
    for (View* view : {&tray_, &window_}) {
        for (const auto& [action, path] : view->bindings) {
            const MenuItem* item = itemAt(path);
            if (!action || item == nullptr) continue;
            action->setVisible(!item->hidden);
            // A separator takes visibility alone: given a text, Qt would treat it as a section
            // title.
            if (item->separator) continue;
            action->setText(menuText(*item));
            action->setEnabled(item->enabled);
            action->setToolTip(item->toolTip);
            // Qt flips a checkable action by itself when it is clicked; this puts the model's
            // state back.
            if (item->checkable) action->setChecked(item->checked);
            action->setIcon(iconFor(item->image));
        }
    }
    // Sent on every call, even when nothing differed. A slot that called validate() in response
    // would come straight back here, so listeners should just read.
    emit changed();
}

void StatusMenu::perform(const MenuItem& item) {
    // Asks the window system for the keys held now, since a key pressed while another window had
    // the focus may have sent this application no event.
    const Qt::KeyboardModifiers modifiers = QGuiApplication::queryKeyboardModifiers();
    bool option = modifiers.testFlag(Qt::AltModifier);
    bool shift = modifiers.testFlag(Qt::ShiftModifier);
    if (takesModifiers(item.action)) {
        model_.takeModifiers(option, shift);
        sync();
    }
    // The Wi-Fi commands take no arguments, so the flags have to reach the controller through
    // checkModifiers() first. They are captured by reference and read when the command runs, after
    // the step above.
    auto wifi = [&](void (AppDelegate::*command)()) {
        controller_.checkModifiers(option, shift);
        (controller_.*command)();
    };
    // Calling an empty std::function throws, so a handler left unset is skipped here.
    auto call = [](const auto& handler, auto&&... arguments) {
        if (handler) handler(arguments...);
    };
    // There is no default case, so a compiler can warn when a new MenuAction has no branch.
    switch (item.action) {
        case MenuAction::onCapture:
            wifi(&AppDelegate::onCapture);
            break;
        case MenuAction::onCaptureOther:
            // The channel comes from the item itself; an item that carries none starts nothing.
            if (const auto* channel = std::get_if<WiFiChannel>(&item.representedObject)) {
                controller_.checkModifiers(option, shift);
                controller_.onCaptureOther(*channel);
            }
            break;
        case MenuAction::onCaptureAll2GHz:
            wifi(&AppDelegate::onCaptureAll2GHz);
            break;
        case MenuAction::onCaptureAll5GHz:
            wifi(&AppDelegate::onCaptureAll5GHz);
            break;
        case MenuAction::onCaptureAll2GHz5GHz:
            wifi(&AppDelegate::onCaptureAll2GHz5GHz);
            break;
        case MenuAction::onCaptureAll2GHz6GHz:
            wifi(&AppDelegate::onCaptureAll2GHz6GHz);
            break;
        case MenuAction::onCaptureAll5GHz6GHz:
            wifi(&AppDelegate::onCaptureAll5GHz6GHz);
            break;
        case MenuAction::onCaptureAll6GHz:
            wifi(&AppDelegate::onCaptureAll6GHz);
            break;
        case MenuAction::onCaptureAll6GHzPSC:
            wifi(&AppDelegate::onCaptureAll6GHzPSC);
            break;
        case MenuAction::onCaptureAll:
            wifi(&AppDelegate::onCaptureAll);
            break;
        case MenuAction::onCaptureCustom:
            wifi(&AppDelegate::onCaptureCustom);
            break;
        case MenuAction::onSelectWiFiAdapter:
            if (const auto* name = std::get_if<QString>(&item.representedObject)) {
                controller_.onSelectWiFiAdapter(*name);
                // Neither item nor name may be used after this call: if the caller passed one of
                // the model's own items, repopulating may have replaced it.
                populateSubmenus();  // the channel menus follow the adapter
                model_.updateStatusMenu();
                // populateSubmenus() has already synced once, but updateStatusMenu() came after it
                // and its changes still have to be shown.
                sync();
            }
            break;
        case MenuAction::onOtherDeviceCapture:
            // Both the pointer to the stored device and the device itself can be null, so both are
            // tested. The tag is passed as a channel just when tagIsChannel says so: a tag of 15
            // then means channel 15, and otherwise no channel is given.
            if (const auto* device = item.device(); device != nullptr && *device != nullptr) {
                controller_.onOtherDeviceCapture(
                    *device,
                    item.tagIsChannel ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(item.tag))
                                      : std::nullopt,
                    option, shift);
            }
            break;
        case MenuAction::onSensorCapture:
            if (const QVariantMap* sensor = item.sensor()) controller_.onSensorCapture(*sensor, option, shift);
            break;
        case MenuAction::onMultiSensorCapture:
            controller_.onMultiSensorCapture(option, shift);
            break;
        case MenuAction::onUploadToCloudShark:
            call(handlers_.onUploadToCloudShark);
            break;
        case MenuAction::onUploadToAristaPackets:
            call(handlers_.onUploadToAristaPackets);
            break;
        case MenuAction::onSettings:
            call(handlers_.showSettings, 0);
            break;
        case MenuAction::onRemoteCaptureManageSensors:
            call(handlers_.showSettings, 1);
            break;
        case MenuAction::onConfigureServices:
            call(handlers_.showSettings, 2);
            break;
        case MenuAction::onAbout:
            call(handlers_.onAbout);
            break;
        case MenuAction::onHelpReleaseNotes:
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(kReleaseNotesURL)));
            break;
        case MenuAction::onHelpReportAnIssue:
            QDesktopServices::openUrl(QUrl(QString::fromLatin1(kReportAnIssueURL)));
            break;
        case MenuAction::onRunScriptOnCapture:
            call(handlers_.onRunScriptOnCapture);
            break;
        case MenuAction::onCheckForUpdates:
            call(handlers_.onCheckForUpdates);
            break;
        case MenuAction::onStopCapture:
            controller_.onStopCapture();
            break;
        case MenuAction::onQuit:
            call(handlers_.onQuit);
            break;
        case MenuAction::onToggleStreamToWireshark:
        case MenuAction::onToggleIgnoreLimits:
            // No capture starts here: the choice is kept in the model, and sync() shows its new
            // state in both menus.
            model_.toggleModifier(item.action);
            sync();
            break;
        case MenuAction::None:
            break;
    }
}

}  // namespace pallex
