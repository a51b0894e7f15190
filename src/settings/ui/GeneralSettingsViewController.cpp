// The "General" settings pane. Main thread: preference changes reach it through observe() on this object.
#include "settings/ui/GeneralSettingsViewController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/Workspace.h"
#include "settings/ui/PallexIntegerFormatter.h"
#include "settings/ui/PreferenceBindings.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;

// Builds the pane and keeps its widgets in step with the preferences, which hold the lasting
// choices. User actions write a preference, and setLocation, setLaunchIn and setOpenIn rebuild the
// pop-ups from what is stored; observers run the same methods for changes made elsewhere.
// setLocation and onPreferenceChange work out the flags that updateStates turns into enabled or
// disabled controls. buildLayout has to come first, because the other methods use the widgets
// without null checks. viewWillAppear then refreshes the pop-ups and replaces a capture folder
// that no longer exists.
const QString kAskForEachCapture = QStringLiteral("AskForEachCapture");
const QString kCloudShark = QStringLiteral("CloudShark");
const QString kAristaPackets = QStringLiteral("AristaPackets");
// Each string is both a Boolean preference key and the object name of its radio button. The order
// must match the titles and the form rows in buildLayout, which pick entries by index.
const QStringList kAfterSavingIdentifiers{QStringLiteral("DoNothing"), QStringLiteral("OpenInApplication"),
                                          QStringLiteral("RunCommand")};
// The applications that can receive a live capture.
const QStringList kLiveCaptureApplications{QString::fromLatin1(kWiresharkBundleIdentifier)};

// Qt::UserRole is the role that QComboBox::addItem and setItemData use by default, so data passed
// to them without a role is found under kValueRole.
constexpr int kValueRole = Qt::UserRole;      // an item's stored value
constexpr int kOtherRole = Qt::UserRole + 1;  // marks the "Other..." item

// The CaptureFilesLocation preference holds either one of these words or a folder path. Code that
// treats the value as a path has to rule out the words first.
bool isLocationWord(const QString& value) {
    return value == kAskForEachCapture || value == kCloudShark || value == kAristaPackets;
}

// An icon name is either an absolute file path or a name to look up in the icon theme. An empty
// name gives a null icon, so the item shows text only.
QIcon applicationIcon(const DesktopApplication& application) {
    if (application.iconName.isEmpty()) return {};
    if (QFileInfo(application.iconName).isAbsolute()) return QIcon(application.iconName);
    return QIcon::fromTheme(application.iconName);
}

// QComboBox has no call to disable a single item, so this goes through its model. The default
// model is a QStandardItemModel; with another model, or an index that has no item, nothing
// happens.
void setItemEnabled(QComboBox* popUp, int index, bool enabled) {
    if (auto* model = qobject_cast<QStandardItemModel*>(popUp->model())) {
        if (QStandardItem* item = model->item(index)) item->setEnabled(enabled);
    }
}

// Digits only (the formatter sees to that); empty is 0 and a number too large to hold is the largest one.
qint64 integerOfField(const QLineEdit* field) {
    const QString text = field->text();
    // Has to come before the conversion: toLongLong reports failure for an empty string, which
    // would otherwise come out as the largest number instead of 0.
    if (text.isEmpty()) return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : std::numeric_limits<qint64>::max();
}

// Picks where the program chooser opens: the system-wide folder if it exists, otherwise the first
// standard applications location, or an empty string when there is none.
QString applicationsFolder() {
    const QString system = QStringLiteral("/usr/share/applications");
    if (QFileInfo(system).isDir()) return system;
    const QStringList places = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    return places.isEmpty() ? QString() : places.first();
}

}  // namespace

