// The General settings pane on a real workspace over XDG directories this test writes: the capture folder,
// the upload destinations, the open-in applications (with the rule for two of one name), the after-saving
// choice, starting at login and the limit fields. Test main thread (offscreen QApplication).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/linux/WorkspaceLinux.h"
#include "settings/ui/GeneralSettingsViewController.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;
using Pane = GeneralSettingsViewController;

// Answers folder choosers from a script and records what was asked.
class ScriptedPresenter final : public Presenter {
public:
    // Answers are used from the front, one for each chooseFolder call. A nullopt entry plays a
    // user who cancels.
    std::deque<std::optional<QString>> folders;
    // Requests in call order, including those answered with a cancel, so a test can check both
    // their number and their options.
    std::vector<FolderRequest> asked;

    // Returns at once with a default answer, so no alert can block the test run.
    AlertAnswer runModal(const Alert&) override { return {}; }
    // The callback is dropped without being called; code that waits for an answer to a posted
    // alert gets none here.
    void post(const Alert&, std::function<void(const AlertAnswer&)>) override {}
    std::optional<QString> chooseFolder(const FolderRequest& request) override {
        // Recorded before the script is consulted, so a request counts even when no answer is left
        // for it.
        asked.push_back(request);
        // A script that has run out acts as a cancel; front() on an empty deque would be
        // undefined.
        if (folders.empty()) return std::nullopt;
        // Copied out first, because pop_front destroys the element that front() refers to.
        std::optional<QString> answer = folders.front();
        folders.pop_front();
        return answer;
    }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }
};

// Each test gets a new fixture, and with it its own folder, preferences file and presenter script.
// Tests prepare preferences and applications first and then call pane(), since several of them
// check what opening the pane does with that state.
class GeneralPaneTest : public ::testing::Test {
protected:
    GeneralPaneTest()
        : preferences_(dir_.filePath(QStringLiteral("pallex.conf"))),
          workspace_(WorkspaceLinux::Options{QStringLiteral("/bin/false")}) {
        // Applications come only from this test's data folder.
        saved_.emplace_back("XDG_DATA_DIRS", qgetenv("XDG_DATA_DIRS"));
        // Both variables have to be read before the qputenv calls below, or the destructor would
        // write this test's own folders back into the environment, which the whole process shares.
        saved_.emplace_back("XDG_DATA_HOME", qgetenv("XDG_DATA_HOME"));
        qputenv("XDG_DATA_DIRS", dir_.filePath(QStringLiteral("system")).toUtf8());
        qputenv("XDG_DATA_HOME", dir_.filePath(QStringLiteral("data")).toUtf8());
        // Desktop entries are looked up in the "applications" folder under each XDG data folder.
        // addApplication fills the one under "data"; the "system" folder also serves as the folder
        // picked in the chooser test.
        QDir().mkpath(dir_.filePath(QStringLiteral("data/applications")));
        QDir().mkpath(dir_.filePath(QStringLiteral("system/applications")));
        // No default viewer and no Wireshark are reported, whatever the machine has installed, so
        // the open-in list and its stored value depend only on what a test sets up.
        preferences_.registerDefaults(MachineDefaults{.desktopFolder = workspace_.desktopFolder(),
                                                      .defaultPcapViewerPath = std::nullopt,
                                                      .wiresharkInstalled = false});
    }
    ~GeneralPaneTest() override {
        for (const auto& [name, value] : saved_) qputenv(name, value);
    }

    // The id becomes the file name without ".desktop", which is the part shown in brackets when
    // two applications share a name. The path returned is the form in which OpenInApplicationPath
    // stores a choice.
    QString addApplication(const QString& id, const QString& name, const QString& mimeTypes) {
        const QString path =
            dir_.filePath(QStringLiteral("data/applications/") + id + QStringLiteral(".desktop"));
        // arg() replaces only % followed by a digit, so the %f of the Exec line reaches the file
        // unchanged.
        return test::writeFile(
            path,
            QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=/bin/true %f\nMimeType=%2\n")
                .arg(name, mimeTypes)
                .toUtf8());
    }

