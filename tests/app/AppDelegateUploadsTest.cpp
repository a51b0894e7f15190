// The controller's side of uploads against real upload peers on 127.0.0.1 (tests/peers/upload_server.py, and
// the real curl for Arista Packets): which service a failure names and a retry goes to, which file goes once
// an upload succeeds, the notification of an upload that follows a capture, and the "Save As..." rescue
// across file systems. Test main thread; captures feed frames from a thread of their own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/CaptureFileNaming.h"
#include "peers/UploadServer.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/RecordingNotifications.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

// Records every alert; posted ones wait until the test answers them, as a user would, in any order.
class AnsweringPresenter final : public Presenter {
public:
    // Modal alerts return at once with a default answer and never reach pending, so alerts can be
    // longer than pending and the two lists need not share indexes.
    AlertAnswer runModal(const Alert& alert) override {
        alerts.push_back(alert);
        return {};
    }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) override {
        alerts.push_back(alert);
        // The callback is stored, not run. The controller carries on as it would with an alert
        // open on screen, until answer() plays the user.
        pending.push_back(std::move(answered));
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    // While a test leaves saveAnswer unset this returns nullopt, a dialog closed without a
    // destination.
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return saveAnswer; }

    // Answers the oldest alert still waiting.
    void answer(int button) {
        // A failed ASSERT in a void helper leaves only the helper; the calling test goes on.
        ASSERT_FALSE(pending.empty());
        // The callback is moved out and its entry erased before it runs, because it may post
        // another alert. That would append to pending, and the vector could reallocate under a
        // function still running inside it.
        auto answered = std::move(pending.front());
        pending.erase(pending.begin());
        // button is the index into Alert::buttons: with Retry, Cancel and "Save As...", 0 is
        // Retry, 1 is Cancel and 2 is the rescue.
        if (answered) answered(AlertAnswer{button, false});
    }

    std::vector<Alert> alerts;
    std::vector<std::function<void(const AlertAnswer&)>> pending;
    std::optional<QString> saveAnswer;
};

// Sets an environment variable for the life of the guard.
class EnvironmentGuard {
public:
    // The old value is read in the initialiser list, before the body overwrites it. Only the
    // pointer to the name is kept, so the name must outlive the guard; the string literals used
    // here do.
    EnvironmentGuard(const char* name, const QByteArray& value)
        : name_(name), saved_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        qputenv(name_, value);
    }
    ~EnvironmentGuard() {
        if (saved_) {
            qputenv(name_, *saved_);
        } else {
            // A variable that was not set before is removed again, not left behind as an empty
            // one, since programs can tell the two apart.
            qunsetenv(name_);
        }
    }
    // A copy would restore the old value a second time, perhaps while another guard is still in
    // force.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

// A file that cannot be opened reads the same as an empty one, so compare the result with content
// that is not empty.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Refused by CloudShark ("exceptions") and by Arista Packets ("message"): the error text tells who read it.
const QByteArray kRefusal = R"({"exceptions":["Invalid API token"],"message":"Quota exceeded"})";