GeneralSettingsViewController::GeneralSettingsViewController(Preferences& preferences, Workspace& workspace,
                                                             Presenter* presenter, QWidget* parent)
    : SettingsViewController(parent),
      preferences_(preferences),
      workspace_(workspace),
      presenter_(presenter) {
    // Creates the widgets before the observers below are registered, since their callbacks use
    // them directly.
    buildLayout();

    // Preference changes made elsewhere show at once.
    preferences_.observe(Key::CaptureFilesLocation, this, [this](const QVariant&) { setLocation(); });
    preferences_.observe(Key::LaunchInApplicationBundleIdentifier, this,
                         [this](const QVariant&) { setLaunchIn(); });
    preferences_.observe(Key::OpenInApplicationPath, this, [this](const QVariant&) { setOpenIn(); });
    // MaxCaptureFiles has two observers: this one recomputes whether rotation makes sense, and the
    // one further down updates the number shown in the field.
    for (const char* key : {Key::LimitCaptureFile, Key::MaxCaptureFiles}) {
        preferences_.observe(key, this, [this](const QVariant&) { onPreferenceChange(); });
    }
    for (const char* key : {Key::CloudSharkApplianceURL, Key::CloudSharkApplianceAPIToken,
                            Key::AristaPacketsEmail, Key::AristaPacketsAPIKey}) {
        preferences_.observe(key, this, [this](const QVariant&) { updateUploadItems(); });
    }
    // A focused field is left alone so that a change from elsewhere does not replace what the user
    // is typing. The typed number is stored when editing ends.
    preferences_.observe(Key::LimitCaptureFileValue, this, [this](const QVariant& value) {
        if (!autoStopCaptureField_->hasFocus()) autoStopCaptureField_->setText(value.toString());
    });
    preferences_.observe(Key::MaxCaptureFiles, this, [this](const QVariant& value) {
        if (!maxCaptureFilesField_->hasFocus()) maxCaptureFilesField_->setText(value.toString());
    });
    for (const QString& identifier : kAfterSavingIdentifiers) {
        preferences_.observe(identifier, this, [this, identifier](const QVariant& value) {
            // Only the key that became true matters. The buttons share an exclusive group, so
            // checking one unchecks the others, and reacting to false could leave the group
            // waiting for a choice. setChecked does not emit buttonClicked, so nothing is written
            // back from here.
            if (value.toBool()) afterSavingButton(identifier)->setChecked(true);
        });
    }
    viewWillAppear();
}

GeneralSettingsViewController::~GeneralSettingsViewController() = default;