    // The pane works on the fixture's preferences, workspace and presenter, so the caller must let
    // go of it before the fixture ends; a local in the test body does.
    std::unique_ptr<Pane> pane() {
        auto controller = std::make_unique<Pane>(preferences_, workspace_, &presenter_);
        controller->show();
        return controller;
    }

    // A separator comes out as an empty string, which is why the expected lists contain a
    // QString().
    static QStringList titles(const QComboBox* popUp) {
        QStringList items;
        for (int i = 0; i < popUp->count(); ++i) items << popUp->itemText(i);
        return items;
    }
    static bool itemEnabled(const QComboBox* popUp, int index) {
        // The cast holds only while the pop-up keeps QComboBox's default model, a
        // QStandardItemModel. The index must be an existing row, as item() returns null for
        // others.
        return static_cast<QStandardItemModel*>(popUp->model())->item(index)->isEnabled();
    }

    // Declared first because members are built in this order and preferences_ takes its path from
    // it. It is also destroyed last, so the folder outlasts everything that uses it.
    QTemporaryDir dir_;
    // The names are string literals, so the stored pointers stay valid until the destructor uses
    // them.
    std::vector<std::pair<const char*, QByteArray>> saved_;
    Preferences preferences_;
    WorkspaceLinux workspace_;
    ScriptedPresenter presenter_;
};

TEST_F(GeneralPaneTest, ADeletedCaptureFolderIsReplacedByTheDesktop) {
    const QString folder = dir_.filePath(QStringLiteral("My Captures"));
    ASSERT_TRUE(QDir().mkpath(folder));
    preferences_.setString(Key::CaptureFilesLocation, folder);
    {
        // The first pane has to be gone before the folder is removed, so that it is the opening of
        // the second one that meets the missing folder. While the folder exists, its last path
        // component is the item's title.
        auto controller = pane();
        EXPECT_EQ(controller->filesLocationPopUpButton()->currentIndex(), Pane::FilesLocationFolderItem);
        EXPECT_EQ(controller->filesLocationPopUpButton()->currentText(), QStringLiteral("My Captures"));
        EXPECT_TRUE(controller->local());
        EXPECT_TRUE(controller->showButton()->isEnabled());
    }
    ASSERT_TRUE(QDir(folder).removeRecursively());
    auto controller = pane();
    // Opening the pane is enough to rewrite the stored location; no choice has been made yet.
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), workspace_.desktopFolder());
    EXPECT_EQ(controller->filesLocationPopUpButton()->currentText(),
              QFileInfo(workspace_.desktopFolder()).fileName());
    // Choosing the folder item again stores the Desktop, not the folder that has gone.
    controller->onFilesLocationDesktop();
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), workspace_.desktopFolder());
}

