// The "General" settings pane: where capture files go, what happens after one is saved, the live analyser,
// the capture-file limits and what the status item shows. Main thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "settings/ui/SettingsViewController.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pallex {

class Preferences;
class Presenter;
class Workspace;

class PallexGeneralPrefsViewControllerDelegate {
public:
    virtual ~PallexGeneralPrefsViewControllerDelegate() = default;
    // A status-item display setting changed.
    virtual void settingsDidChange(QObject* sender) = 0;
};

class GeneralSettingsViewController final : public SettingsViewController {
    Q_OBJECT

public:
    // Items of filesLocationPopUpButton, by index.
    enum FilesLocationItem {
        FilesLocationFolderItem = 0,  // filesLocationMenuItem: the chosen folder
        FilesLocationAskForEachCaptureItem = 1,
        FilesLocationCloudSharkItem = 3,
        FilesLocationAristaPacketsItem = 4,
        FilesLocationOtherItem = 6,
    };

    // presenter may be null: plain dialogs are used then.
    GeneralSettingsViewController(Preferences& preferences, Workspace& workspace, Presenter* presenter,
                                  QWidget* parent = nullptr);
    ~GeneralSettingsViewController() override;

    void viewWillAppear() override;
    void windowDidResignKey() override;

    // Actions.
    void onLaunchInApp(int index);
    void onFilesLocationDesktop();
    void onFilesLocationAskForEachCapture();
    void onFilesLocationOther();
    void onFilesLocationCloudShark();
    void onFilesLocationAristaPackets();
    void onAfterSavingCaptureFile(QAbstractButton* sender);
    void onOpenInApp(int index);
    void onOpenInOther();
    void onDisplayChannel();
    void onDisplayChannelWidth();
    void onPreferenceChange();
    void onShow();

    // Fill operations.
    void setLaunchIn();
    void setLocation();
    void setOpenIn();

    // Limit fields.
    void validateMaxCaptureFileSize();
    void validateMaxCaptureFiles();

    // Not owned; told of display changes.
    void setDelegate(PallexGeneralPrefsViewControllerDelegate* delegate) { delegate_ = delegate; }
    // Chooses an application file for "Other..." (tests script it); the default is a file dialog.
    void setApplicationChooser(std::function<std::optional<QString>()> chooser) {
        chooseApplication_ = std::move(chooser);
    }

    // States that enable or hide controls.
    bool local() const { return local_; }
    // `show` of the pane (QWidget::show is taken): the chosen destination can be revealed.
    bool canShow() const { return show_; }
    bool askForEachCapture() const { return askForEachCapture_; }
    bool singleCaptureFile() const { return singleCaptureFile_; }

    // Controls.
    QComboBox* launchInApplicationPopUpButton() const { return launchInApplicationPopUpButton_; }
    QComboBox* filesLocationPopUpButton() const { return filesLocationPopUpButton_; }
    QComboBox* openCaptureFileInPopUpButton() const { return openCaptureFileInPopUpButton_; }
    QCheckBox* launchAtLoginCheckbox() const { return launchAtLoginCheckbox_; }
    QCheckBox* limitCaptureFileSizeCheckbox() const { return limitCaptureFileSizeCheckbox_; }
    QLineEdit* autoStopCaptureField() const { return autoStopCaptureField_; }
    QLineEdit* maxCaptureFilesField() const { return maxCaptureFilesField_; }
    QCheckBox* displayChannelCheckbox() const { return displayChannelCheckbox_; }
    QCheckBox* displayChannelWidthCheckbox() const { return displayChannelWidthCheckbox_; }
    QLineEdit* runCommandStringField() const { return runCommandStringField_; }
    QRadioButton* afterSavingButton(const QString& identifier) const;
    QPushButton* showButton() const { return showButton_; }

private:
    void buildLayout();
    void updateStates();
    void updateUploadItems();
    void storeLocation(const QString& value);
    // Editing ended in an integer field; Return also gives up the focus.
    void integerFieldDidEndEditing(QLineEdit* field, bool returnPressed);

    Preferences& preferences_;
    Workspace& workspace_;
    Presenter* presenter_;
    PallexGeneralPrefsViewControllerDelegate* delegate_ = nullptr;
    std::function<std::optional<QString>()> chooseApplication_;

    bool local_ = true;
    bool show_ = true;
    bool askForEachCapture_ = false;
    bool singleCaptureFile_ = true;

    QComboBox* launchInApplicationPopUpButton_ = nullptr;
    QCheckBox* launchAtLoginCheckbox_ = nullptr;
    QCheckBox* launchInApplicationCheckbox_ = nullptr;
    QComboBox* filesLocationPopUpButton_ = nullptr;
    QPushButton* showButton_ = nullptr;
    QComboBox* openCaptureFileInPopUpButton_ = nullptr;
    QButtonGroup* afterSavingGroup_ = nullptr;
    QLineEdit* runCommandStringField_ = nullptr;
    QCheckBox* runCommandSaveOutputCheckbox_ = nullptr;
    QCheckBox* limitCaptureFileSizeCheckbox_ = nullptr;
    QLineEdit* autoStopCaptureField_ = nullptr;
    QComboBox* limitUnitsPopUpButton_ = nullptr;
    QLineEdit* maxCaptureFilesField_ = nullptr;
    QCheckBox* rotateCaptureFilesCheckbox_ = nullptr;
    QCheckBox* displayChannelCheckbox_ = nullptr;
    QCheckBox* displayChannelWidthCheckbox_ = nullptr;
    QWidget* afterSavingBox_ = nullptr;
};

}  // namespace pallex
