// The status menu's items and the operations that build and adjust them. Main thread.
#include "app/StatusMenuModel.h"

#include <QMap>
#include <algorithm>
#include <optional>

#include "app/AppDelegate.h"
#include "devices/PallexCaptureDevice.h"
#include "devices/PallexCaptureDeviceIEEE80215.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"
#include "wifi/PallexUtils.h"
#include "wifi/WiFiInterface.h"

namespace pallex {
namespace {

// Holds the status menu as a tree of MenuItem values in items_ and keeps it in step with the
// radio, the adapters, the sensors and the attached devices. buildSkeleton lays down the fixed
// items once; updateStatusMenu and the populate methods then change titles, hide items and insert
// dynamic ones behind fixed anchors, after removing those of the previous pass. validateMenu comes
// last, since it walks whatever the others left and sets enabled, checked and hidden from the
// current state. Fixed items are found by outlet name, dynamic ones by their tag or represented
// object.
const QString kNotReady = QStringLiteral("(Not Ready)");
const QString kEllipsis = QStringLiteral("\u2026");

// An empty outlet is allowed for items that no code needs to find again, since
// StatusMenuModel::item refuses to search for an empty name.
MenuItem actionItem(QString outlet, QString title, MenuAction action, QString key = {}) {
    MenuItem item;
    item.outlet = std::move(outlet);
    item.title = std::move(title);
    item.action = action;
    item.keyEquivalent = std::move(key);
    return item;
}

// hasSubmenu is set even without children, because several of these submenus stay empty until a
// populate method fills them.
MenuItem submenuItem(QString outlet, QString title, std::vector<MenuItem> children = {}) {
    MenuItem item;
    item.outlet = std::move(outlet);
    item.title = std::move(title);
    item.hasSubmenu = true;
    item.submenu = std::move(children);
    return item;
}

// Recognises the favourites that populateRemoteCaptureSubmenuAndFavorites inserted, so that its
// next pass can remove them. WLAN Pi records are left out because populateOtherDevicesSubmenus
// places and removes those itself.
bool isSensorRecordOfOtherType(const MenuItem& item) {
    const QVariantMap* sensor = item.sensor();
    return sensor != nullptr && sensor->contains(QString::fromLatin1(SensorKey::Uuid)) &&
           sensor->contains(QString::fromLatin1(SensorKey::Type)) &&
           sensor->value(QString::fromLatin1(SensorKey::Type)).toString() != QLatin1String(kSensorTypeWlanpi);
}

bool isWLANPiRecord(const MenuItem& item) {
    const QVariantMap* sensor = item.sensor();
    return sensor != nullptr &&
           sensor->value(QString::fromLatin1(SensorKey::Type)).toString() == QLatin1String(kSensorTypeWlanpi);
}

// "wlanpi-1a2b.local" → "1a2b".
QString shortIdentifier(const QString& address) {
    // An address without a hyphen comes back whole apart from .local, as split then yields a
    // single part.
    QString host = address;
    host.remove(QStringLiteral(".local"));
    return host.split(QLatin1Char('-')).last();
}

// The full record travels with the item: it tells which sensor was chosen, and it is also how the
// erase passes recognise the item later.
MenuItem sensorItem(const QVariantMap& sensor, const QString& image) {
    MenuItem item;
    item.title = sensor.value(QString::fromLatin1(SensorKey::Name)).toString();
    item.action = MenuAction::onSensorCapture;
    item.image = image;
    item.toolTip = sensor.value(QString::fromLatin1(SensorKey::Address)).toString();
    item.representedObject = sensor;
    return item;
}

// The item shares ownership of the device, so the device object lives at least as long as a menu
// entry that refers to it. Channel entries are built from this too, which gives each of them the
// device as well as its channel.
MenuItem deviceItem(const CaptureDeviceDescription& d) {
    MenuItem item;
    item.representedObject = d.device;
    return item;
}

// populateOtherDevicesSubmenus removes old separators by comparing tags with kMoreSensorsTag, so a
// family's tag has to be at or above that value, or its separators would pile up with each pass.
int separatorTagFor(CaptureDeviceFamily family) {
    switch (family) {
        case CaptureDeviceFamily::Clip:
        case CaptureDeviceFamily::Nomad:
            return kOnsiteSeparatorTag;
        case CaptureDeviceFamily::iOS:
            return kIOSSeparatorTag;
        case CaptureDeviceFamily::IEEE80215:
            return kIEEE80215SeparatorTag;
        case CaptureDeviceFamily::WiFiCoconut:
            return kWiFiCoconutSeparatorTag;
    }
    return 0;
}

QString lastFour(const QString& path) {
    // A path shorter than four characters is returned whole.
    return path.right(4);
}

// The items of one device family, sorted as the menu lists them.
std::vector<MenuItem> groupItems(CaptureDeviceFamily family, std::vector<CaptureDeviceDescription> group) {
    // This dereferences device, so the group must hold no null ones; populateOtherDevicesSubmenus
    // filters them out before the call.
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
        return a.device->name().localeAwareCompare(b.device->name()) < 0;
    });
    if (family == CaptureDeviceFamily::IEEE80215) {
        // Sorting a second time with a stable sort keeps the name order among devices of the same
        // protocol. The result is ordered by protocol first and by name within it.
        std::stable_sort(group.begin(), group.end(),
                         [](const auto& a, const auto& b) { return a.protocol < b.protocol; });
    }
    // Counts how many devices share a name; the iOS titles below use it to decide whether a suffix
    // is needed.
    QMap<QString, int> nameCounts;
    for (const auto& d : group) ++nameCounts[d.device->name()];

