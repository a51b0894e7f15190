// The status menu as values: a tree of items (title, mark, image, tag, represented object, action, state)
// that the controller's operations build and adjust — updateStatusMenu, populateSubmenus and the validation
// run each time the menu opens — and that the tray turns into a QMenu. No widgets, so all of it is testable.
// Main thread only: the tray calls it from the GUI thread (populateSubmenus is posted there by its callers).
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "app/CaptureDeviceDescription.h"
#include "wifi/WiFiChannel.h"

namespace pallex {

class AppDelegate;
class PallexCaptureDevice;
class Preferences;

// The commands of the status menu, named after the controller's operations.
enum class MenuAction {
    None,
    onCapture,
    onCaptureOther,
    onCaptureAll2GHz,
    onCaptureAll5GHz,
    onCaptureAll2GHz5GHz,
    onCaptureAll2GHz6GHz,
    onCaptureAll5GHz6GHz,
    onCaptureAll6GHz,
    onCaptureAll6GHzPSC,
    onCaptureAll,
    onCaptureCustom,
    onSelectWiFiAdapter,
    onSensorCapture,
    onMultiSensorCapture,
    onOtherDeviceCapture,
    onRemoteCaptureManageSensors,
    onUploadToCloudShark,
    onUploadToAristaPackets,
    onConfigureServices,
    onSettings,
    onAbout,
    onHelpReleaseNotes,
    onHelpReportAnIssue,
    onRunScriptOnCapture,
    onCheckForUpdates,
    onStopCapture,
    onQuit,
    onToggleStreamToWireshark,
    onToggleIgnoreLimits,
};

// A channel (channel items), a sensor record (sensor items), a device (device items) or an adapter's interface
// name (adapter items; empty for Automatic).
using RepresentedObject =
    std::variant<std::monostate, WiFiChannel, QVariantMap, std::shared_ptr<PallexCaptureDevice>, QString>;

struct MenuItem {
    QString
        outlet;  // the name the controller knows the item by ("captureMenuItem"); empty for inserted items
    QString title;
    QString mark;   // drawn after the title in a dimmer colour: " (DFS)", " (PSC)"
    QString image;  // image name ("wifi", "cube.fill"); the tray maps it to an icon
    QString toolTip;
    QString keyEquivalent;  // a QKeySequence text ("Ctrl+Q")
    int tag = 0;
    bool tagIsChannel = false;  // a device's channel item: the tag is the channel to capture on (0 = all)
    MenuAction action = MenuAction::None;
    RepresentedObject representedObject;
    bool separator = false;
    bool sectionHeader = false;  // a group's heading ("20 MHz"): drawn as a section title, never chosen
    bool hidden = false;
    bool enabled = true;  // the answer of the last validation
    bool checkable = false;
    bool checked = false;
    bool hasSubmenu = false;
    std::vector<MenuItem> submenu;

    static MenuItem separatorItem(int tag = 0, QString outlet = {});
    const QVariantMap* sensor() const { return std::get_if<QVariantMap>(&representedObject); }
    const std::shared_ptr<PallexCaptureDevice>* device() const {
        return std::get_if<std::shared_ptr<PallexCaptureDevice>>(&representedObject);
    }
};

// Tags of inserted items.
inline constexpr int kMoreSensorsTag = 10001;
inline constexpr int kOnsiteSeparatorTag = 10002;
inline constexpr int kIOSSeparatorTag = 10003;
inline constexpr int kIEEE80215SeparatorTag = 10004;
inline constexpr int kWiFiCoconutSeparatorTag = 10005;

class StatusMenuModel final {
public:
    // Where the dynamic parts come from. Each may be left empty (no registry, no device manager yet): the
    // groups it feeds stay empty.
    struct Sources {
        std::function<QList<QVariantMap>()> sensors;        // the registry's sensors, in order
        std::function<QList<QVariantMap>()> wlanpiSensors;  // the registry's WLAN Pis, in order
        std::function<std::vector<CaptureDeviceDescription>()>
            devices;  // the attached devices, in report order
    };

    StatusMenuModel(AppDelegate& controller, Preferences& preferences, Sources sources = {});

    std::vector<MenuItem>& items() { return items_; }
    const std::vector<MenuItem>& items() const { return items_; }
    // The item with this outlet name, anywhere in the tree; null when there is none.
    MenuItem* item(const QString& outlet);

    // Status line, current-channel item and the visibility of the Wi-Fi items.
    void updateStatusMenu();
    // Rebuilds the channel submenus, the WLAN Pi and device items, the favourite sensors and the
    // remote-capture submenu, in that order.
    void populateSubmenus();
    void populateCaptureOtherSubmenus(std::vector<WiFiChannel> channels);
    // "Wi-Fi Adapter": Automatic, then each adapter; shown only when there is more than one adapter.
    void populateWiFiAdapterSubmenu();
    void populateCaptureOtherSubmenu(MenuItem& submenuItem, const std::vector<WiFiChannel>& channels,
                                     bool split);
    void populateOtherDevicesSubmenus();
    void populateRemoteCaptureSubmenuAndFavorites();

    // Adjusts the items that depend on the state, then answers whether this item is enabled (and marks a
    // device item that is not ready).
    bool validateUserInterfaceItem(MenuItem& item);
    // What the menu does when it opens: validates every visible item, submenus of enabled items included.
    void validateMenu();

    // The modifier items ("Stream to Wireshark", "Ignore Limits"): the tray on Linux cannot be relied on to
    // report Alt and Shift held while an item is chosen, so the two modifiers can also be set for the next
    // capture command from the menu. toggle flips one; takeModifiers combines them with the keys held and
    // clears them, since they are meant for one capture.
    void toggleModifier(MenuAction action);
    void takeModifiers(bool& optionKey, bool& shiftKey);

    static bool isCloudSharkConfigured(const Preferences& preferences);
    static bool isAristaPacketsConfigured(const Preferences& preferences);

    // Titles of inserted items (exposed for the tests of their formats).
    static std::vector<QString> wlanpiTitles(const QList<QVariantMap>& wlanpiSensors);

private:
    void buildSkeleton();
    bool invertLaunchForNextCapture_ = false;
    bool ignoreLimitsForNextCapture_ = false;
    void validateItems(std::vector<MenuItem>& items);
    bool hasWLANPiOrDevice() const;
    std::vector<MenuItem>::iterator position(const QString& outlet);

    AppDelegate& controller_;
    Preferences& preferences_;
    Sources sources_;
    std::vector<MenuItem> items_;
    // Counts seen by the last populateSubmenus, for the validation's separator.
    int listedWLANPis_ = 0;
    int listedDevices_ = 0;
};

}  // namespace pallex