// Creates the widgets, loads their first values and connects them. The pop-ups for the location
// and the two application choices are finished later by setLocation, setOpenIn and setLaunchIn,
// which viewWillAppear calls at the end of construction.
void GeneralSettingsViewController::buildLayout() {
    using namespace PreferenceBindings;
    auto* layout = new QVBoxLayout(this);

    launchAtLoginCheckbox_ = new QCheckBox(tr("Start Pallex when you log in"), this);
    bindCheckBox(launchAtLoginCheckbox_, preferences_, Key::LaunchAtLogin);
    layout->addWidget(launchAtLoginCheckbox_);

    // Capture files.
    auto* filesBox = new QGroupBox(tr("Capture Files"), this);
    auto* filesForm = new QFormLayout(filesBox);
    filesLocationPopUpButton_ = new QComboBox(filesBox);
    filesLocationPopUpButton_->setIconSize(QSize(16, 16));
    // Holds the place of the folder item; viewWillAppear gives it a path and setLocation gives it
    // a name and an icon once a folder is the stored location.
    filesLocationPopUpButton_->addItem(QString(), QString());  // filesLocationMenuItem
    filesLocationPopUpButton_->addItem(tr("Ask for each capture"), kAskForEachCapture);
    // Separators take up an index of their own. The items end up as folder 0, ask 1, separator 2,
    // CloudShark 3, Packets 4, separator 5 and Other 6, and the FilesLocation constants used in
    // the switch and in setLocation must agree with that.
    filesLocationPopUpButton_->insertSeparator(2);
    filesLocationPopUpButton_->addItem(QStringLiteral("CloudShark"), kCloudShark);
    filesLocationPopUpButton_->addItem(QStringLiteral("Packets"), kAristaPackets);
    filesLocationPopUpButton_->insertSeparator(5);
    filesLocationPopUpButton_->addItem(tr("Other..."));
    filesLocationPopUpButton_->setItemData(FilesLocationOtherItem, true, kOtherRole);
    // activated is sent for a user's choice, even of the item already selected, and not for
    // setCurrentIndex. So Other can be picked twice in a row, and setLocation can move the
    // selection without coming back here.
    connect(filesLocationPopUpButton_, &QComboBox::activated, this, [this](int index) {
        switch (index) {
            case FilesLocationFolderItem:
                onFilesLocationDesktop();
                break;
            case FilesLocationAskForEachCaptureItem:
                onFilesLocationAskForEachCapture();
                break;
            case FilesLocationCloudSharkItem:
                onFilesLocationCloudShark();
                break;
            case FilesLocationAristaPacketsItem:
                onFilesLocationAristaPackets();
                break;
            case FilesLocationOtherItem:
                onFilesLocationOther();
                break;
            default:
                // An index without an action of its own puts the pop-up back to the stored
                // location.
                setLocation();
        }
    });
    showButton_ = new QPushButton(tr("Show"), filesBox);
    connect(showButton_, &QPushButton::clicked, this, &GeneralSettingsViewController::onShow);
    auto* locationRow = new QHBoxLayout;
    locationRow->addWidget(filesLocationPopUpButton_, 1);
    locationRow->addWidget(showButton_);
    filesForm->addRow(tr("Save capture files to:"), locationRow);

    limitCaptureFileSizeCheckbox_ = new QCheckBox(tr("Limit each capture file to"), filesBox);
    bindCheckBox(limitCaptureFileSizeCheckbox_, preferences_, Key::LimitCaptureFile);
    autoStopCaptureField_ = new QLineEdit(filesBox);
    autoStopCaptureField_->setValidator(new PallexIntegerFormatter(autoStopCaptureField_));
    // viewWillAppear does not refill this field. Its text comes from here, then from the observer
    // and from validateMaxCaptureFileSize; maxCaptureFilesField_ works the same way.
    autoStopCaptureField_->setText(QString::number(preferences_.integerForKey(Key::LimitCaptureFileValue)));
    limitUnitsPopUpButton_ = new QComboBox(filesBox);
    limitUnitsPopUpButton_->addItems({tr("KB"), tr("MB"), tr("seconds"), tr("minutes"), tr("frames")});
    bindIndex(limitUnitsPopUpButton_, preferences_, Key::LimitCaptureFileUnits);
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(limitCaptureFileSizeCheckbox_);
    limitRow->addWidget(autoStopCaptureField_);
    limitRow->addWidget(limitUnitsPopUpButton_);
    filesForm->addRow(limitRow);

    maxCaptureFilesField_ = new QLineEdit(filesBox);
    maxCaptureFilesField_->setValidator(new PallexIntegerFormatter(maxCaptureFilesField_));
    maxCaptureFilesField_->setText(QString::number(preferences_.integerForKey(Key::MaxCaptureFiles)));
    filesForm->addRow(tr("Number of capture files:"), maxCaptureFilesField_);
    rotateCaptureFilesCheckbox_ =
        new QCheckBox(tr("Overwrite the oldest file when the last one is full"), filesBox);
    bindCheckBox(rotateCaptureFilesCheckbox_, preferences_, Key::RotateCaptureFiles);
    filesForm->addRow(rotateCaptureFilesCheckbox_);

    // Both number fields share one handler, which tells them apart by pointer. Return can lead to
    // two calls, one for each signal, which does no harm because validating a corrected number
    // again yields the same number.
    for (QLineEdit* field : {autoStopCaptureField_, maxCaptureFilesField_}) {
        connect(field, &QLineEdit::editingFinished, this,
                [this, field] { integerFieldDidEndEditing(field, false); });
        connect(field, &QLineEdit::returnPressed, this,
                [this, field] { integerFieldDidEndEditing(field, true); });
    }
    layout->addWidget(filesBox);

    // After saving.
    afterSavingBox_ = new QGroupBox(tr("After Saving a Capture File"), this);
    auto* afterForm = new QFormLayout(afterSavingBox_);
    afterSavingGroup_ = new QButtonGroup(this);
    const QStringList titles{tr("Do nothing"), tr("Open in:"), tr("Run command:")};
    for (int i = 0; i < kAfterSavingIdentifiers.size(); ++i) {
        auto* radio = new QRadioButton(titles[i], afterSavingBox_);
        // afterSavingButton finds the button by this name, and onAfterSavingCaptureFile uses it as
        // the preference key to set.
        radio->setObjectName(kAfterSavingIdentifiers[i]);
        radio->setChecked(preferences_.boolForKey(kAfterSavingIdentifiers[i]));
        afterSavingGroup_->addButton(radio);
    }
    // buttonClicked follows a user's click only, so the setChecked calls above and in the
    // observers do not write preferences.
    connect(afterSavingGroup_, &QButtonGroup::buttonClicked, this,
            &GeneralSettingsViewController::onAfterSavingCaptureFile);
    openCaptureFileInPopUpButton_ = new QComboBox(afterSavingBox_);
    openCaptureFileInPopUpButton_->setIconSize(QSize(16, 16));
    connect(openCaptureFileInPopUpButton_, &QComboBox::activated, this,
            &GeneralSettingsViewController::onOpenInApp);
    runCommandStringField_ = new QLineEdit(afterSavingBox_);
    runCommandStringField_->setPlaceholderText(tr("%F stands for the capture file"));
    bindText(runCommandStringField_, preferences_, Key::RunCommandString);
    runCommandSaveOutputCheckbox_ =
        new QCheckBox(tr("Save the command's output next to the file"), afterSavingBox_);
    bindCheckBox(runCommandSaveOutputCheckbox_, preferences_, Key::RunCommandSaveOutput);
    afterForm->addRow(afterSavingButton(kAfterSavingIdentifiers[0]));
    afterForm->addRow(afterSavingButton(kAfterSavingIdentifiers[1]), openCaptureFileInPopUpButton_);
    afterForm->addRow(afterSavingButton(kAfterSavingIdentifiers[2]), runCommandStringField_);
    afterForm->addRow(QString(), runCommandSaveOutputCheckbox_);
    layout->addWidget(afterSavingBox_);

    // Live captures.
    auto* liveBox = new QGroupBox(tr("Live Capture"), this);
    auto* liveRow = new QHBoxLayout(liveBox);
    launchInApplicationCheckbox_ = new QCheckBox(tr("Stream captures live into"), liveBox);
    bindCheckBox(launchInApplicationCheckbox_, preferences_, Key::LaunchInApplication);
    launchInApplicationPopUpButton_ = new QComboBox(liveBox);
    launchInApplicationPopUpButton_->setIconSize(QSize(16, 16));
    connect(launchInApplicationPopUpButton_, &QComboBox::activated, this,
            &GeneralSettingsViewController::onLaunchInApp);
    liveRow->addWidget(launchInApplicationCheckbox_);
    liveRow->addWidget(launchInApplicationPopUpButton_, 1);
    layout->addWidget(liveBox);

    // Status item.
    auto* displayBox = new QGroupBox(tr("System Tray Icon"), this);
    auto* displayRow = new QVBoxLayout(displayBox);
    displayChannelCheckbox_ = new QCheckBox(tr("Show the channel"), displayBox);
    bindCheckBox(displayChannelCheckbox_, preferences_, Key::DisplayChannel);
    // Besides the binding to the preference, a click is passed on to the delegate.
    connect(displayChannelCheckbox_, &QCheckBox::clicked, this,
            &GeneralSettingsViewController::onDisplayChannel);
    displayChannelWidthCheckbox_ = new QCheckBox(tr("Show the channel width"), displayBox);
    bindCheckBox(displayChannelWidthCheckbox_, preferences_, Key::DisplayChannelWidth);
    connect(displayChannelWidthCheckbox_, &QCheckBox::clicked, this,
            &GeneralSettingsViewController::onDisplayChannelWidth);
    displayRow->addWidget(displayChannelCheckbox_);
    displayRow->addWidget(displayChannelWidthCheckbox_);
    layout->addWidget(displayBox);
    layout->addStretch(1);
}