// Member order carries meaning here. cache_ exists before cacheHome_ points XDG_CACHE_HOME at it,
// both environment guards are in force before controller_ is built, and ended_ comes after the
// controller it listens to. Destruction runs the other way, so the controller goes while the
// environment is still redirected.
class AppDelegateUploadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cache_.isValid());
        ASSERT_TRUE(out_.isValid());
        Preferences& prefs = Preferences::standard();
        prefs.registerDefaults(MachineDefaults{out_.path(), std::nullopt, false});
        prefs.setOverride(PreferenceKey::CaptureFilesLocation, out_.path());
        prefs.setOverride(PreferenceKey::ShowCaptureCompleteNotification, false);
        // The token comes back in the CloudShark request path, as /api/v1/tok-1/upload, so
        // changing it here changes the target expected below.
        prefs.setOverride(PreferenceKey::CloudSharkApplianceAPIToken, QStringLiteral("tok-1"));
        prefs.setOverride(PreferenceKey::AristaPacketsEmail, QStringLiteral("ops@example.com"));
        prefs.setOverride(PreferenceKey::AristaPacketsAPIKey, QStringLiteral("key-1"));
        controller_.setServices({&notifications_, nullptr, nullptr});
        controller_.setAssociationCheck([] { return true; });
        controller_.setReconnectSettle(0);
        // The folder is asked for after the members are built, when XDG_CACHE_HOME already names
        // the test's own cache. Tests use temporary_ to plant and look up files in it.
        const Result<QString> temporary = captureTemporaryDirectory();
        ASSERT_TRUE(temporary) << temporary.error().message;
        temporary_ = *temporary;
    }
    // Preferences::standard() is shared by the whole process, so overrides left in place would
    // reach the next test.
    void TearDown() override { Preferences::standard().clearOverrides(); }

    // Both services get the same address, so a request sent to the wrong one still arrives
    // somewhere. The request path and the wording of the error then show which service was used.
    static void useServices(const QString& baseUrl) {
        Preferences::standard().setOverride(PreferenceKey::CloudSharkApplianceURL, baseUrl);
        Preferences::standard().setOverride(PreferenceKey::AristaPacketsServiceURL, baseUrl);
    }
    // Runs the event loop until `count` uploads have ended in all.
    void waitForUploads(int count) {
        // The count runs from the last ended_.clear(), not from this call: after a first upload,
        // wait for 2 to see its retry end. The minute is only a ceiling, as the wait stops once
        // the count is reached.
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended_.count() >= count; }, 60000))
            << ended_.count() << " of " << count << " uploads ended";
    }
    void capture(int frames) {
        controller_.checkModifiers(false, false);
        // This check comes before the thread is started. Returning from here later, with the
        // thread still joinable, would end the process in std::terminate.
        ASSERT_TRUE(controller_.prepareCapture());
        controller_.resetCaptureFlags();
        // The spy is connected before the source thread starts, so even a very short capture
        // cannot end unseen.
        QSignalSpy ended(&controller_, &AppDelegate::captureEnded);
        std::thread source([&] {
            // Link type 1 is Ethernet, and the packets below carry the same number.
            controller_.createCaptureWithDataLinkType(1);
            const std::vector<std::uint8_t> frame(100, 7);
            for (int i = 0; i < frames; ++i) {
                // Timestamps are one second apart, and both lengths in the header equal the 100
                // bytes of the frame.
                controller_.enqueuePacket(
                    PallexPacket::initWithHeader({1700000000 + i, 0, 100, 100}, frame.data(), "eth0", 1));
            }
            controller_.finalizeCapture();
        });
        // EXPECT rather than ASSERT, so that a timeout still reaches the join. The main thread has
        // to run its event loop here while the source thread feeds frames.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended.count() > 0; }, 30000));
        source.join();
    }
    // Selecting by title keeps other notifications out of the count. The result is a fresh copy,
    // so callers ask again after each wait.
    std::vector<NotificationRequest> uploadNotifications() const {
        std::vector<NotificationRequest> uploads;
        for (const NotificationRequest& n : notifications_.posted) {
            if (n.title.startsWith("Capture uploaded")) uploads.push_back(n);
        }
        return uploads;
    }

    // The private capture folder lives in this test's own cache directory.
    QTemporaryDir cache_;
    EnvironmentGuard cacheHome_{"XDG_CACHE_HOME", cache_.path().toUtf8()};
    // No proxy from the environment between curl and 127.0.0.1.
    EnvironmentGuard noProxy_{"no_proxy", "*"};
    QTemporaryDir out_;
    QString temporary_;
    AnsweringPresenter presenter_;
    CaptureDisplay display_;
    RecordingNotifications notifications_;
    AppDelegate controller_{Preferences::standard(), presenter_, display_};
    QSignalSpy ended_{&controller_, &AppDelegate::uploadEnded};
};