    std::vector<MenuItem> items;
    for (const CaptureDeviceDescription& d : group) {
        const PallexCaptureDevice& device = *d.device;
        MenuItem item = deviceItem(d);
        switch (family) {
            case CaptureDeviceFamily::Clip:
            case CaptureDeviceFamily::Nomad:
                // With two or more devices in the group each title gets the end of its path, even
                // where the names differ. A device named Clip at a path ending in 1401 reads
                // "Clip-1401…" beside another one, and "Clip…" on its own.
                item.title =
                    group.size() == 1
                        ? device.name() + kEllipsis
                        : QStringLiteral("%1-%2").arg(device.name(), lastFour(device.path())) + kEllipsis;
                item.image =
                    family == CaptureDeviceFamily::Clip ? QStringLiteral("clip") : QStringLiteral("nomad");
                // The version goes into the tooltip just for a ready device; otherwise the tooltip
                // is not set here.
                if (device.isReady())
                    item.toolTip = QStringLiteral("%1 (%2)").arg(device.name(), d.firmwareVersion);
                item.action = MenuAction::onOtherDeviceCapture;
                break;
            case CaptureDeviceFamily::iOS: {
                // Unlike the group above, the suffix is given just to devices whose name occurs at
                // least twice, so one distinct name among several devices stays short.
                const QString name = nameCounts.value(device.name()) >= 2
                                         ? QStringLiteral("%1-%2").arg(device.name(), lastFour(device.path()))
                                         : device.name();
                item.title = QStringLiteral("Capture %1 Packet Trace").arg(name);
                item.image = QStringLiteral("ios");
                item.toolTip = QStringLiteral("UUID: %1").arg(device.path());
                item.action = MenuAction::onOtherDeviceCapture;
                break;
            }
            case CaptureDeviceFamily::IEEE80215: {
                item.title =
                    QStringLiteral("Capture %1 (%2)")
                        .arg(PallexCaptureDeviceIEEE80215::nameForProtocol(d.protocol), device.name());
                // A protocol without an icon gives an empty image name.
                item.image = PallexCaptureDeviceIEEE80215::iconForProtocol(d.protocol).value_or(QString());
                item.toolTip = device.name();
                // The item itself carries the command too, so that a device that is not ready is disabled and
                // marked where the user sees it, not only inside its submenu.
                item.action = MenuAction::onOtherDeviceCapture;
                item.hasSubmenu = true;
                // The heading has neither an action nor a submenu, which is what makes validation
                // disable it.
                MenuItem header;
                header.title = QStringLiteral("Channel");
                item.submenu.push_back(header);
                for (std::uint64_t channel : d.supportedChannels) {
                    MenuItem entry = deviceItem(d);
                    entry.title = QString::number(channel);
                    // The channel travels in the tag, and tagIsChannel says that the tag is to be
                    // read that way. Tags elsewhere in the menu hold widths or mark separators.
                    entry.tag = static_cast<int>(channel);
                    entry.tagIsChannel = true;
                    entry.action = MenuAction::onOtherDeviceCapture;
                    item.submenu.push_back(entry);
                }
                break;
            }
            case CaptureDeviceFamily::WiFiCoconut: {
                item.title = QStringLiteral("Capture %1").arg(device.name()) + kEllipsis;
                item.image = QStringLiteral("wifi_coconut");
                item.toolTip = device.name();
                item.action = MenuAction::onOtherDeviceCapture;
                item.hasSubmenu = true;
                MenuItem all = deviceItem(d);
                all.title = QStringLiteral("All Channels");
                // 0 is no real channel number, so it can stand for all of them; tagIsChannel marks
                // it as a deliberate choice. ProgressTitle::device reads channel 0 the same way.
                all.tag = 0;
                all.tagIsChannel = true;
                all.action = MenuAction::onOtherDeviceCapture;
                item.submenu.push_back(all);
                item.submenu.push_back(MenuItem::separatorItem());
                for (std::uint64_t channel : d.supportedChannels) {
                    MenuItem entry = deviceItem(d);
                    entry.title = QStringLiteral("Channel %1").arg(channel);
                    entry.tag = static_cast<int>(channel);
                    entry.tagIsChannel = true;
                    entry.action = MenuAction::onOtherDeviceCapture;
                    item.submenu.push_back(entry);
                }
                break;
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

MenuItem MenuItem::separatorItem(int tag, QString outlet) {
    MenuItem item;
    item.separator = true;
    item.tag = tag;
    item.outlet = std::move(outlet);
    return item;
}

// The skeleton is completed by updateStatusMenu, which asks the controller for its airport, so the
// controller must already be able to answer while this constructor runs.
StatusMenuModel::StatusMenuModel(AppDelegate& controller, Preferences& preferences, Sources sources)
    : controller_(controller), preferences_(preferences), sources_(std::move(sources)) {
    buildSkeleton();
}

// The fixed items, in menu order.
void StatusMenuModel::buildSkeleton() {
    // These are the values for a radio that is off. The updateStatusMenu call at the end of this
    // method replaces them when the radio is on.
    MenuItem status;
    status.outlet = QStringLiteral("statusMenuItem");
    status.title = QStringLiteral("Status: Off");
    status.image = QStringLiteral("wifi.slash");

    // The entries that include 6 GHz are later shown or hidden together by
    // validateUserInterfaceItem, which finds them by these outlet names.
    std::vector<MenuItem> captureAll = {
        actionItem(QStringLiteral("captureAll2GHzMenuItem"), QStringLiteral("2.4 GHz"),
                   MenuAction::onCaptureAll2GHz),
        actionItem(QStringLiteral("captureAll5GHzMenuItem"), QStringLiteral("5 GHz"),
                   MenuAction::onCaptureAll5GHz),
        actionItem(QStringLiteral("captureAll2GHz5GHzMenuItem"), QStringLiteral("2.4 GHz and 5 GHz"),
                   MenuAction::onCaptureAll2GHz5GHz),
        actionItem(QStringLiteral("captureAll2GHz6GHzMenuItem"), QStringLiteral("2.4 GHz and 6 GHz"),
                   MenuAction::onCaptureAll2GHz6GHz),
        actionItem(QStringLiteral("captureAll5GHz6GHzMenuItem"), QStringLiteral("5 GHz and 6 GHz"),
                   MenuAction::onCaptureAll5GHz6GHz),
        actionItem(QStringLiteral("captureAll6GHzMenuItem"), QStringLiteral("6 GHz"),
                   MenuAction::onCaptureAll6GHz),
        actionItem(QStringLiteral("captureAll6GHzPSCMenuItem"), QStringLiteral("6 GHz PSC"),
                   MenuAction::onCaptureAll6GHzPSC),
        actionItem(QStringLiteral("captureAll2GHz5GHz6GHzMenuItem"),
                   QStringLiteral("2.4 GHz, 5 GHz and 6 GHz"), MenuAction::onCaptureAll),
    };
    std::vector<MenuItem> upload = {
        actionItem({}, QStringLiteral("Upload to CloudShark") + kEllipsis, MenuAction::onUploadToCloudShark),
        actionItem({}, QStringLiteral("Upload to Arista Packets") + kEllipsis,
                   MenuAction::onUploadToAristaPackets),
        MenuItem::separatorItem(),
        actionItem({}, QStringLiteral("Configure Services") + kEllipsis, MenuAction::onConfigureServices),
    };
    std::vector<MenuItem> help = {
        actionItem({}, QStringLiteral("Release Notes"), MenuAction::onHelpReleaseNotes),
        actionItem({}, QStringLiteral("Report an Issue") + kEllipsis, MenuAction::onHelpReportAnIssue),
    };
    MenuItem stop = actionItem(QStringLiteral("stopCaptureMenuItem"), QStringLiteral("Stop Capture"),
                               MenuAction::onStopCapture, QStringLiteral("Ctrl+."));
    stop.hidden = true;  // until a capture starts; the validation decides from then on
    MenuItem checkForUpdates =
        actionItem(QStringLiteral("checkForUpdatesMenuItem"), QStringLiteral("Check for Updates") + kEllipsis,
                   MenuAction::onCheckForUpdates);
    checkForUpdates.hidden = true;  // until the validation finds a feed
    MenuItem otherDevices;
    otherDevices.outlet = QStringLiteral("otherDevicesMenuItem");
    otherDevices.hidden = true;  // an anchor only: the inserted items follow it

    MenuItem adapters = submenuItem(QStringLiteral("wifiAdapterSubmenuItem"), QStringLiteral("Wi-Fi Adapter"));
    MenuItem streamToWireshark =
        actionItem(QStringLiteral("streamToWiresharkMenuItem"), QStringLiteral("Stream to Wireshark"),
                   MenuAction::onToggleStreamToWireshark);
    streamToWireshark.checkable = true;
    streamToWireshark.toolTip = QStringLiteral(
        "For the next capture only: ticked, it streams live into the analyser; unticked, it "
        "goes into a file.");
    MenuItem ignoreLimits = actionItem(QStringLiteral("ignoreLimitsMenuItem"),
                                       QStringLiteral("Ignore Limits"), MenuAction::onToggleIgnoreLimits);
    ignoreLimits.checkable = true;
    ignoreLimits.toolTip =
        QStringLiteral("For the next capture only: it runs until stopped, whatever limits are set.");
    adapters.hidden = true;  // until there are two adapters to choose from

    // The list copies the items built above, so a change to one of those local variables after
    // this point would not reach the menu. The outlet names matter as much as the order: other
    // methods look them up and use the result without a null check, and the two insertion anchors
    // have to stay at the top level.
    items_ = {
        status,
        adapters,
        stop,
        MenuItem::separatorItem(0, QStringLiteral("sepMenuItem1")),
        actionItem(QStringLiteral("captureMenuItem"), QStringLiteral("Capture"), MenuAction::onCapture),
        submenuItem(QStringLiteral("captureOther2GHzSubmenuItem"),
                    QStringLiteral("Capture on 2.4 GHz Channel")),
        submenuItem(QStringLiteral("captureOther5GHzSubmenuItem"),
                    QStringLiteral("Capture on 5 GHz Channel")),
        submenuItem(QStringLiteral("captureOther6GHzSubmenuItem"),
                    QStringLiteral("Capture on 6 GHz Channel")),
        submenuItem(QStringLiteral("captureAllSubmenuItem"), QStringLiteral("Capture on All Channels"),
                    std::move(captureAll)),
        actionItem(QStringLiteral("captureCustomMenuItem"),
                   QStringLiteral("Capture on Custom Channels") + kEllipsis, MenuAction::onCaptureCustom),
        MenuItem::separatorItem(0, QStringLiteral("sepMenuItem2")),
        submenuItem(QStringLiteral("remoteCaptureSubmenuMenuItem"), QStringLiteral("Remote Capture")),
        actionItem(QStringLiteral("multiSensorCaptureSubmenuMenuItem"),
                   QStringLiteral("Multi-Sensor Capture") + kEllipsis, MenuAction::onMultiSensorCapture),
        MenuItem::separatorItem(0, QStringLiteral("sepMenuItem5")),
        otherDevices,
        MenuItem::separatorItem(0, QStringLiteral("modifiersSepMenuItem")),
        streamToWireshark,
        ignoreLimits,
        MenuItem::separatorItem(0, QStringLiteral("sepMenuItem3")),
        submenuItem(QStringLiteral("uploadCaptureSubmenuMenuItem"), QStringLiteral("Upload Capture"),
                    std::move(upload)),
        MenuItem::separatorItem(0, QStringLiteral("sepMenuItem4")),
        actionItem(QStringLiteral("runScriptMenuItem"), QStringLiteral("Run Script on Capture") + kEllipsis,
                   MenuAction::onRunScriptOnCapture),
        actionItem(QStringLiteral("settingsMenuItem"), QStringLiteral("Settings") + kEllipsis,
                   MenuAction::onSettings, QStringLiteral("Ctrl+,")),
        submenuItem({}, QStringLiteral("Help"), std::move(help)),
        actionItem({}, QStringLiteral("About Pallex"), MenuAction::onAbout),
        checkForUpdates,
        MenuItem::separatorItem(),
        actionItem(QStringLiteral("quitMenuItem"), QStringLiteral("Quit Pallex"), MenuAction::onQuit,
                   QStringLiteral("Ctrl+Q")),
    };
    // Must follow the assignment to items_, because it looks up the items it changes there.
    updateStatusMenu();
}

// Searches depth first, so items inside submenus are found as well. The pointer leads into a
// vector: an insertion into or removal from that vector can invalidate it, so look the item up
// again afterwards.
MenuItem* StatusMenuModel::item(const QString& outlet) {
    // The lambda calls itself for submenus, which is why it is held in a std::function with a
    // declared type.
    std::function<MenuItem*(std::vector<MenuItem>&)> find = [&](std::vector<MenuItem>& items) -> MenuItem* {
        for (MenuItem& i : items) {
            if (i.outlet == outlet) return &i;
            if (MenuItem* found = find(i.submenu)) return found;
        }
        return nullptr;
    };
    // Many items have an empty outlet, so searching for an empty name would return whichever of
    // them comes first.
    return outlet.isEmpty() ? nullptr : find(items_);
}

// Looks at the top level alone, since an insertion needs an iterator of items_ itself. It returns
// end() for an unknown name, and the callers step one past the result, so an anchor must be
// present.
std::vector<MenuItem>::iterator StatusMenuModel::position(const QString& outlet) {
    return std::find_if(items_.begin(), items_.end(), [&](const MenuItem& i) { return i.outlet == outlet; });
}

void StatusMenuModel::updateStatusMenu() {
    const WiFiInterface* airport = controller_.airport();
    const bool on = airport != nullptr && airport->powerOn();
    static const char* const wifiItems[] = {"captureMenuItem",
                                            "captureOther2GHzSubmenuItem",
                                            "captureOther5GHzSubmenuItem",
                                            "captureOther6GHzSubmenuItem",
                                            "uploadCaptureSubmenuMenuItem",
                                            "sepMenuItem2",
                                            "sepMenuItem3",
                                            "sepMenuItem4"};
    // Sets both states, so the items come back when the radio is switched on again. The on branch
    // below then refines captureMenuItem further.
    for (const char* name : wifiItems) item(QString::fromLatin1(name))->hidden = !on;
    // The reference stays valid through the rest of the method because nothing is inserted into or
    // removed from the menu here.
    MenuItem& status = *item(QStringLiteral("statusMenuItem"));
    if (on) {
        item(QStringLiteral("captureAllSubmenuItem"))->hidden = !controller_.canUseChannelHopping();
        // Shown whenever hopping is possible: the channels are chosen in the panel it opens.
        item(QStringLiteral("captureCustomMenuItem"))->hidden = !controller_.canUseChannelHopping();
        const bool associated = airport->isAssociated();
        status.title = associated ? QStringLiteral("Status: Associated") : QStringLiteral("Status: Not associated");
        status.image = QStringLiteral("wifi");
        // Only a joined network gives the interface a channel of its own to capture on.
        MenuItem& capture = *item(QStringLiteral("captureMenuItem"));
        capture.hidden = !associated;
        if (associated) {
            // On channel 36 with band 5 and width 80 this reads "Capture on Channel 36 (5 GHz, 80
            // MHz)".
            capture.title = QStringLiteral("Capture on Channel %1 (%2 GHz, %3 MHz)")
                                .arg(airport->channelNumber())
                                .arg(QString::number(airport->channelBand()))
                                .arg(airport->channelWidth());
        }
    } else {
        item(QStringLiteral("captureAllSubmenuItem"))->hidden = true;
        item(QStringLiteral("captureCustomMenuItem"))->hidden = true;
        status.title = QStringLiteral("Status: Off");
        status.image = QStringLiteral("wifi.slash");
    }
}

void StatusMenuModel::populateWiFiAdapterSubmenu() {
    MenuItem& adapters = *item(QStringLiteral("wifiAdapterSubmenuItem"));
    const QStringList names = controller_.wifiAdapterNames();
    const QString chosen = preferences_.stringForKey(PreferenceKey::WiFiInterfaceName);
    // Cleared before the early return, so a list of adapters that has shrunk to one leaves no old
    // choices behind the hidden item.
    adapters.submenu.clear();
    adapters.hidden = names.size() < 2;
    if (adapters.hidden) return;
    auto adapterItem = [&](const QString& title, const QString& name) {
        MenuItem choice = actionItem({}, title, MenuAction::onSelectWiFiAdapter);
        choice.representedObject = name;
        choice.checkable = true;
        // The tick compares with the stored name. Automatic carries an empty name and is therefore
        // ticked while the preference is empty; a stored name that is not among the adapters
        // leaves all entries unticked.
        choice.checked = name == chosen;
        return choice;
    };
    // Two adapters thus give three entries, with Automatic first.
    adapters.submenu.push_back(adapterItem(QStringLiteral("Automatic"), QString()));
    for (const QString& name : names) adapters.submenu.push_back(adapterItem(name, name));
}

// Rebuilds the dynamic parts. The devices have to come before the remote sensors, because their
// erase pass also takes away the "More Sensors" item, which the last call puts back. Nothing is
// validated here, so validateMenu has to follow for the new items to get their enabled state.
void StatusMenuModel::populateSubmenus() {
    populateWiFiAdapterSubmenu();
    const WiFiInterface* airport = controller_.airport();
    // Without an interface an empty list is passed instead of skipping the call, which empties
    // submenus filled earlier.
    populateCaptureOtherSubmenus(airport != nullptr ? airport->supportedWLANChannels()
                                                    : std::vector<WiFiChannel>{});
    populateOtherDevicesSubmenus();
    populateRemoteCaptureSubmenuAndFavorites();
}

void StatusMenuModel::populateCaptureOtherSubmenus(std::vector<WiFiChannel> channels) {
    // Width comes before number because the single list starts a new heading whenever the width
    // changes; sorted by number alone, the same heading would appear again and again.
    std::stable_sort(channels.begin(), channels.end(), [](const WiFiChannel& a, const WiFiChannel& b) {
        if (a.channelWidth != b.channelWidth) return a.channelWidth < b.channelWidth;
        return a.channelNumber < b.channelNumber;
    });
    std::vector<WiFiChannel> band2, band5, band6;
    for (const WiFiChannel& c : channels) {
        switch (c.channelBand) {
            case WiFiBand::Band2GHz:
                band2.push_back(c);
                break;
            case WiFiBand::Band5GHz:
                band5.push_back(c);
                break;
            case WiFiBand::Band6GHz:
                band6.push_back(c);
                break;
            // A channel without a band has no submenu to go to and is left out.
            case WiFiBand::None:
                break;
        }
    }
    // The last argument picks the layout: 2.4 GHz is one flat list with headings, the other two
    // bands get a nested submenu per width.
    populateCaptureOtherSubmenu(*item(QStringLiteral("captureOther2GHzSubmenuItem")), band2, false);
    populateCaptureOtherSubmenu(*item(QStringLiteral("captureOther5GHzSubmenuItem")), band5, true);
    populateCaptureOtherSubmenu(*item(QStringLiteral("captureOther6GHzSubmenuItem")), band6, true);
}

void StatusMenuModel::populateCaptureOtherSubmenu(MenuItem& submenuItem,
                                                  const std::vector<WiFiChannel>& channels, bool split) {
    submenuItem.submenu.clear();
    std::optional<WiFiWidth> listedWidth;
    for (const WiFiChannel& channel : channels) {
        MenuItem entry;
        entry.title = QString::number(channel.channelNumber);
        entry.mark = PallexUtils::menuMarkForChannel(channel);
        entry.action = MenuAction::onCaptureOther;
        entry.representedObject = channel;
        if (!split) {
            // One list, headed per width: the same number appears once for each width it is offered at.
            if (!listedWidth || *listedWidth != channel.channelWidth) {
                MenuItem header;
                header.title = widthLabelForCode(channel.channelWidth);
                header.sectionHeader = true;
                header.tag = static_cast<int>(channel.channelWidth);
                submenuItem.submenu.push_back(std::move(header));
                listedWidth = channel.channelWidth;
            }
            submenuItem.submenu.push_back(std::move(entry));
            continue;
        }
        const int widthTag = static_cast<int>(channel.channelWidth);
        // In this layout the direct children are the width items alone, so a matching tag
        // identifies the right one. The channels sit one level deeper and are not searched.
        auto width = std::find_if(submenuItem.submenu.begin(), submenuItem.submenu.end(),
                                  [&](const MenuItem& i) { return i.tag == widthTag; });
        if (width == submenuItem.submenu.end()) {
            MenuItem widthItem;
            widthItem.title = widthLabelForCode(channel.channelWidth);
            widthItem.tag = widthTag;
            widthItem.hasSubmenu = true;
            // insert returns an iterator to the new element. That is needed because growing the
            // vector can invalidate the one found before, and the line below uses it.
            width = submenuItem.submenu.insert(submenuItem.submenu.end(), std::move(widthItem));
        }
        width->submenu.push_back(std::move(entry));
    }
}

// Gives one title per sensor in the order of the list, which the caller relies on when it pairs
// the two by index. The identifier is added where a name occurs at least twice: two sensors named
// Pi, one of them at wlanpi-1a2b.local, give "Pi (1a2b)…" for that one.
std::vector<QString> StatusMenuModel::wlanpiTitles(const QList<QVariantMap>& wlanpiSensors) {
    const QString nameKey = QString::fromLatin1(SensorKey::Name);
    QMap<QString, int> nameCounts;
    for (const QVariantMap& s : wlanpiSensors) ++nameCounts[s.value(nameKey).toString()];
    std::vector<QString> titles;
    for (const QVariantMap& s : wlanpiSensors) {
        const QString name = s.value(nameKey).toString();
        if (nameCounts.value(name) >= 2) {
            const QString id = shortIdentifier(s.value(QString::fromLatin1(SensorKey::Address)).toString());
            titles.push_back(QStringLiteral("%1 (%2)").arg(name, id) + kEllipsis);
        } else {
            titles.push_back(name + kEllipsis);
        }
    }
    return titles;
}

void StatusMenuModel::populateOtherDevicesSubmenus() {
    // Removes what an earlier pass inserted, so that a repeated call does not list things twice.
    // Items are recognised by a non-null device, by a tag from kMoreSensorsTag upwards, or by a
    // WLAN Pi record. The tag test also catches "More Sensors", so
    // populateRemoteCaptureSubmenuAndFavorites has to run after this.
    std::erase_if(items_, [](const MenuItem& i) {
        return (i.device() != nullptr && *i.device() != nullptr) || i.tag >= kMoreSensorsTag ||
               isWLANPiRecord(i);
    });

    std::vector<MenuItem> inserted;
    // A source that was not supplied is an empty function, and calling it would throw, so it is
    // tested first and counts as an empty list.
    const QList<QVariantMap> wlanpis =
        sources_.wlanpiSensors ? sources_.wlanpiSensors() : QList<QVariantMap>{};
    const std::vector<QString> titles = wlanpiTitles(wlanpis);
    for (qsizetype k = 0; k < wlanpis.size(); ++k) {
        MenuItem entry = sensorItem(wlanpis[k], QStringLiteral("wlanpi.fill"));
        // Replaces the plain name that sensorItem set with the one that tells equal names apart.
        entry.title = titles[static_cast<std::size_t>(k)];
        inserted.push_back(std::move(entry));
    }

    const std::vector<CaptureDeviceDescription> devices =
        sources_.devices ? sources_.devices() : std::vector<CaptureDeviceDescription>{};
    static constexpr CaptureDeviceFamily families[] = {
        CaptureDeviceFamily::Clip, CaptureDeviceFamily::Nomad, CaptureDeviceFamily::iOS,
        CaptureDeviceFamily::IEEE80215, CaptureDeviceFamily::WiFiCoconut};
    int listed = 0;
    for (CaptureDeviceFamily family : families) {
        std::vector<CaptureDeviceDescription> group;
        for (const CaptureDeviceDescription& d : devices) {
            // A description without a device is dropped: groupItems would dereference it, and the
            // erase pass above identifies these items by a non-null device.
            if (d.family == family && d.device) group.push_back(d);
        }
        // Skipping empty families before the separator is added keeps separators from standing
        // next to each other.
        if (group.empty()) continue;
        listed += static_cast<int>(group.size());
        // A separator goes between groups and not before the first one. With no WLAN Pi, one Clip
        // and one iOS device the result is Clip, separator, iOS.
        if (!inserted.empty()) inserted.push_back(MenuItem::separatorItem(separatorTagFor(family)));
        for (MenuItem& entry : groupItems(family, std::move(group))) inserted.push_back(std::move(entry));
    }
    // Kept for hasWLANPiOrDevice, which decides during validation whether the separator above this
    // block is shown.
    listedWLANPis_ = static_cast<int>(wlanpis.size());
    listedDevices_ = listed;

    // Looked up after the erase, which would have invalidated an earlier iterator. Inserting
    // behind the anchor keeps the anchor itself in place for the next pass.
    auto anchor = position(QStringLiteral("otherDevicesMenuItem"));
    items_.insert(anchor + 1, std::make_move_iterator(inserted.begin()),
                  std::make_move_iterator(inserted.end()));
}

void StatusMenuModel::populateRemoteCaptureSubmenuAndFavorites() {
    // Clears the favourites and the "More Sensors" item of the previous pass from the top level.
    // The submenu of Remote Capture needs no such step, as it is replaced as a whole further down.
    std::erase_if(items_, [](const MenuItem& i) {
        return i.tag == kMoreSensorsTag || (i.tag <= 9999 && isSensorRecordOfOtherType(i));
    });

    const QList<QVariantMap> sensors = sources_.sensors ? sources_.sensors() : QList<QVariantMap>{};
    const QString favoriteKey = QString::fromLatin1(SensorKey::Favorite);
    std::vector<MenuItem> favorites;
    MenuItem more = submenuItem({}, QStringLiteral("More Sensors"));
    more.tag = kMoreSensorsTag;
    std::vector<MenuItem> others;
    for (const QVariantMap& sensor : sensors) {
        if (!sensor.value(favoriteKey).toBool()) {
            others.push_back(sensorItem(sensor, QStringLiteral("cube.fill")));
            continue;
        }
        const bool local = sensor.value(QString::fromLatin1(SensorKey::Local)).toBool();
        MenuItem entry =
            sensorItem(sensor, local ? QStringLiteral("lan.cube.fill") : QStringLiteral("cube.fill"));
        // The first five favourites stand directly in the menu and the others move into "More
        // Sensors", in the order of the source. Seven favourites give five items and a submenu of
        // two.
        if (favorites.size() < 5) {
            favorites.push_back(std::move(entry));
        } else {
            more.submenu.push_back(std::move(entry));
        }
    }
    // Added when it has content, so five favourites or fewer show no empty submenu.
    if (!more.submenu.empty()) favorites.push_back(std::move(more));
    auto anchor = position(QStringLiteral("remoteCaptureSubmenuMenuItem"));
    items_.insert(anchor + 1, std::make_move_iterator(favorites.begin()),
                  std::make_move_iterator(favorites.end()));

    // Fetched after the insertion, since growing items_ can move its elements and leave an earlier
    // reference dangling.
    MenuItem& remote = *item(QStringLiteral("remoteCaptureSubmenuMenuItem"));
    // Sensors that are not favourites are listed here. "Manage Sensors" follows them even when
    // there are none, so the submenu still offers a way to reach it.
    remote.submenu = std::move(others);
    remote.submenu.push_back(MenuItem::separatorItem());
    remote.submenu.push_back(actionItem({}, QStringLiteral("Manage Sensors") + kEllipsis,
                                        MenuAction::onRemoteCaptureManageSensors));
}

bool StatusMenuModel::isCloudSharkConfigured(const Preferences& preferences) {
    // Both values are needed: an address without a token, or the reverse, leaves the upload
    // command disabled.
    return !preferences.stringForKey(PreferenceKey::CloudSharkApplianceURL).isEmpty() &&
           !preferences.stringForKey(PreferenceKey::CloudSharkApplianceAPIToken).isEmpty();
}

bool StatusMenuModel::isAristaPacketsConfigured(const Preferences& preferences) {
    return !preferences.stringForKey(PreferenceKey::AristaPacketsEmail).isEmpty() &&
           !preferences.stringForKey(PreferenceKey::AristaPacketsAPIKey).isEmpty();
}

// Answers from the counts of the last populateOtherDevicesSubmenus call and does not ask the
// sources again.
bool StatusMenuModel::hasWLANPiOrDevice() const {
    return listedWLANPis_ > 0 || listedDevices_ > 0;
}

// Returns whether the target is enabled and may also change its title, tick or visibility. Each
// call first brings several shared items up to date, whatever the target is; repeating that does
// no harm, because the values depend on the current state and not on earlier calls. It must not
// add or remove items, since validateItems is iterating over them.
bool StatusMenuModel::validateUserInterfaceItem(MenuItem& target) {
    const WiFiInterface* airport = controller_.airport();
    const bool on = airport != nullptr && airport->powerOn();
    item(QStringLiteral("captureMenuItem"))->hidden = airport == nullptr || !airport->isAssociated();
    MenuItem& other6 = *item(QStringLiteral("captureOther6GHzSubmenuItem"));
    // An empty submenu means that the interface listed no 6 GHz channels, so the submenus have to
    // be populated before validation for this to be right.
    other6.hidden = !on || other6.submenu.empty();
    for (const char* name :
         {"captureAll2GHz5GHz6GHzMenuItem", "captureAll2GHz6GHzMenuItem", "captureAll5GHz6GHzMenuItem",
          "captureAll6GHzMenuItem", "captureAll6GHzPSCMenuItem"}) {
        // The "all channels" choices that involve 6 GHz share the visibility of the 6 GHz submenu.
        item(QString::fromLatin1(name))->hidden = other6.hidden;
    }
    item(QStringLiteral("sepMenuItem5"))->hidden = !hasWLANPiOrDevice();

    const bool started = controller_.started();
    switch (target.action) {
        case MenuAction::onMultiSensorCapture:
            // The function is tested before it is called, so a missing sensor source disables the
            // item.
            return !started && sources_.sensors && !sources_.sensors().isEmpty();
        case MenuAction::onOtherDeviceCapture: {
            const std::shared_ptr<PallexCaptureDevice>* device = target.device();
            // Two null checks are needed: the outer pointer is null when the item holds no device
            // at all, the inner one when the device it holds is empty.
            const bool ready = device != nullptr && *device != nullptr && (*device)->isReady();
            // Validation runs repeatedly over the same items, so the ending is checked first;
            // otherwise the title would grow by one "(Not Ready)" each time. Items rebuilt by
            // groupItems start with a fresh title.
            if (!ready && !target.title.endsWith(kNotReady)) {
                target.title = QStringLiteral("%1 %2").arg(target.title, kNotReady);
            }
            return !started && ready;
        }
        // These start a capture or change what a capture uses, so they wait until the running one
        // has ended.
        case MenuAction::onSettings:
        case MenuAction::onConfigureServices:
        case MenuAction::onSensorCapture:
        case MenuAction::onRemoteCaptureManageSensors:
        case MenuAction::onCapture:
        case MenuAction::onCaptureOther:
        case MenuAction::onCaptureAll:
        case MenuAction::onCaptureAll2GHz:
        case MenuAction::onCaptureAll5GHz:
        case MenuAction::onCaptureAll2GHz5GHz:
        case MenuAction::onCaptureAll2GHz6GHz:
        case MenuAction::onCaptureAll5GHz6GHz:
        case MenuAction::onCaptureAll6GHz:
        case MenuAction::onCaptureAll6GHzPSC:
        case MenuAction::onCaptureCustom:
        case MenuAction::onSelectWiFiAdapter:
            return !started;
        case MenuAction::onStopCapture:
            // Visibility does the work here, so the item can stay enabled: it shows while a
            // capture is running that does not go to an external application.
            target.hidden = !started || controller_.captureWillLaunchInExternalApplication();
            return true;
        case MenuAction::onToggleStreamToWireshark: {
            // The tick shows what the next capture will do: the preference, flipped when the user
            // has toggled this item. A preference that is on together with one toggle gives an
            // unticked item.
            target.checked =
                preferences_.boolForKey(PreferenceKey::LaunchInApplication) != invertLaunchForNextCapture_;
            // Nothing to stream into without an analyser.
            return !started &&
                   !preferences_.stringForKey(PreferenceKey::LaunchInApplicationBundleIdentifier).isEmpty();
        }
        case MenuAction::onToggleIgnoreLimits:
            target.checked = ignoreLimitsForNextCapture_;
            return !started;
        case MenuAction::onUploadToCloudShark:
            return !started && isCloudSharkConfigured(preferences_);
        case MenuAction::onUploadToAristaPackets:
            return !started && isAristaPacketsConfigured(preferences_);
        case MenuAction::None:
            // A display-only line (the status line, a "Channel" heading) cannot be chosen.
            return target.hasSubmenu;
        case MenuAction::onCheckForUpdates:
            // Updates are looked for only where a feed is configured.
            target.hidden = preferences_.stringForKey(PreferenceKey::UpdateFeedURL).trimmed().isEmpty();
            return true;
        case MenuAction::onQuit:  // a running capture is stopped and delivered first
        case MenuAction::onAbout:
        case MenuAction::onHelpReleaseNotes:
        case MenuAction::onHelpReportAnIssue:
        case MenuAction::onRunScriptOnCapture:  // works on a saved file, so also during a capture
            return true;
    }
    return true;
}

void StatusMenuModel::validateItems(std::vector<MenuItem>& items) {
    for (MenuItem& i : items) {
        // Separators take no enabled state; their visibility is set through their outlet names
        // instead.
        if (i.separator) continue;
        i.enabled = validateUserInterfaceItem(i);
        // A disabled item's submenu cannot be opened, so it is not validated.
        if (i.hasSubmenu && i.enabled) validateItems(i.submenu);
    }
}

// Flips a choice that holds for one capture and leaves the stored preference untouched. An action
// other than these two changes neither flag.
void StatusMenuModel::toggleModifier(MenuAction action) {
    if (action == MenuAction::onToggleStreamToWireshark)
        invertLaunchForNextCapture_ = !invertLaunchForNextCapture_;
    if (action == MenuAction::onToggleIgnoreLimits)
        ignoreLimitsForNextCapture_ = !ignoreLimitsForNextCapture_;
    // Validates at once so that the tick shows the new choice.
    validateMenu();
}

// Combines the menu's one-time choices with the keys held down and writes the result back into the
// arguments. Calling it uses the choices up, so it belongs at the start of a capture, once per
// capture.
void StatusMenuModel::takeModifiers(bool& optionKey, bool& shiftKey) {
    // Alt held while the item is set gives the preference back, as two inversions do.
    optionKey = optionKey != invertLaunchForNextCapture_;
    // Here either source is enough: ignoring the limits twice is still ignoring them, so there is
    // nothing to cancel out.
    shiftKey = shiftKey || ignoreLimitsForNextCapture_;
    // Cleared after both have been read, so the next capture starts from the preferences again.
    invertLaunchForNextCapture_ = false;
    ignoreLimitsForNextCapture_ = false;
    // Brings the ticks back in line with the flags just cleared.
    validateMenu();
}

// Call this after the menu has been populated or the capture state has changed; the enabled states
// and ticks stay as they were until then.
void StatusMenuModel::validateMenu() {
    validateItems(items_);
}

}  // namespace pallex