// Searches the group by object name and returns null for a name that is not there. The cast holds
// because buildLayout puts only QRadioButton objects into the group. Callers use the result
// unchecked, which works as long as they pass entries of kAfterSavingIdentifiers.
QRadioButton* GeneralSettingsViewController::afterSavingButton(const QString& identifier) const {
    for (QAbstractButton* button : afterSavingGroup_->buttons()) {
        if (button->objectName() == identifier) return static_cast<QRadioButton*>(button);
    }
    return nullptr;
}

// Brings the pane up to date with the preferences and the installed applications. The location is
// settled first because setLocation shows what is stored. onPreferenceChange comes last, so the
// final updateStates works with the flags from setLocation as well as a fresh singleCaptureFile_.
void GeneralSettingsViewController::viewWillAppear() {
    // 1. A capture folder that has gone is replaced by the Desktop folder.
    QString location = preferences_.stringForKey(Key::CaptureFilesLocation);
    // The word test is needed because a word such as CloudShark would otherwise be looked up as a
    // relative path and, not being found, replaced. An empty location does not exist either, so it
    // also becomes the Desktop folder.
    if (!isLocationWord(location) && !QFileInfo::exists(location)) {
        location = workspace_.desktopFolder();
        preferences_.setString(Key::CaptureFilesLocation, location);
    }
    // The folder item stores a folder even while a word is chosen, so that choosing it stores a folder.
    filesLocationPopUpButton_->setItemData(FilesLocationFolderItem,
                                           isLocationWord(location) ? workspace_.desktopFolder() : location);

    // 2.
    setLaunchIn();
    setLocation();
    setOpenIn();

    // 3.
    displayChannelCheckbox_->setChecked(preferences_.boolForKey(Key::DisplayChannel));
    displayChannelWidthCheckbox_->setChecked(preferences_.boolForKey(Key::DisplayChannelWidth));

    // 4.
    updateUploadItems();

    // 5.
    onPreferenceChange();
}