TEST_F(GeneralPaneTest, UploadDestinationsNeedTheirCredentials) {
    // An empty token that is stored counts as not configured, just like one that was never
    // entered.
    preferences_.setString(Key::CloudSharkApplianceAPIToken, QString());
    auto controller = pane();
    QComboBox* location = controller->filesLocationPopUpButton();
    EXPECT_EQ(location->itemText(Pane::FilesLocationCloudSharkItem),
              QStringLiteral("CloudShark (not configured)"));
    EXPECT_FALSE(itemEnabled(location, Pane::FilesLocationCloudSharkItem));
    EXPECT_EQ(location->itemText(Pane::FilesLocationAristaPacketsItem),
              QStringLiteral("Packets (not configured)"));
    EXPECT_FALSE(itemEnabled(location, Pane::FilesLocationAristaPacketsItem));

    // The pane stays open and no events are processed between the change and the checks, so title
    // and enabled state must follow within setString itself.
    preferences_.setString(Key::CloudSharkApplianceAPIToken, QStringLiteral("token"));
    EXPECT_EQ(location->itemText(Pane::FilesLocationCloudSharkItem), QStringLiteral("CloudShark"));
    EXPECT_TRUE(itemEnabled(location, Pane::FilesLocationCloudSharkItem));
    // This destination needs two values: the e-mail alone leaves the item disabled, and the key
    // added next completes it.
    preferences_.setString(Key::AristaPacketsEmail, QStringLiteral("me@example.com"));
    EXPECT_FALSE(itemEnabled(location, Pane::FilesLocationAristaPacketsItem)) << "an e-mail without a key";
    preferences_.setString(Key::AristaPacketsAPIKey, QStringLiteral("key"));
    EXPECT_EQ(location->itemText(Pane::FilesLocationAristaPacketsItem), QStringLiteral("Packets"));

    controller->onFilesLocationCloudShark();
    // One key holds either a folder path or a fixed word such as "CloudShark" or
    // "AskForEachCapture", so local() has to tell the two kinds apart.
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), QStringLiteral("CloudShark"));
    EXPECT_FALSE(controller->local());
    controller->onFilesLocationAskForEachCapture();
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), QStringLiteral("AskForEachCapture"));
    EXPECT_TRUE(controller->askForEachCapture());
    // With a question for each capture there is no single folder to open, so the Show button is
    // disabled.
    EXPECT_FALSE(controller->canShow());
    EXPECT_FALSE(controller->showButton()->isEnabled());
    EXPECT_EQ(location->currentIndex(), Pane::FilesLocationAskForEachCaptureItem);
}

TEST_F(GeneralPaneTest, AnotherFolderComesFromTheChooserAndACancelKeepsThePreviousChoice) {
    preferences_.setString(Key::CaptureFilesLocation, QStringLiteral("AskForEachCapture"));
    auto controller = pane();
    // The first call is cancelled and the second gets a folder that the fixture's constructor has
    // created.
    presenter_.folders = {std::nullopt, dir_.filePath(QStringLiteral("system"))};
    controller->onFilesLocationOther();
    EXPECT_EQ(controller->filesLocationPopUpButton()->currentIndex(),
              Pane::FilesLocationAskForEachCaptureItem);
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), QStringLiteral("AskForEachCapture"));
    // An ASSERT, because asked[0] below needs an entry. The cancelled request is recorded too.
    ASSERT_EQ(presenter_.asked.size(), 1u);
    EXPECT_EQ(presenter_.asked[0].prompt, QStringLiteral("Select"));
    EXPECT_TRUE(presenter_.asked[0].canCreateDirectories);

    controller->onFilesLocationOther();
    EXPECT_EQ(preferences_.stringForKey(Key::CaptureFilesLocation), dir_.filePath(QStringLiteral("system")));
    EXPECT_EQ(controller->filesLocationPopUpButton()->currentIndex(), Pane::FilesLocationFolderItem);
    EXPECT_EQ(controller->filesLocationPopUpButton()->currentText(), QStringLiteral("system"));
}