TEST_F(AppDelegateUploadsTest, AFailureNamesItsOwnServiceAndRetryGoesBackToIt) {
    struct Case {
        const char* name;
        const char* service;
        bool listening;  // a refusing service; else nothing listens (the transfer itself fails)
        const char* message;
        const char* error;   // the alert's informative text contains it
        const char* target;  // of the retried request, when a service listens
    };
    // The two refusals get the same body, yet CloudShark's text must come from "exceptions" and
    // that of Packets from "message". The CloudShark target also pins the encoding: tag "lab 2"
    // becomes lab%202, and the parts are joined by semicolons.
    const Case cases[] = {
        {"CloudShark refuses", "CloudShark", true, "Failed to upload capture to CloudShark.",
         "Invalid API token.",
         "/api/v1/tok-1/upload?filename=picked.pcapng;additional_tags=lab%202;comments=night%20run"},
        {"CloudShark unreachable", "CloudShark", false, "Failed to upload capture to CloudShark.",
         "Connection refused", nullptr},
        {"Packets refuses", "AristaPackets", true, "Failed to upload capture to Packets.", "Quota exceeded",
         "/api/v1/traces"},
        {"Packets unreachable", "AristaPackets", false, "Failed to upload capture to Packets.",
         "There was an error contacting the Packets API.", nullptr},
    };
    const QString path = writeFile(QDir(out_.path()).filePath("picked.pcapng"), "pcapng");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<UploadServer> server;
        if (c.listening) {
            server.emplace(UploadAnswer{.status = 403, .body = kRefusal});
            ASSERT_TRUE(server->isRunning());
            useServices(server->baseUrl());
        } else {
            // Listening makes the system pick a free port. The socket closes at the end of this
            // branch, so the address stays valid but connections to it are refused.
            QTcpServer closed;
            ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
            useServices(QString("http://127.0.0.1:%1").arg(closed.serverPort()));
        }
        // Alerts and ended uploads are counted per case, so that 1 means the first attempt and 2
        // the retry.
        presenter_.alerts.clear();
        ended_.clear();
        if (QLatin1String(c.service) == QLatin1String("CloudShark")) {
            controller_.onUploadToCloudShark(path, "lab 2", "night run");
        } else {
            controller_.onUploadToAristaPackets(path);
        }
        waitForUploads(1);
        ASSERT_EQ(presenter_.alerts.size(), 1u);
        presenter_.answer(0);  // Retry
        waitForUploads(2);
        ASSERT_EQ(presenter_.alerts.size(), 2u);
        // Cancelling also empties pending. An alert left waiting would be the oldest one in the
        // next case and take its Retry.
        presenter_.answer(1);  // Cancel

        // The error texts differ by service: the retry was read by the same service's uploader.
        for (const Alert& alert : presenter_.alerts) {
            EXPECT_EQ(alert.messageText, c.message);
            EXPECT_TRUE(alert.informativeText.contains(c.error)) << alert.informativeText.toStdString();
            EXPECT_EQ(alert.buttons, (QStringList{"Retry", "Cancel"}))
                << "a file of the user's is not rescued";
        }
        // Read after both attempts have ended, so the target checked is that of the retry.
        if (server) {
            const std::optional<RecordedRequest> request = server->request();
            ASSERT_TRUE(request);
            EXPECT_EQ(request->target, c.target);
        }
        // Neither the two failures nor Cancel may cost the user the picked file.
        EXPECT_TRUE(QFileInfo::exists(path));
    }
}