// Upload destinations count as configured as the capture controller counts them.
void GeneralSettingsViewController::updateUploadItems() {
    // Each service needs both of its values; a URL without a token, or an email without a key,
    // leaves its item disabled and marked as not configured. A location already stored is not
    // changed here, even if its item becomes disabled.
    const bool cloudShark = !preferences_.stringForKey(Key::CloudSharkApplianceURL).isEmpty() &&
                            !preferences_.stringForKey(Key::CloudSharkApplianceAPIToken).isEmpty();
    const bool packets = !preferences_.stringForKey(Key::AristaPacketsEmail).isEmpty() &&
                         !preferences_.stringForKey(Key::AristaPacketsAPIKey).isEmpty();
    setItemEnabled(filesLocationPopUpButton_, FilesLocationCloudSharkItem, cloudShark);
    filesLocationPopUpButton_->setItemText(
        FilesLocationCloudSharkItem,
        cloudShark ? QStringLiteral("CloudShark") : QStringLiteral("CloudShark (not configured)"));
    setItemEnabled(filesLocationPopUpButton_, FilesLocationAristaPacketsItem, packets);
    filesLocationPopUpButton_->setItemText(
        FilesLocationAristaPacketsItem,
        packets ? QStringLiteral("Packets") : QStringLiteral("Packets (not configured)"));
}

// Stores the two numbers and the command as typed when the window stops being the active one, so
// the user does not have to press Return first.
void GeneralSettingsViewController::windowDidResignKey() {
    validateMaxCaptureFileSize();
    validateMaxCaptureFiles();
    preferences_.setString(Key::RunCommandString, runCommandStringField_->text());
}

// Selects the item for the stored location and derives the flags from it. Asking each time gives
// nothing to show but counts as local, an upload service can be shown but is not local, and a
// folder is both. Each branch sets local_, while show_ and askForEachCapture_ keep the defaults
// below unless the ask branch changes them.
void GeneralSettingsViewController::setLocation() {
    show_ = true;
    askForEachCapture_ = false;
    const QString location = preferences_.stringForKey(Key::CaptureFilesLocation);
    const QSignalBlocker quiet(filesLocationPopUpButton_);
    if (location == kAskForEachCapture) {
        filesLocationPopUpButton_->setCurrentIndex(FilesLocationAskForEachCaptureItem);
        show_ = false;
        local_ = true;
        askForEachCapture_ = true;
    } else if (location == kCloudShark || location == kAristaPackets) {
        filesLocationPopUpButton_->setCurrentIndex(location == kCloudShark ? FilesLocationCloudSharkItem
                                                                           : FilesLocationAristaPacketsItem);
        local_ = false;
    } else {
        // fileName is the part after the last slash: /home/me/captures shows as captures. For / or
        // a path that ends in a slash it is empty, so the whole path is shown instead.
        const QString name = QFileInfo(location).fileName();
        filesLocationPopUpButton_->setItemText(FilesLocationFolderItem, name.isEmpty() ? location : name);
        // onFilesLocationDesktop reads this data back, so it must follow the stored folder. The
        // word branches leave it alone, which lets the user return from an upload service to the
        // last folder.
        filesLocationPopUpButton_->setItemData(FilesLocationFolderItem, location);
        filesLocationPopUpButton_->setItemIcon(FilesLocationFolderItem,
                                               QIcon::fromTheme(QStringLiteral("folder")));
        filesLocationPopUpButton_->setItemData(FilesLocationFolderItem, location, Qt::ToolTipRole);
        filesLocationPopUpButton_->setCurrentIndex(FilesLocationFolderItem);
        local_ = true;
    }
    // The pop-up shows only the folder's name: the whole path is a hover away.
    const bool folder = filesLocationPopUpButton_->currentIndex() == FilesLocationFolderItem;
    // Clears the tooltip for the word items, so that an earlier folder's path does not linger on
    // the pop-up.
    filesLocationPopUpButton_->setToolTip(folder ? location : QString());
    updateStates();
}

void GeneralSettingsViewController::storeLocation(const QString& value) {
    preferences_.setString(Key::CaptureFilesLocation, value);
    // Called directly rather than left to the observer, so the pop-up and the flags are right by
    // the time this returns.
    setLocation();
}

// Stores whatever folder the first item holds. That is the Desktop folder only when viewWillAppear
// put it there, which it does while a word is the stored location or when the old folder has gone.
void GeneralSettingsViewController::onFilesLocationDesktop() {
    storeLocation(filesLocationPopUpButton_->itemData(FilesLocationFolderItem).toString());
}

