// The "Upload" settings pane: the CloudShark appliance and the Arista Packets service, with their
// credentials. The API token and API key are secret preference keys, kept in the keyring. Main thread.
#pragma once

#include "settings/ui/SettingsViewController.h"

class QLabel;
class QLineEdit;

namespace pallex {

class PallexPasswordTableCellView;
class Preferences;
class SecretStore;
class Workspace;

class UploadSettingsViewController final : public SettingsViewController {
    Q_OBJECT

public:
    // secretStore is the keyring behind the secret keys, null when there is none.
    UploadSettingsViewController(Preferences& preferences, Workspace& workspace, SecretStore* secretStore,
                                 QWidget* parent = nullptr);
    ~UploadSettingsViewController() override;

    void viewWillAppear() override;
    void windowDidResignKey() override { storeFields(); }
    // Editing ended in some text field of the application (not only this pane's).
    void textDidEndEditing() { storeFields(); }

    void onCloudSharkHelp();
    void onAristaPacketsHelp();

    bool itemsEnabled() const { return itemsEnabled_; }

    QLineEdit* cloudSharkApplianceURLField() const { return cloudSharkApplianceURLField_; }
    PallexPasswordTableCellView* cloudSharkApplianceAPITokenField() const {
        return cloudSharkApplianceAPITokenField_;
    }
    QLineEdit* aristaPacketsServiceURLField() const { return aristaPacketsServiceURLField_; }
    QLineEdit* aristaPacketsEmailField() const { return aristaPacketsEmailField_; }
    PallexPasswordTableCellView* aristaPacketsAPIKeyField() const { return aristaPacketsAPIKeyField_; }
    // Says where the credentials are kept (or that they are kept for this session only).
    QLabel* secureStoreLabel() const { return secureStoreLabel_; }
    // Under each URL field, shown while its address is plain http: the credentials would travel unencrypted.
    QLabel* cloudSharkURLWarningLabel() const { return cloudSharkURLWarningLabel_; }
    QLabel* aristaPacketsURLWarningLabel() const { return aristaPacketsURLWarningLabel_; }

private:
    void storeFields();

    Preferences& preferences_;
    Workspace& workspace_;
    SecretStore* secretStore_;
    bool itemsEnabled_ = false;

    QLineEdit* cloudSharkApplianceURLField_ = nullptr;
    PallexPasswordTableCellView* cloudSharkApplianceAPITokenField_ = nullptr;
    QLineEdit* aristaPacketsServiceURLField_ = nullptr;
    QLineEdit* aristaPacketsEmailField_ = nullptr;
    PallexPasswordTableCellView* aristaPacketsAPIKeyField_ = nullptr;
    QLabel* secureStoreLabel_ = nullptr;
    QLabel* cloudSharkURLWarningLabel_ = nullptr;
    QLabel* aristaPacketsURLWarningLabel_ = nullptr;
};

}  // namespace pallex