TEST_F(AppDelegateUploadsTest, OnlyTheUploadedFileLeavesAndOnlyFromThePrivateFolder) {
    struct Case {
        const char* name;
        const char* service;
        bool inPrivateFolder;  // else a file the user picked
        // Null also selects the reply format: a name gives a CloudShark answer, null an answer
        // from Packets.
        const char* answeredName;
    };
    const Case cases[] = {
        {"capture file, answer names another", "CloudShark", true, "bystander.pcapng"},
        {"picked file, answer names a private file", "CloudShark", false, "bystander.pcapng"},
        {"picked file named like a private file", "AristaPackets", false, nullptr},
        {"capture file to Packets", "AristaPackets", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bystander lies in the private folder under the very name some answers give. A
        // cleanup that trusted the server's file name would delete it.
        const QString bystander = writeFile(QDir(temporary_).filePath("bystander.pcapng"), "other capture");
        // The same name in both folders: only the one uploaded may go.
        const QString privateFile = writeFile(QDir(temporary_).filePath("upload.pcapng"), "private");
        const QString pickedFile = writeFile(QDir(out_.path()).filePath("upload.pcapng"), "picked");
        const QString uploaded = c.inPrivateFolder ? privateFile : pickedFile;
        const QString other = c.inPrivateFolder ? pickedFile : privateFile;
        // With a name this builds {"id":"a1","filename":"bystander.pcapng"}, although the file
        // sent is called upload.pcapng.
        const QByteArray answer =
            c.answeredName ? QByteArray(R"({"id":"a1","filename":")") + c.answeredName + "\"}"
                           : QByteArray(R"({"trace_id":"t-1","ticket":"k-1","email":"ops@example.com"})");
        UploadServer server(UploadAnswer{.body = answer});
        ASSERT_TRUE(server.isRunning());
        useServices(server.baseUrl());
        ended_.clear();
        if (QLatin1String(c.service) == QLatin1String("CloudShark")) {
            controller_.onUploadToCloudShark(uploaded, QString(), QString());
        } else {
            controller_.onUploadToAristaPackets(uploaded);
        }
        waitForUploads(1);
        EXPECT_TRUE(presenter_.alerts.empty());
        ASSERT_TRUE(server.request());
        // A private capture is gone after the upload (true gives false) and a picked file is still
        // there (false gives true).
        EXPECT_EQ(QFileInfo::exists(uploaded), !c.inPrivateFolder);
        EXPECT_TRUE(QFileInfo::exists(other));
        EXPECT_TRUE(QFileInfo::exists(bystander));
        // One of the two may already be gone; remove() then returns false, which does not matter
        // here.
        QFile::remove(privateFile);
        QFile::remove(pickedFile);
    }
}

TEST_F(AppDelegateUploadsTest, TheNotificationTellsOfTheCaptureThatMadeTheFileNotOfTheLatest) {
    // A service name in place of a folder makes the finished capture go to that service without a
    // further call from the test.
    Preferences::standard().setOverride(PreferenceKey::CaptureFilesLocation, QStringLiteral("CloudShark"));
    std::optional<UploadServer> server(std::in_place, UploadAnswer{.status = 403, .body = kRefusal});
    ASSERT_TRUE(server->isRunning());
    useServices(server->baseUrl());
    capture(3);
    // The summary is built now because totalBytes() will describe the second capture by the time
    // the upload succeeds.
    const QString summary = QStringLiteral("3 frames (%1)").arg(formatByteCount(controller_.totalBytes()));
    // The cache folder is new for this test, so exactly one file can match: the capture just made.
    const QStringList names = QDir(temporary_).entryList({controller_.captureFilePrefix() + "-*.pcapng"}, QDir::Files);
    ASSERT_EQ(names.size(), 1);
    const QString captureFile = QDir(temporary_).filePath(names[0]);
    waitForUploads(1);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, "Failed to upload capture to CloudShark.");
    // The third button is there because the file lies in the private folder, where the user would
    // not readily find it; picked files get two buttons.
    EXPECT_EQ(presenter_.alerts[0].buttons, (QStringList{"Retry", "Cancel", "Save As..."}));
    ASSERT_TRUE(QFileInfo::exists(captureFile));
    EXPECT_TRUE(presenter_.alerts[0].informativeText.contains("The capture is kept at " + captureFile));

    // Another capture, into a folder, while the alert waits (a new second gives it a name of its own).
    QTest::qWait(1100);
    Preferences::standard().setOverride(PreferenceKey::CaptureFilesLocation, out_.path());
    capture(7);
    // The controller's live counters now belong to the second capture. A notification built from
    // them would speak of 7 frames instead of 3.
    ASSERT_EQ(controller_.totalFrames(), 7u);

    // emplace destroys the refusing server before starting the accepting one. The new one may have
    // another port, so the address is set again, and the retry has to use the current setting.
    server.emplace(UploadAnswer{.body = R"({"id":"a1","filename":"x.pcapng"})"});
    ASSERT_TRUE(server->isRunning());
    useServices(server->baseUrl());
    presenter_.answer(0);  // Retry
    // Two, not three: the capture of 7 frames went to a folder and uploaded nothing.
    waitForUploads(2);
    // Notifications are posted through the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !uploadNotifications().empty(); }, 5000));
    ASSERT_EQ(uploadNotifications().size(), 1u);
    EXPECT_EQ(uploadNotifications()[0].body, summary);
    EXPECT_EQ(uploadNotifications()[0].title, "Capture uploaded to CloudShark");
    EXPECT_FALSE(QFileInfo::exists(captureFile)) << "the uploaded capture stays behind";

    // A file from the menu belongs to no capture.
    controller_.onUploadToCloudShark(writeFile(QDir(out_.path()).filePath("picked.pcapng"), "pcapng"), {},
                                     {});
    waitForUploads(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploadNotifications().size() == 2; }, 5000));
    // With no capture behind the file the body stays empty, even though the controller still holds
    // the totals of the last capture.
    EXPECT_EQ(uploadNotifications()[1].body, QString());
}