void GeneralSettingsViewController::onFilesLocationAskForEachCapture() {
    storeLocation(kAskForEachCapture);
}

void GeneralSettingsViewController::onFilesLocationCloudShark() {
    storeLocation(kCloudShark);
}

void GeneralSettingsViewController::onFilesLocationAristaPackets() {
    storeLocation(kAristaPackets);
}

// Asks for a folder through the presenter if there is one, otherwise with a Qt dialog. The Qt
// dialog reports cancelling as an empty string, which is turned into no value here, so both ways
// share the code below.
void GeneralSettingsViewController::onFilesLocationOther() {
    std::optional<QString> folder;
    if (presenter_ != nullptr) {
        folder = presenter_->chooseFolder(
            FolderRequest{.prompt = QStringLiteral("Select"), .canCreateDirectories = true});
    } else {
        const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Select"));
        if (!chosen.isEmpty()) folder = chosen;
    }
    if (folder) {
        filesLocationPopUpButton_->setItemData(FilesLocationFolderItem, *folder);
        preferences_.setString(Key::CaptureFilesLocation, *folder);
    }
    // A cancelled chooser reselects the previous choice.
    setLocation();
}

// Opens the place that captures go to: the appliance's captures page, the Packets service URL, or
// the folder in the file manager. With ask for each capture there is no place to open, and nothing
// happens. A failure is logged and not shown to the user.
void GeneralSettingsViewController::onShow() {
    const QString location = preferences_.stringForKey(Key::CaptureFilesLocation);
    if (location == kCloudShark) {
        QUrl url(preferences_.stringForKey(Key::CloudSharkApplianceURL));
        QString path = url.path();
        // Guarantees exactly one slash before the added part: an empty path becomes /captures, and
        // both /cs and /cs/ become /cs/captures.
        if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
        url.setPath(path + QStringLiteral("captures"));
        if (auto opened = workspace_.openUrl(url); !opened) logLine(opened.error().message);
    } else if (location == kAristaPackets) {
        const QUrl url(preferences_.stringForKey(Key::AristaPacketsServiceURL));
        if (auto opened = workspace_.openUrl(url); !opened) logLine(opened.error().message);
    } else if (location != kAskForEachCapture) {
        if (auto opened = workspace_.openFolder(location); !opened) {
            logLine(QStringLiteral("Failed to open %1 in the file manager: %2")
                        .arg(location, QString::fromStdString(opened.error().message))
                        .toStdString());
        }
    }
}

// Rebuilds the pop-up from the applications in kLiveCaptureApplications that the workspace can
// find, sorted by title. This method never writes the preference, so an identifier that is not
// installed at the moment stays stored and is selected again once the application is back.
void GeneralSettingsViewController::setLaunchIn() {
    struct Item {
        QString title;
        QIcon icon;
        QString identifier;
    };
    std::vector<Item> items;
    for (const QString& identifier : kLiveCaptureApplications) {
        if (std::optional<DesktopApplication> application =
                workspace_.applicationWithIdentifier(identifier)) {
            items.push_back({application->name, applicationIcon(*application), identifier});
        }
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.title < b.title; });
    const QSignalBlocker quiet(launchInApplicationPopUpButton_);
    launchInApplicationPopUpButton_->clear();
    const QString chosen = preferences_.stringForKey(Key::LaunchInApplicationBundleIdentifier);
    for (const Item& item : items) {
        launchInApplicationPopUpButton_->addItem(item.icon, item.title, item.identifier);
        if (item.identifier == chosen) {
            // The item was just appended, so its index is the count less one.
            launchInApplicationPopUpButton_->setCurrentIndex(launchInApplicationPopUpButton_->count() - 1);
        }
    }
}

void GeneralSettingsViewController::onLaunchInApp(int index) {
    const QString identifier = launchInApplicationPopUpButton_->itemData(index).toString();
    // An item without an identifier gives an empty string, which must not replace the stored
    // choice.
    if (!identifier.isEmpty()) preferences_.setString(Key::LaunchInApplicationBundleIdentifier, identifier);
}

