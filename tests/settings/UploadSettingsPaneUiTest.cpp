// The Upload settings pane: its five fields and their preferences, storing when editing ends anywhere in the
// application, and what it says without a secure store. Test main thread (offscreen QApplication). The
// keyring path itself is tested on a private bus in SecretStoreDBusTest.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/linux/WorkspaceLinux.h"
#include "settings/ui/GeneralSettingsViewController.h"
#include "settings/ui/PallexPasswordTableCellView.h"
#include "settings/ui/UploadSettingsViewController.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;

// The pane is tested against real Preferences on a file in a temporary directory, with a null
// pointer where the secure store would be handed in. Text travels from the fields to the
// preferences when an edit ends, which the tests bring about by calling windowDidResignKey() or by
// moving the focus; a changed preference travels back into its field at once. Defaults are
// registered in the constructor, before a test builds a pane, because the pane shows them for keys
// with nothing stored.
class UploadPaneTest : public ::testing::Test {
protected:
    UploadPaneTest()
        : preferences_(dir_.filePath(QStringLiteral("pallex.conf"))),
          workspace_(WorkspaceLinux::Options{QStringLiteral("/bin/false")}) {
        // Fixed values replace what would otherwise depend on the machine, such as whether
        // Wireshark is installed.
        preferences_.registerDefaults(MachineDefaults{.desktopFolder = dir_.path(),
                                                      .defaultPcapViewerPath = std::nullopt,
                                                      .wiresharkInstalled = false});
    }

    // Declared first because the constructor takes the path of the preferences file from it.
    // Members are destroyed in reverse order, so the directory also outlasts the preferences.
    QTemporaryDir dir_;
    Preferences preferences_;
    WorkspaceLinux workspace_;
};

TEST_F(UploadPaneTest, ShowsTheStoredValuesAndStoresEditsAsTyped) {
    preferences_.setString(Key::CloudSharkApplianceAPIToken, QStringLiteral("cs-token"));
    preferences_.setString(Key::AristaPacketsEmail, QStringLiteral("me@example.com"));
    // Built after the two values are stored, so this covers the first filling of the fields; a
    // later change is covered at the end of the test.
    UploadSettingsViewController pane(preferences_, workspace_, nullptr);
    EXPECT_TRUE(pane.itemsEnabled());
    // Nothing was stored under this key, so the text has to come from the defaults.
    EXPECT_EQ(pane.cloudSharkApplianceURLField()->text(), QStringLiteral("https://www.cloudshark.org"));
    EXPECT_EQ(pane.cloudSharkApplianceAPITokenField()->password(), QStringLiteral("cs-token"));
    EXPECT_EQ(pane.cloudSharkApplianceAPITokenField()->textField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pane.aristaPacketsServiceURLField()->text(), QStringLiteral("https://packets.arista.com"));
    EXPECT_EQ(pane.aristaPacketsEmailField()->text(), QStringLiteral("me@example.com"));
    EXPECT_EQ(pane.aristaPacketsAPIKeyField()->password(), QString()) << "a missing value is empty";

    // setText() does not end an edit, so nothing counts as finished yet. The blanks around the
    // address and inside the key must come through untrimmed.
    pane.cloudSharkApplianceURLField()->setText(QStringLiteral("  https://cs.example/ "));
    pane.aristaPacketsAPIKeyField()->textField()->setText(QStringLiteral("ap key"));
    // Both changed fields are stored by this one call, although neither of them had the focus.
    pane.windowDidResignKey();
    EXPECT_EQ(preferences_.stringForKey(Key::CloudSharkApplianceURL),
              QStringLiteral("  https://cs.example/ "));
    EXPECT_EQ(preferences_.stringForKey(Key::AristaPacketsAPIKey), QStringLiteral("ap key"));

    preferences_.setString(Key::AristaPacketsEmail, QStringLiteral("you@example.com"));
    // No event loop runs between the two lines, so the field has to be updated within setString()
    // itself.
    EXPECT_EQ(pane.aristaPacketsEmailField()->text(), QStringLiteral("you@example.com"));
}

