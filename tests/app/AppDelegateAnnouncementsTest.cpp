// What the controller announces about delivered files, what it opens afterwards, and how it answers clicks on
// its notifications. The desktop services are recording doubles; the D-Bus side is tested with the seams.
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "app/AppDelegate.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/RecordingNotifications.h"

namespace pallex::test {
namespace {

// Turns any posted alert into a test failure that shows its text, so these tests also prove that a
// capture raises no alert. Modal questions get a default answer and both choosers act as if
// cancelled.
class QuietPresenter final : public Presenter {
public:
    AlertAnswer runModal(const Alert&) override { return {}; }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)>) override {
        ADD_FAILURE() << alert.messageText.toStdString();
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }
};

// Writes each opening or revealing call as one line, a verb followed by its arguments, into a
// single list. Comparing the whole list checks the order and also that nothing else was opened.
// The lookups find no application.
class RecordingWorkspace final : public Workspace {
public:
    std::vector<DesktopApplication> applicationsForMimeTypes(const QStringList&) override { return {}; }
    std::optional<DesktopApplication> defaultApplicationForMimeTypes(const QStringList&) override { return {}; }
    std::optional<DesktopApplication> applicationWithIdentifier(const QString&) override { return {}; }
    Result<DesktopApplication> applicationAtPath(const QString&) override { return Error{ENOENT, "none"}; }
    Result<qint64> openFileWithApplication(const QString& file, const QString& application) override {
        calls << "open " + file + " with " + application;
        return qint64{1};
    }
    Result<qint64> openUrl(const QUrl& url) override {
        calls << "url " + url.toString();
        return qint64{1};
    }
    Result<qint64> openFolder(const QString& folder) override {
        calls << "folder " + folder;
        return qint64{1};
    }
    void revealInFileManager(const QString& path) override { calls << "reveal " + path; }
    bool isApplicationRunning(const QString&) override { return false; }
    QString desktopFolder() override { return QDir::tempPath(); }
    QStringList calls;
};

// Runs real captures into a temporary folder with recording services. The controller is declared
// last, so it is destroyed before the presenter, display and services it refers to.
class AppDelegateAnnouncementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Preferences& prefs = Preferences::standard();
        prefs.registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        prefs.setOverride(PreferenceKey::CaptureFilesLocation, out_.path());
        prefs.setOverride(PreferenceKey::ShowCaptureCompleteNotification, true);
        controller_.setServices({&notifications_, &workspace_, nullptr});
    }
    // The preferences are one object for the whole process; overrides left behind would change the
    // tests that follow.
    void TearDown() override { Preferences::standard().clearOverrides(); }

    // Runs one whole capture: preparation on the test's thread, frames from a second thread, then
    // a wait until the controller reports the end. When it returns, the notifications and
    // workspace calls can be checked.
    void capture(int frames) {
        controller_.checkModifiers(false, false);
        ASSERT_TRUE(controller_.prepareCapture());
        controller_.resetCaptureFlags();
        // Connected before the source thread starts, so the end signal cannot be missed, however
        // short the capture is.
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        std::thread source([&] {
            controller_.createCaptureWithDataLinkType(1);
            // The 100 bytes match the two lengths of 100 in each packet header below.
            const std::vector<std::uint8_t> frame(100, 7);
            for (int i = 0; i < frames; ++i) {
                // Timestamps lie one second apart: three frames run from 1700000000 to 1700000002.
                controller_.enqueuePacket(PallexPacket::initWithHeader({1700000000 + i, 0, 100, 100}, frame.data(), "eth0", 1));
            }
            controller_.finalizeCapture();
        });
        // Waiting this way keeps the event loop running, so work queued to this thread is carried
        // out meanwhile. Joining the source first would block that work.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 20000));
        source.join();
        // Delivers what was still queued when the signal arrived, before the test looks at the
        // recorded calls.
        QCoreApplication::processEvents();
    }

    QTemporaryDir out_;
    QuietPresenter presenter_;
    CaptureDisplay display_;
    RecordingNotifications notifications_;
    RecordingWorkspace workspace_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
};