// Rebuilds the list of programs that can open a capture file, selects one and stores it. The list
// holds the installed applications for the capture types plus the stored choice if it is not among
// them. Then come a separator and the Other item, which have to stay behind the applications
// because index 0 is the fallback selection.
void GeneralSettingsViewController::setOpenIn() {
    std::vector<DesktopApplication> applications;
    for (DesktopApplication& application : workspace_.applicationsForMimeTypes(pcapMimeTypes())) {
        // Entries whose desktop file no longer exists are left out, since the path is what gets
        // stored as the choice.
        if (QFileInfo::exists(application.desktopFilePath)) applications.push_back(std::move(application));
    }
    const std::optional<DesktopApplication> defaultApplication =
        workspace_.defaultApplicationForMimeTypes(pcapMimeTypes());

    const QString chosenPath = preferences_.stringForKey(Key::OpenInApplicationPath);
    const auto hasPath = [&](const QString& path) {
        return std::any_of(applications.begin(), applications.end(),
                           [&](const DesktopApplication& a) { return a.desktopFilePath == path; });
    };
    // Keeps a choice that is not registered for the capture types in the list, so that opening the
    // pane does not silently swap it for another application.
    if (!chosenPath.isEmpty() && !hasPath(chosenPath)) {
        if (Result<DesktopApplication> application = workspace_.applicationAtPath(chosenPath)) {
            applications.push_back(*application);
        } else {
            // A program chosen with "Other..." rather than a desktop entry.
            DesktopApplication program;
            // For /opt/tools/dump.v2.sh the identifier is dump.v2.sh and the name is dump.v2,
            // because completeBaseName cuts only at the last dot.
            program.identifier = QFileInfo(chosenPath).fileName();
            program.desktopFilePath = chosenPath;
            program.name = QFileInfo(chosenPath).completeBaseName();
            applications.push_back(std::move(program));
        }
    }

    QHash<QString, int> nameCounts;
    // Names are counted over the finished list, including a choice added above, because the titles
    // below depend on whether a name occurs more than once. Two applications called Viewer become
    // Viewer (a.desktop) and Viewer (b.desktop), while a single one stays Viewer.
    for (const DesktopApplication& application : applications) ++nameCounts[application.name];
    struct Item {
        QString title;
        QIcon icon;
        QString path;
    };
    std::vector<Item> items;
    for (const DesktopApplication& application : applications) {
        // Two installed applications of one name tell themselves apart by their desktop file ID.
        const QString title = nameCounts.value(application.name) > 1
                                  ? QStringLiteral("%1 (%2)").arg(application.name, application.identifier)
                                  : application.name;
        items.push_back({title, applicationIcon(application), application.desktopFilePath});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.title < b.title; });

    const QSignalBlocker quiet(openCaptureFileInPopUpButton_);
    openCaptureFileInPopUpButton_->clear();
    for (const Item& item : items) openCaptureFileInPopUpButton_->addItem(item.icon, item.title, item.path);
    // Keeps an item at index 0 when there is no application to list. Its empty path marks it as no
    // choice, and the code that stores a selection skips it.
    if (items.empty()) openCaptureFileInPopUpButton_->addItem(QStringLiteral("None"), QString());
    openCaptureFileInPopUpButton_->insertSeparator(openCaptureFileInPopUpButton_->count());
    openCaptureFileInPopUpButton_->addItem(QStringLiteral("Other..."));
    // Marks the item by role because its index changes with the number of applications. It has no
    // value under kValueRole, so it cannot be mistaken for a path.
    openCaptureFileInPopUpButton_->setItemData(openCaptureFileInPopUpButton_->count() - 1, true, kOtherRole);

    // The stored choice wins over the desktop's default application; with neither, the first item
    // is taken.
    const QString wanted = !chosenPath.isEmpty()            ? chosenPath
                           : defaultApplication.has_value() ? defaultApplication->desktopFilePath
                                                            : QString();
    // The default application may be missing from the list, for example when its desktop file was
    // filtered out above. findData then returns -1 and the selection falls back to item 0.
    const int index = wanted.isEmpty() ? -1 : openCaptureFileInPopUpButton_->findData(wanted, kValueRole);
    openCaptureFileInPopUpButton_->setCurrentIndex(index >= 0 ? index : 0);
    const QString selected = openCaptureFileInPopUpButton_->currentData(kValueRole).toString();
    // Stores the selection even if the user never chose one, so the preference names the
    // application that the pane shows. None has an empty path and leaves the preference as it is.
    if (!selected.isEmpty()) preferences_.setString(Key::OpenInApplicationPath, selected);
}

void GeneralSettingsViewController::onOpenInApp(int index) {
    // The mark is tested first, because Other holds no path and would otherwise be dropped by the
    // check for an empty one.
    if (openCaptureFileInPopUpButton_->itemData(index, kOtherRole).toBool()) {
        onOpenInOther();
        return;
    }
    const QString path = openCaptureFileInPopUpButton_->itemData(index, kValueRole).toString();
    if (!path.isEmpty()) preferences_.setString(Key::OpenInApplicationPath, path);
}