TEST_F(GeneralPaneTest, ApplicationsOfOneNameAreToldApartAndOtherEndsTheList) {
    const QString first = addApplication(QStringLiteral("org.example.Analyzer"), QStringLiteral("Analyzer"),
                                         QStringLiteral("application/vnd.tcpdump.pcap;"));
    // A pcapng type qualifies an application as well as a pcap type does, while the plain text
    // editor added below must stay out of the list.
    addApplication(QStringLiteral("analyzer-legacy"), QStringLiteral("Analyzer"),
                   QStringLiteral("application/x-pcapng;"));
    addApplication(QStringLiteral("capview"), QStringLiteral("Capview"),
                   QStringLiteral("application/vnd.tcpdump.pcap;"));
    addApplication(QStringLiteral("texteditor"), QStringLiteral("Editor"), QStringLiteral("text/plain;"));
    // Stored before the pane opens, so the pane has to find this path among two entries with the
    // same name and select the right one.
    preferences_.setString(Key::OpenInApplicationPath, first);

    auto controller = pane();
    QComboBox* openIn = controller->openCaptureFileInPopUpButton();
    // The ids settle the order of the two equal names and are added only there; Capview is unique
    // and keeps its bare name.
    EXPECT_EQ(titles(openIn),
              (QStringList{QStringLiteral("Analyzer (analyzer-legacy)"),
                           QStringLiteral("Analyzer (org.example.Analyzer)"), QStringLiteral("Capview"),
                           QString(), QStringLiteral("Other...")}));
    EXPECT_EQ(openIn->currentText(), QStringLiteral("Analyzer (org.example.Analyzer)"));

    // The argument is a row of the list: 0 and 1 are the two Analyzers, 2 is Capview.
    controller->onOpenInApp(2);
    EXPECT_TRUE(
        preferences_.stringForKey(Key::OpenInApplicationPath).endsWith(QStringLiteral("/capview.desktop")));

    // "Other...": a program outside the list joins it under its own name.
    const QString program = dir_.filePath(QStringLiteral("bin/packet-viewer"));
    QDir().mkpath(dir_.filePath(QStringLiteral("bin")));
    // The temporary QFile closes at the end of the statement and leaves an empty file. Its folder
    // is made first because open() creates no folders.
    QFile(program).open(QIODevice::WriteOnly);
    // Replaces the application dialog, so "Other..." gets its answer without user input.
    controller->setApplicationChooser([program] { return std::optional<QString>(program); });
    // The last row is "Other...", row 4 of 5 at this point. The program then adds a row, which
    // gives the 6 checked below.
    controller->onOpenInApp(openIn->count() - 1);
    EXPECT_EQ(preferences_.stringForKey(Key::OpenInApplicationPath), program);
    EXPECT_EQ(openIn->currentText(), QStringLiteral("packet-viewer"));
    EXPECT_EQ(openIn->count(), 6);
}

TEST_F(GeneralPaneTest, WithoutApplicationsTheListSaysNone) {
    auto controller = pane();
    EXPECT_EQ(titles(controller->openCaptureFileInPopUpButton()),
              (QStringList{QStringLiteral("None"), QString(), QStringLiteral("Other...")}));
    // Showing "None" must not write a choice into the preferences.
    EXPECT_FALSE(preferences_.hasStoredValue(Key::OpenInApplicationPath));
}

TEST_F(GeneralPaneTest, OneAfterSavingChoiceAtATime) {
    auto controller = pane();
    // No Return key follows, yet the text has to be in the preferences once the after-saving
    // choice is made.
    controller->runCommandStringField()->setText(QStringLiteral("gzip %F"));
    QTest::mouseClick(controller->afterSavingButton(QStringLiteral("RunCommand")), Qt::LeftButton);
    EXPECT_TRUE(preferences_.boolForKey(Key::RunCommand));
    EXPECT_FALSE(preferences_.boolForKey(Key::DoNothing));
    EXPECT_FALSE(preferences_.boolForKey(Key::OpenInApplication));
    EXPECT_EQ(preferences_.stringForKey(Key::RunCommandString), QStringLiteral("gzip %F"));

    QRadioButton stranger;
    // The handler recognises a button by its object name, and "Delete" is not one of the choices.
    stranger.setObjectName(QStringLiteral("Delete"));
    controller->onAfterSavingCaptureFile(&stranger);
    EXPECT_TRUE(preferences_.boolForKey(Key::RunCommand)) << "other identifiers are ignored";

    // Now the other way round: the stored values drive the button. The old choice is cleared
    // first, so no two are true at once.
    preferences_.setBool(Key::RunCommand, false);
    preferences_.setBool(Key::OpenInApplication, true);
    EXPECT_TRUE(controller->afterSavingButton(QStringLiteral("OpenInApplication"))->isChecked());
}