TEST_F(AppDelegateUploadsTest, SaveAsRescuesTheWholeFileFromAnotherFileSystem) {
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/pallex-rescue-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    struct stat here {};
    struct stat there {};
    ASSERT_EQ(::stat(QFile::encodeName(temporary_).constData(), &here), 0);
    ASSERT_EQ(::stat(QFile::encodeName(elsewhere.path()).constData(), &there), 0);
    // A rename cannot cross file systems, which forces a copy followed by a removal. On a single
    // device that path would not be exercised, so the test is skipped.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system as the cache";

    QByteArray content(3 << 20, '\0');
    // The pattern runs 0, 31, 62 and so on up to 248, then 28, and repeats every 251 bytes. As 251
    // does not divide the usual power-of-two buffer sizes, a lost or swapped block shifts the
    // pattern and shows up in the comparison.
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    const QString path = writeFile(QDir(temporary_).filePath("rescue.pcapng"), content);
    UploadServer server(UploadAnswer{.status = 403, .body = kRefusal});
    ASSERT_TRUE(server.isRunning());
    useServices(server.baseUrl());
    presenter_.saveAnswer = QDir(elsewhere.path()).filePath("rescued.pcapng");
    controller_.onUploadToCloudShark(path, QString(), QString());
    waitForUploads(1);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    ASSERT_EQ(presenter_.alerts[0].buttons, (QStringList{"Retry", "Cancel", "Save As..."}));
    // The checks follow without running the event loop, so the rescue has to be complete when the
    // callback returns.
    presenter_.answer(2);

    EXPECT_EQ(contentOf(*presenter_.saveAnswer), content);
    EXPECT_FALSE(QFileInfo::exists(path));
    // Hidden files are listed too, so a temporary copy under a dotted name would be noticed.
    EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"rescued.pcapng"});
    // A successful rescue raises no alert of its own; if one appears, its text is printed.
    EXPECT_EQ(presenter_.alerts.size(), 1u) << presenter_.alerts.back().informativeText.toStdString();
}

TEST_F(AppDelegateUploadsTest, AFailedRescueLeavesNoPartialCopyAndSaysWhereTheFileIs) {
    // A file system too small for the capture: the copy fails part way.
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    const QByteArray target = QFile::encodeName(mountPoint.path());
    // Mounting needs privileges that ordinary test runs often lack, hence the skip.
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    // Declared after mountPoint and so destroyed before it: the file system is unmounted before
    // QTemporaryDir removes the directory. This also holds when an ASSERT leaves the test early.
    struct Unmount {
        QByteArray target;
        ~Unmount() { ::umount(target.constData()); }
    } unmount{target};

    // 1 MiB against 64 KiB of space: the destination can be created and begun, but not finished.
    const QByteArray content(1 << 20, 'c');
    const QString path = writeFile(QDir(temporary_).filePath("rescue.pcapng"), content);
    UploadServer server(UploadAnswer{.status = 403, .body = kRefusal});
    ASSERT_TRUE(server.isRunning());
    useServices(server.baseUrl());
    presenter_.saveAnswer = QDir(mountPoint.path()).filePath("rescued.pcapng");
    controller_.onUploadToAristaPackets(path);
    waitForUploads(1);
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, "Failed to upload capture to Packets.");
    presenter_.answer(2);

    // The failed copy is reported by a second alert, posted while the answer to the first is still
    // being handled.
    ASSERT_EQ(presenter_.alerts.size(), 2u);
    EXPECT_EQ(presenter_.alerts[1].messageText, "Failed to save capture file.");
    const QString said = presenter_.alerts[1].informativeText;
    EXPECT_TRUE(said.contains("The complete capture is kept at " + path)) << said.toStdString();
    // The original may go only once a copy is complete, so here it must still hold all its bytes.
    EXPECT_EQ(contentOf(path), content);
    EXPECT_TRUE(QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
}  // namespace pallex::test