TEST_F(AppDelegateAnnouncementsTest, SingleFileIsAnnouncedAndOpenedInTheChosenApplication) {
    Preferences::standard().setOverride(PreferenceKey::OpenInApplication, true);
    Preferences::standard().setOverride(PreferenceKey::OpenInApplicationPath, "/usr/share/applications/viewer.desktop");
    capture(3);
    ASSERT_EQ(notifications_.posted.size(), 1u);
    const NotificationRequest& n = notifications_.posted[0];
    // value(0) yields an empty string when nothing was delivered, so the comparisons below fail
    // instead of the test reading past the list.
    const QString file = controller_.deliveredFiles().value(0);
    EXPECT_EQ(n.categoryIdentifier, "com.quorvane.pallex.notification.capture-done");
    EXPECT_EQ(n.title, "Capture completed");
    // A single file is named with its extension; the test for several files expects the bare
    // prefix.
    EXPECT_EQ(n.subtitle, controller_.captureFilePrefix() + ".pcapng");
    // Only the text up to the bracket is fixed here; what follows it is left unchecked.
    EXPECT_TRUE(n.body.startsWith("3 frames (")) << n.body.toStdString();
    EXPECT_EQ(n.userInfo.value("uploader"), "LocalSingle");
    EXPECT_EQ(n.userInfo.value("path"), file);
    EXPECT_FALSE(n.identifier.isEmpty());
    // The list must hold exactly this call: revealing the file as well would fail the test.
    EXPECT_EQ(workspace_.calls, QStringList{"open " + file + " with /usr/share/applications/viewer.desktop"});
}

// Opening in an application is switched on here as well, so the empty list of workspace calls at
// the end shows that several files suppress it.
TEST_F(AppDelegateAnnouncementsTest, MultipleFilesAreAnnouncedOnceAtTheEndAndNeverOpened) {
    Preferences& prefs = Preferences::standard();
    prefs.setOverride(PreferenceKey::OpenInApplication, true);
    prefs.setOverride(PreferenceKey::OpenInApplicationPath, "/usr/share/applications/viewer.desktop");
    prefs.setOverride(PreferenceKey::LimitCaptureFile, true);
    prefs.setOverride(PreferenceKey::LimitCaptureFileValue, 2);
    prefs.setOverride(PreferenceKey::LimitCaptureFileUnits, 4);
    // Five frames make three files, which stays below this maximum.
    prefs.setOverride(PreferenceKey::MaxCaptureFiles, 5);
    capture(5);  // files of 2, 2 and 1 frames
    ASSERT_EQ(notifications_.posted.size(), 1u);
    const NotificationRequest& n = notifications_.posted[0];
    EXPECT_EQ(n.userInfo.value("uploader"), "LocalMultiple");
    EXPECT_EQ(n.subtitle, controller_.captureFilePrefix());
    EXPECT_TRUE(n.body.startsWith("3 files, 5 frames (")) << n.body.toStdString();
    // Several files share a folder named after the prefix inside the capture location, and the
    // notification points to that folder, not to a file.
    EXPECT_EQ(n.userInfo.value("location"), QDir(out_.path()).filePath(controller_.captureFilePrefix()));
    EXPECT_TRUE(workspace_.calls.isEmpty());
}

// Each row is a click as the controller receives it: the stored userInfo, the action and the one
// workspace call expected. The uploader decides which key is read and whether a URL, a folder or a
// file is the target. The last row repeats an earlier one with "dismiss" and must open nothing.
TEST_F(AppDelegateAnnouncementsTest, ClicksOpenWhatTheNotificationIsAbout) {
    // For CloudShark the target is built from this setting and the id: "abc123" is appended as
    // captures/abc123.
    Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceURL, "https://cs.example/appliance");
    const QString category = "com.quorvane.pallex.notification.capture-done";
    const struct {
        QVariantMap userInfo;
        const char* action;
        QString expected;  // empty: nothing is opened
    } cases[] = {
        {{{"uploader", "CloudShark"}, {"id", "abc123"}}, "default", "url https://cs.example/appliance/captures/abc123"},
        {{{"uploader", "AristaPackets"}, {"trace_id", "t-9"}},
         "default",
         "url https://packets.arista.com/dashboard/dashboard?trace_id=t-9"},
        {{{"uploader", "LocalMultiple"}, {"location", "/tmp/caps"}}, "default", "folder /tmp/caps"},
        {{{"uploader", "LocalSingle"}, {"path", "/tmp/a.pcapng"}}, "default", "reveal /tmp/a.pcapng"},
        {{{"uploader", "ExternalApplication"}}, "default", {}},
        {{{"uploader", "LocalSingle"}, {"path", "/tmp/a.pcapng"}}, "dismiss", {}},
    };
    for (const auto& c : cases) {
        // All rows share one controller and workspace, so each starts from an empty list.
        workspace_.calls.clear();
        controller_.didReceiveResponse("id", category, c.userInfo, c.action);
        EXPECT_EQ(workspace_.calls, c.expected.isEmpty() ? QStringList{} : QStringList{c.expected})
            << c.userInfo.value("uploader").toString().toStdString();
        // Taking the flag also resets it: the first call answers true and the second false. This
        // holds in every row, including the two that open nothing.
        EXPECT_TRUE(controller_.takeSuppressMenuOnReopen()) << "no status menu pops up after a click";
        EXPECT_FALSE(controller_.takeSuppressMenuOnReopen());
    }
}

}  // namespace
}  // namespace pallex::test