TEST_F(GeneralPaneTest, StartAtLoginFollowsAndSetsLaunchAtLogin) {
    preferences_.setBool(Key::LaunchAtLogin, true);
    auto controller = pane();
    QCheckBox* box = controller->launchAtLoginCheckbox();
    EXPECT_EQ(box->text(), QStringLiteral("Start Pallex when you log in"));
    EXPECT_TRUE(box->isChecked());
    // A change made elsewhere (pallex-cli prefs set) shows at once.
    preferences_.setBool(Key::LaunchAtLogin, false);
    EXPECT_FALSE(box->isChecked());
    for (const bool expected : {true, false}) {
        // The point lies on the indicator at the left edge. By default the click would go to the
        // centre, which can miss the label when the box is wider than it. The box starts unticked,
        // so two clicks store true and then false.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        EXPECT_EQ(preferences_.boolForKey(Key::LaunchAtLogin), expected);
    }
}

TEST_F(GeneralPaneTest, LimitFieldsKeepTheirRanges) {
    auto controller = pane();
    controller->activateWindow();
    // A widget has focus only in an active window, so without this the hasFocus check in the loop
    // would pass for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.get()));
    // Text typed and the value expected in preferences and field. Zero and empty text become 1,
    // and the file count stops at 10000, even for a number too long for 64 bits. The last rows
    // leave 4096 and 7, which the checks after the loop build on.
    const struct {
        QLineEdit* field;
        const char* key;
        const char* typed;
        qint64 stored;
    } cases[] = {
        {controller->autoStopCaptureField(), Key::LimitCaptureFileValue, "0", 1},
        {controller->autoStopCaptureField(), Key::LimitCaptureFileValue, "", 1},
        {controller->autoStopCaptureField(), Key::LimitCaptureFileValue, "2", 2},
        {controller->autoStopCaptureField(), Key::LimitCaptureFileValue, "4096", 4096},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "20000", 10000},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "10000", 10000},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "0", 1},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "", 1},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "99999999999999999999999", 10000},
        {controller->maxCaptureFilesField(), Key::MaxCaptureFiles, "7", 7},
    };
    for (const auto& c : cases) {
        // Focus comes first, or the check that Return gives it up would pass without testing
        // anything.
        c.field->setFocus();
        c.field->setText(QString::fromLatin1(c.typed));
        QTest::keyClick(c.field, Qt::Key_Return);
        EXPECT_EQ(preferences_.integerForKey(c.key), c.stored) << c.key << " " << c.typed;
        // The field must show the corrected value, so "20000" turns into "10000" on screen as
        // well.
        EXPECT_EQ(c.field->text(), QString::number(c.stored)) << c.typed;
        EXPECT_FALSE(c.field->hasFocus()) << "Return gives up the focus";
    }
    // Leaving the settings window commits a pending edit.
    controller->autoStopCaptureField()->setText(QStringLiteral("0"));
    // Called directly in place of a real loss of the window. The pending "0" goes through the same
    // correction and replaces the stored 4096 with 1.
    controller->windowDidResignKey();
    EXPECT_EQ(preferences_.integerForKey(Key::LimitCaptureFileValue), 1);

    // Several files only once limits are on and more than one file is kept.
    preferences_.setBool(Key::LimitCaptureFile, false);
    // With limits off there is one file, although the count left by the loop is 7; the click below
    // turns limits on and makes that 7 count.
    EXPECT_TRUE(controller->singleCaptureFile());
    QTest::mouseClick(controller->limitCaptureFileSizeCheckbox(), Qt::LeftButton);
    EXPECT_TRUE(preferences_.boolForKey(Key::LimitCaptureFile));
    EXPECT_FALSE(controller->singleCaptureFile());
    // Limits remain on, so the count of 1 alone brings back the single file, and the open pane's
    // field follows the change.
    preferences_.setInteger(Key::MaxCaptureFiles, 1);
    EXPECT_TRUE(controller->singleCaptureFile());
    EXPECT_EQ(controller->maxCaptureFilesField()->text(), QStringLiteral("1"));
}

}  // namespace
}  // namespace pallex
