// The "Upload" settings pane. Main thread; reading the two secret keys may wait for the keyring.
#include "settings/ui/UploadSettingsViewController.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Workspace.h"
#include "settings/SecretStore.h"
#include "settings/ui/PallexPasswordTableCellView.h"

namespace pallex {
namespace {
namespace Key = PreferenceKey;
// Builds a form of two service groups whose five fields mirror five preferences, and keeps both
// sides in step. Values come in through viewWillAppear() and through an observer on each key. They
// go out through storeFields(), which runs when an edit ends or the settings window stops being
// active. Because a store writes the five fields together, they must hold the current preferences
// before the first one, which the constructor sees to in its last step.
const QUrl kCloudSharkHelp(QStringLiteral("https://support.cloudshark.org/"));
const QUrl kAristaPacketsHelp(QStringLiteral("https://packets.arista.com/help"));

// A warning line under a URL field, shown while the address typed there is plain http. Only a warning: an
// appliance on the local network may offer nothing else.
QLabel* addInsecureAddressWarning(QFormLayout* form, QLineEdit* field, const QString& text) {
    auto* label = new QLabel(text, field->parentWidget());
    label->setWordWrap(true);
    form->addRow(QString(), label);
    const auto update = [label](const QString& address) {
        label->setHidden(
            QUrl(address.trimmed()).scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0);
    };
    // textChanged also fires when setText() changes the text, so filling the field from the
    // preferences updates the warning as typing does. With the label as context, the connection
    // ends when the label is deleted.
    QObject::connect(field, &QLineEdit::textChanged, label, update);
    // The signal reports later changes only, so the starting state is set by hand; a field that is
    // still empty starts with the warning hidden.
    update(field->text());
    return label;
}
}  // namespace

UploadSettingsViewController::UploadSettingsViewController(Preferences& preferences, Workspace& workspace,
                                                           SecretStore* secretStore, QWidget* parent)
    : SettingsViewController(parent),
      preferences_(preferences),
      workspace_(workspace),
      secretStore_(secretStore) {
    auto* layout = new QVBoxLayout(this);

    // The service names, unlike the other texts, bypass tr() and stay the same in each language.
    auto* cloudSharkBox = new QGroupBox(QStringLiteral("CloudShark"), this);
    auto* cloudSharkForm = new QFormLayout(cloudSharkBox);
    cloudSharkApplianceURLField_ = new QLineEdit(cloudSharkBox);
    cloudSharkApplianceAPITokenField_ = new PallexPasswordTableCellView(cloudSharkBox);
    auto* cloudSharkHelp = new QPushButton(tr("Help"), cloudSharkBox);
    connect(cloudSharkHelp, &QPushButton::clicked, this, &UploadSettingsViewController::onCloudSharkHelp);
    cloudSharkForm->addRow(tr("Appliance URL:"), cloudSharkApplianceURLField_);
    // Rows are appended, so this call has to follow the URL row directly for the warning to appear
    // beneath its field.
    cloudSharkURLWarningLabel_ = addInsecureAddressWarning(
        cloudSharkForm, cloudSharkApplianceURLField_,
        tr("This address is not encrypted (http): the API token is sent in the clear."));
    cloudSharkForm->addRow(tr("API token:"), cloudSharkApplianceAPITokenField_);
    cloudSharkForm->addRow(QString(), cloudSharkHelp);
    layout->addWidget(cloudSharkBox);

    auto* packetsBox = new QGroupBox(QStringLiteral("Arista Packets"), this);
    auto* packetsForm = new QFormLayout(packetsBox);
    aristaPacketsServiceURLField_ = new QLineEdit(packetsBox);
    aristaPacketsEmailField_ = new QLineEdit(packetsBox);
    aristaPacketsAPIKeyField_ = new PallexPasswordTableCellView(packetsBox);
    auto* packetsHelp = new QPushButton(tr("Help"), packetsBox);
    connect(packetsHelp, &QPushButton::clicked, this, &UploadSettingsViewController::onAristaPacketsHelp);
    packetsForm->addRow(tr("Service URL:"), aristaPacketsServiceURLField_);
    aristaPacketsURLWarningLabel_ = addInsecureAddressWarning(
        packetsForm, aristaPacketsServiceURLField_,
        tr("This address is not encrypted (http): the e-mail and API key are sent in the clear."));
    packetsForm->addRow(tr("E-mail:"), aristaPacketsEmailField_);
    packetsForm->addRow(tr("API key:"), aristaPacketsAPIKeyField_);
    packetsForm->addRow(QString(), packetsHelp);
    layout->addWidget(packetsBox);
    // The two groups' fields start at one edge: every label takes the widest label's width.
    int labelWidth = 0;
    // The first pass only measures, because the widest label may be in either group; the second
    // applies the result. With hints of 90 in one form and 70 in the other, both label columns
    // become at least 90 wide.
    for (QFormLayout* form : {cloudSharkForm, packetsForm}) {
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // A wrapped row would put its field below the label and break the common left edge.
        form->setRowWrapPolicy(QFormLayout::DontWrapRows);
        for (int row = 0; row < form->rowCount(); ++row) {
            // The warning and help rows were added with an empty label text, for which QFormLayout
            // creates no label, so itemAt() returns null there.
            if (QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole); label && label->widget())
                labelWidth = std::max(labelWidth, label->widget()->sizeHint().width());
        }
    }
    for (QFormLayout* form : {cloudSharkForm, packetsForm}) {
        for (int row = 0; row < form->rowCount(); ++row) {
            if (QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole); label && label->widget())
                label->widget()->setMinimumWidth(labelWidth);
        }
    }

    secureStoreLabel_ = new QLabel(this);
    secureStoreLabel_->setWordWrap(true);
    layout->addWidget(secureStoreLabel_);
    // Takes up the spare height, so the groups stay at the top when the window is taller than the
    // pane needs.
    layout->addStretch(1);

    // The end of editing anywhere in the application stores the five fields: a text field gave up the focus,
    // or Return ended an edit in one of ours.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget*) {
        // old is null when no widget had the focus before; the cast then gives null and nothing is
        // stored.
        if (qobject_cast<QLineEdit*>(old) != nullptr) textDidEndEditing();
    });
    // Return leaves the focus in the field, so focusChanged alone would miss this end of an edit.
    for (QLineEdit* field :
         {cloudSharkApplianceURLField_, aristaPacketsServiceURLField_, aristaPacketsEmailField_}) {
        connect(field, &QLineEdit::returnPressed, this, &UploadSettingsViewController::textDidEndEditing);
    }
    for (PallexPasswordTableCellView* field :
         {cloudSharkApplianceAPITokenField_, aristaPacketsAPIKeyField_}) {
        connect(field, &PallexPasswordTableCellView::editingFinished, this,
                &UploadSettingsViewController::textDidEndEditing);
    }

    // Values set elsewhere show here at once, so that storing the fields never brings back an old value.
    const auto follow = [this](const char* key, auto apply) {
        // A value that is not set converts to an empty string, which clears the field.
        preferences_.observe(QString::fromLatin1(key), this,
                             [apply](const QVariant& value) { apply(value.toString()); });
    };
    // setText() does not emit returnPressed, so following a change does not itself start a store
    // through that connection.
    follow(Key::CloudSharkApplianceURL,
           [this](const QString& v) { cloudSharkApplianceURLField_->setText(v); });
    follow(Key::CloudSharkApplianceAPIToken,
           [this](const QString& v) { cloudSharkApplianceAPITokenField_->setPassword(v); });
    follow(Key::AristaPacketsServiceURL,
           [this](const QString& v) { aristaPacketsServiceURLField_->setText(v); });
    follow(Key::AristaPacketsEmail, [this](const QString& v) { aristaPacketsEmailField_->setText(v); });
    follow(Key::AristaPacketsAPIKey, [this](const QString& v) { aristaPacketsAPIKeyField_->setPassword(v); });

    itemsEnabled_ = true;
    setEnabled(itemsEnabled_);
    // Must come after the controls are created. The focus connection is live from here on, even if
    // the pane is never shown: without this fill, leaving a line edit elsewhere in the application
    // would store five empty strings over the preferences.
    viewWillAppear();
}