// Lets the user pick any existing file as the program. When chooseApplication_ is set it takes the
// place of the dialog, and an empty result from it counts as cancelling.
void GeneralSettingsViewController::onOpenInOther() {
    std::optional<QString> chosen;
    if (chooseApplication_) {
        chosen = chooseApplication_();
    } else {
        QFileDialog dialog(this);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDirectory(applicationsFolder());
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().first();
        }
    }
    if (chosen) preferences_.setString(Key::OpenInApplicationPath, *chosen);
    // Runs after cancelling too: the pop-up is then still on Other, and rebuilding it brings back
    // the stored choice.
    setOpenIn();
}

// Turns a click on a radio button into the three Boolean preferences. A null sender gives an empty
// name, which is not in the list and is ignored, as is a button with another name.
void GeneralSettingsViewController::onAfterSavingCaptureFile(QAbstractButton* sender) {
    const QString identifier = sender ? sender->objectName() : QString();
    if (!kAfterSavingIdentifiers.contains(identifier)) return;
    // The command being typed belongs to the choice being made.
    preferences_.setString(Key::RunCommandString, runCommandStringField_->text());
    // Writes all three keys, not only the chosen one, so that exactly one is true when the loop
    // ends. Choosing RunCommand stores false, false, true.
    for (const QString& key : kAfterSavingIdentifiers) preferences_.setBool(key, key == identifier);
}

// Validates the field that was edited. After Return the focus is dropped as well, which lets the
// observers update the field again, since they skip it while it has the focus.
void GeneralSettingsViewController::integerFieldDidEndEditing(QLineEdit* field, bool returnPressed) {
    if (field == autoStopCaptureField_) validateMaxCaptureFileSize();
    if (field == maxCaptureFilesField_) validateMaxCaptureFiles();
    if (returnPressed) field->clearFocus();
}

// Raises the limit to at least 1 and stores it: an empty field or 0 becomes 1, and 500 stays 500.
// There is no upper bound here beyond qint64, so a number too large to hold is stored as the
// largest one. The units pop-up plays no part in the check.
void GeneralSettingsViewController::validateMaxCaptureFileSize() {
    qint64 value = integerOfField(autoStopCaptureField_);
    if (value < 2) value = 1;
    // Writes the corrected number back here because the observer does not touch a focused field,
    // which would go on showing the rejected text.
    autoStopCaptureField_->setText(QString::number(value));
    preferences_.setInteger(Key::LimitCaptureFileValue, value);
}

// Keeps the number of files between 1 and 10000: an empty field gives 1, 25 stays 25, and 20000 or
// a number too large to hold gives 10000.
void GeneralSettingsViewController::validateMaxCaptureFiles() {
    const qint64 value = std::clamp<qint64>(integerOfField(maxCaptureFilesField_), 1, 10000);
    maxCaptureFilesField_->setText(QString::number(value));
    preferences_.setInteger(Key::MaxCaptureFiles, value);
}

void GeneralSettingsViewController::onPreferenceChange() {
    // Several files need both a size limit and a count of at least 2. With the limit off, a count
    // of 5 still means one file, and so does a count of 1 with the limit on.
    singleCaptureFile_ = !preferences_.boolForKey(Key::LimitCaptureFile) ||
                         preferences_.integerForKey(Key::MaxCaptureFiles) < 2;
    updateStates();
}

// The delegate is optional. It receives the check box itself, which tells it which setting was
// clicked.
void GeneralSettingsViewController::onDisplayChannel() {
    if (delegate_ != nullptr) delegate_->settingsDidChange(displayChannelCheckbox_);
}

void GeneralSettingsViewController::onDisplayChannelWidth() {
    if (delegate_ != nullptr) delegate_->settingsDidChange(displayChannelWidthCheckbox_);
}

// Only applies the flags and reads no preference, so whoever changes a flag must call this
// afterwards. setLocation and onPreferenceChange both do, each for its own flags, and the other's
// flags keep their last values.
void GeneralSettingsViewController::updateStates() {
    showButton_->setEnabled(show_);
    // Files that go to an upload service are not on this computer to open or run a command on.
    afterSavingBox_->setEnabled(local_);
    // Rotation only means something with more than one capture file.
    rotateCaptureFilesCheckbox_->setEnabled(!singleCaptureFile_);
}

}  // namespace pallex