TEST_F(UploadPaneTest, EditingAnotherPanesFieldStoresTheUploadFieldsToo) {
    preferences_.setString(Key::CloudSharkApplianceAPIToken, QStringLiteral("cs-token"));
    // The layout makes both panes children of this window, which deletes them at the end of the
    // test, before the fixture's preferences that they were given go away.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* general = new GeneralSettingsViewController(preferences_, workspace_, nullptr);
    auto* upload = new UploadSettingsViewController(preferences_, workspace_, nullptr);
    layout->addWidget(general);
    layout->addWidget(upload);
    window.show();
    window.activateWindow();
    // Focus moves between fields only in an active window, and without a focus change no edit
    // would end below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The cast relies on the combo box having a QStandardItemModel. The item is kept and looked at
    // again after the edit, so the pane has to change it in place; rebuilding the list would leave
    // this pointer dangling.
    auto* cloudShark = static_cast<QStandardItemModel*>(general->filesLocationPopUpButton()->model())
                           ->item(GeneralSettingsViewController::FilesLocationCloudSharkItem);
    EXPECT_TRUE(cloudShark->isEnabled());

    // Clear the token without ending the edit there, then edit a field of the General pane.
    upload->cloudSharkApplianceAPITokenField()->textField()->setText(QString());
    general->runCommandStringField()->setFocus();
    QTest::keyClicks(general->runCommandStringField(), QStringLiteral("ls"));
    // A line edit reports the end of editing when it loses the focus. It is the General field that
    // does so here, and this has to store the emptied token as well.
    upload->aristaPacketsEmailField()->setFocus();  // the General field's edit ends

    // An empty string that was stored is not the same as no value: the key must exist and read as
    // empty. The menu item treats the empty token as not configured.
    EXPECT_TRUE(preferences_.hasStoredValue(Key::CloudSharkApplianceAPIToken));
    EXPECT_EQ(preferences_.stringForKey(Key::CloudSharkApplianceAPIToken), QString());
    EXPECT_EQ(cloudShark->text(), QStringLiteral("CloudShark (not configured)"));
    EXPECT_FALSE(cloudShark->isEnabled());
}

TEST_F(UploadPaneTest, WarnsUnderAPlainHttpAddressAndStillStoresIt) {
    struct Case {
        QString address;
        bool warned;
    };
    // The scheme is recognised in capitals and behind leading blanks, as rows two and three show,
    // while https and an empty field give no warning.
    const Case cases[] = {
        {"http://cloudshark.lab.example", true},
        {"HTTP://10.0.0.5:8080", true},
        {"  http://appliance.local/ ", true},
        {"https://www.cloudshark.org", false},
        {"", false},
    };
    UploadSettingsViewController pane(preferences_, workspace_, nullptr);
    // isVisible() is false for a child of a window that is not shown, so without this line the
    // warnings could not be seen at all.
    pane.show();
    struct Field {
        QLineEdit* field;
        QLabel* warning;
        const char* key;
        const char* secret;
    };
    const Field fields[] = {
        {pane.cloudSharkApplianceURLField(), pane.cloudSharkURLWarningLabel(), Key::CloudSharkApplianceURL,
         "API token"},
        {pane.aristaPacketsServiceURLField(), pane.aristaPacketsURLWarningLabel(),
         Key::AristaPacketsServiceURL, "API key"},
    };
    for (const Field& f : fields) {
        EXPECT_FALSE(f.warning->isVisible()) << "the registered defaults are https";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.key) + " = " + c.address.toStdString());
            // The warning follows the text at once, before anything is stored; the call to
            // windowDidResignKey() then stores the address exactly as typed, blanks included.
            f.field->setText(c.address);
            EXPECT_EQ(f.warning->isVisible(), c.warned);
            pane.windowDidResignKey();
            EXPECT_EQ(preferences_.stringForKey(f.key), c.address) << "a warning, never a refusal";
        }
        // The last case left the field empty, so an http address brings the warning back before
        // its wording is read.
        f.field->setText("http://appliance.local");
        EXPECT_TRUE(f.warning->text().startsWith("This address is not encrypted (http):"));
        EXPECT_TRUE(f.warning->text().contains(f.secret));
    }
    // One label is compared in full; the loop looks just at the beginning and at the name of the
    // secret, which differs between the two services.
    EXPECT_EQ(pane.cloudSharkURLWarningLabel()->text(),
              "This address is not encrypted (http): the API token is sent in the clear.");

    // A value stored elsewhere shows its warning as soon as it reaches the field.
    preferences_.setString(Key::CloudSharkApplianceURL, QStringLiteral("https://cs.example"));
    // The loop left an http address in the field, so the warning first has to go and then return,
    // both times through the preference alone.
    EXPECT_FALSE(pane.cloudSharkURLWarningLabel()->isVisible());
    preferences_.setString(Key::CloudSharkApplianceURL, QStringLiteral("http://cs.example"));
    EXPECT_TRUE(pane.cloudSharkURLWarningLabel()->isVisible());
}

TEST_F(UploadPaneTest, SaysSoWhenThereIsNoSecureStore) {
    // The null third argument stands for a system without a secure store. The label is searched
    // for two fragments, so the words around them may change.
    UploadSettingsViewController pane(preferences_, workspace_, nullptr);
    EXPECT_TRUE(pane.secureStoreLabel()->text().contains(QStringLiteral("No secure store")));
    EXPECT_TRUE(pane.secureStoreLabel()->text().contains(QStringLiteral("only until")));
}

}  // namespace
}  // namespace pallex