// The controls belong to their Qt parents, and the base class destructor cuts their connections to
// the pane before QWidget deletes them.
UploadSettingsViewController::~UploadSettingsViewController() = default;

// Replaces what the fields hold, including text not yet stored.
void UploadSettingsViewController::viewWillAppear() {
    cloudSharkApplianceURLField_->setText(preferences_.stringForKey(Key::CloudSharkApplianceURL));
    cloudSharkApplianceAPITokenField_->setPassword(
        preferences_.stringForKey(Key::CloudSharkApplianceAPIToken));
    aristaPacketsServiceURLField_->setText(preferences_.stringForKey(Key::AristaPacketsServiceURL));
    aristaPacketsEmailField_->setText(preferences_.stringForKey(Key::AristaPacketsEmail));
    aristaPacketsAPIKeyField_->setPassword(preferences_.stringForKey(Key::AristaPacketsAPIKey));

    // Reading the secrets above has asked the keyring, so this answers from memory.
    const bool secure = secretStore_ != nullptr && secretStore_->isAvailable();
    // Chosen anew at each appearance, so a change in the store's availability shows the next time
    // the pane does. A null store counts as unavailable.
    secureStoreLabel_->setText(
        secure ? tr("The API token and API key are kept in your keyring.")
               : tr("No secure store (keyring) is available: the API token and API key are kept only until "
                    "Pallex quits, and are not saved."));
}

// Writes the five values whichever field was edited; an emptied field is stored as an empty
// string.
void UploadSettingsViewController::storeFields() {
    // In the order of the table, as typed: no trimming, no validation.
    preferences_.setString(Key::CloudSharkApplianceURL, cloudSharkApplianceURLField_->text());
    preferences_.setString(Key::CloudSharkApplianceAPIToken, cloudSharkApplianceAPITokenField_->password());
    preferences_.setString(Key::AristaPacketsServiceURL, aristaPacketsServiceURLField_->text());
    preferences_.setString(Key::AristaPacketsEmail, aristaPacketsEmailField_->text());
    preferences_.setString(Key::AristaPacketsAPIKey, aristaPacketsAPIKeyField_->password());
}

// A failure to open the page is only logged; the pane shows nothing.
void UploadSettingsViewController::onCloudSharkHelp() {
    if (auto opened = workspace_.openUrl(kCloudSharkHelp); !opened) logLine(opened.error().message);
}

void UploadSettingsViewController::onAristaPacketsHelp() {
    if (auto opened = workspace_.openUrl(kAristaPacketsHelp); !opened) logLine(opened.error().message);
}

}  // namespace pallex
