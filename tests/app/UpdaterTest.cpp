// New versions from the appcast, read from a real HTTP server (Python's http.server on 127.0.0.1): the
// gentle notification of a scheduled check, the alerts of the user's own check, "Download", the feed's
// rules (https, or this machine), and malformed or missing feeds. Test main thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <vector>

#include "app/Updater.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/Presenter.h"
#include "platform/UserNotifications.h"

namespace pallex {
namespace {

// Most tests here write a feed into a temporary directory, point the feed preference at a local
// server for it and let an Updater fetch it through the Qt event loop. The outcome is read from
// the checkFinished signal and from what the doubles recorded: notifications posted or removed,
// alerts shown and links opened. The doubles answer at once, so no dialog blocks and no desktop
// notification appears. The feed address can change between checks of one Updater. The last test
// hands bytes straight to the parser and needs neither server nor fixture.
class RecordingNotifications final : public UserNotifications {
public:
    void setDelegate(UserNotificationsDelegate*) override {}
    void requestAuthorization(unsigned options, std::function<void(bool)> completion) override {
        authorizations.push_back(options);
        // Permission is granted before the call returns. An empty std::function would throw when
        // called, hence the test.
        if (completion) completion(true);
    }
    void registerCategory(const NotificationCategory&) override {}
    void post(const NotificationRequest& request) override { posted.push_back(request); }
    void removeDeliveredNotification(const QString& identifier) override { removed.push_back(identifier); }

    std::vector<unsigned> authorizations;
    std::vector<NotificationRequest> posted;
    std::vector<QString> removed;
};

// Replays answers in the order they were queued, one per alert, and keeps a copy of each alert for
// inspection. Queue the answer before starting the check that will ask for it.
class ScriptedPresenter final : public Presenter {
public:
    AlertAnswer runModal(const Alert& alert) override {
        alerts.push_back(alert);
        // With nothing queued the alert gets a default AlertAnswer; calling front() on an empty
        // deque would be undefined.
        if (answers.empty()) return {};
        AlertAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void post(const Alert& alert, std::function<void(const AlertAnswer&)> answered) override {
        // Posted alerts share the list and the answer queue with modal ones, and the callback runs
        // before post() returns.
        const AlertAnswer answer = runModal(alert);
        if (answered) answered(answer);
    }
    std::optional<QString> chooseFolder(const FolderRequest&) override { return std::nullopt; }
    std::optional<QString> chooseSaveDestination(const SaveRequest&) override { return std::nullopt; }

    std::vector<Alert> alerts;
    std::deque<AlertAnswer> answers;
};

// Python's own web server on a free port, serving one directory; stopped by PID.
class FeedServer {
public:
    // Blocks until the child has reported its port, so url() is usable as soon as construction
    // succeeds.
    explicit FeedServer(const QString& directory) {
        // Python's errors go to the test's own error output, while standard output stays readable
        // here for the port number.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The arguments reach Python without a shell, so the directory needs no quoting; after -c
        // it is sys.argv[1]. Binding to port 0 lets the system pick a free port. The socket is
        // already listening when the port is printed, so a request made after reading it can
        // connect, and the flush is needed because Python buffers output to a pipe.
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-c"),
                        QStringLiteral("import functools, http.server, sys\n"
                                       "handler = functools.partial(http.server.SimpleHTTPRequestHandler,"
                                       " directory=sys.argv[1])\n"
                                       "handler.log_message = lambda *args: None\n"
                                       "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
                                       "print(server.server_address[1], flush=True)\n"
                                       "server.serve_forever()\n"),
                        directory});
        // If the start or the first output fails or takes too long, port_ stays 0 and isRunning()
        // is false. A line that is not a number, such as an error text, also converts to 0.
        if (process_.waitForStarted(5000) && process_.waitForReadyRead(10000)) {
            port_ = process_.readLine().trimmed().toUShort();
        }
    }
    ~FeedServer() {
        process_.terminate();
        // A polite request first, then a forced kill after five seconds; the second wait lets the
        // process end before the QProcess is destroyed.
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QString url(const QString& file) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(file);
    }
    // Tells whether a port was learned at start-up, not whether the process is still alive.
    bool isRunning() const { return port_ != 0; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

QByteArray appcast(const QList<std::pair<QString, QString>>& versions) {
    QByteArray items;
    for (const auto& [version, display] : versions) {
        items += QStringLiteral(
                     "<item><title>Pallex %2</title><link>https://quorvane.example/pallex/%1</link>"
                     "<pallex:version>%1</pallex:version>"
                     "<pallex:shortVersionString>%2</pallex:shortVersionString>"
                     "<enclosure url=\"https://quorvane.example/Pallex-%1.tar.gz\" length=\"1\" "
                     "type=\"application/octet-stream\"/></item>")
                     .arg(version, display)
                     .toUtf8();
    }
    // The namespace comes from Updater itself, so the pallex: elements match what the parser looks
    // for.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:pallex=\"" +
           QByteArray(Updater::kNamespace) + "\"><channel><title>Pallex</title>" + items + "</channel></rss>";
}

class UpdaterTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, which a failed check in a constructor
    // could not do.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(server_.isRunning());
    }
    // An existing file of that name is replaced. The QFile closes on return, so the content is on
    // disk before the server is asked for it. A failed open ends only this helper, though the test
    // is still marked as failed.
    void writeFeed(const QString& name, const QByteArray& content) {
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Runs one check and waits for its end.
    bool check(Updater& updater, bool userInitiated) {
        // The spy must be connected before the check starts, or an early signal would be lost.
        QSignalSpy finished(&updater, &Updater::checkFinished);
        userInitiated ? updater.checkForUpdates() : updater.checkForUpdatesInBackground();
        // wait() notices only signals that arrive while it runs, so this relies on the check
        // ending in the event loop and not inside the call above. A timeout also returns false,
        // which is why tests expecting false look at the alerts as well.
        if (!finished.wait(10000)) return false;
        return finished.at(0).at(0).toBool();
    }
    // Version 1.2.0 is the baseline the feeds are compared with. Links are collected in opened_
    // instead of going to a browser; the callback captures the fixture, so the Updater must not
    // outlive it.
    std::unique_ptr<Updater> makeUpdater(const QString& currentVersion = QStringLiteral("1.2.0")) {
        return std::make_unique<Updater>(
            preferences_, presenter_, &notifications_, [this](const QUrl& url) { opened_.push_back(url); },
            currentVersion);
    }

    // The order of these members matters: the server and the preferences take their paths from
    // dir_, so it must be constructed first. Destruction runs in reverse, which stops the server
    // before its directory is removed.
    QTemporaryDir dir_;
    FeedServer server_{dir_.path()};
    Preferences preferences_{dir_.filePath(QStringLiteral("pallex.conf"))};
    RecordingNotifications notifications_;
    ScriptedPresenter presenter_;
    std::vector<QUrl> opened_;
};

TEST_F(UpdaterTest, AScheduledCheckAnnouncesANewerVersionWithANotificationOnly) {
    // The newest item wins whatever its place in the feed.
    writeFeed(QStringLiteral("appcast.xml"), appcast({{QStringLiteral("1.10.0"), QStringLiteral("1.10")},
                                                      {QStringLiteral("1.3.0"), QStringLiteral("1.3")}}));
    preferences_.setString(PreferenceKey::UpdateFeedURL, server_.url(QStringLiteral("appcast.xml")));
    auto updater = makeUpdater();
    ASSERT_TRUE(check(*updater, false));
    ASSERT_EQ(notifications_.posted.size(), 1u);
    const NotificationRequest& request = notifications_.posted[0];
    EXPECT_EQ(request.identifier, QStringLiteral("UpdateNotification"));
    EXPECT_EQ(request.title, QStringLiteral("A new version of Pallex is available!"));
    // Compared as text, 1.10.0 would sort before 1.3.0 and the wrong item would win; the parts
    // have to be compared as numbers. The body shows the display version, 1.10, not 1.10.0.
    EXPECT_EQ(request.body, QStringLiteral("Pallex 1.10 is now available."));
    EXPECT_TRUE(request.categoryIdentifier.isEmpty());
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_TRUE(notifications_.removed.empty());
}

TEST_F(UpdaterTest, TheUsersCheckShowsTheUpdateAndDownloadOpensItsPage) {
    writeFeed(QStringLiteral("appcast.xml"), appcast({{QStringLiteral("2.0.1"), QStringLiteral("2.0.1")}}));
    preferences_.setString(PreferenceKey::UpdateFeedURL, server_.url(QStringLiteral("appcast.xml")));
    auto updater = makeUpdater();
    // The number is the position in the alert's button list, which is checked below.
    presenter_.answers.push_back({0, false});  // "Download"
    ASSERT_TRUE(check(*updater, true));
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("A new version of Pallex is available!"));
    EXPECT_EQ(presenter_.alerts[0].buttons,
              (QStringList{QStringLiteral("Download"), QStringLiteral("Remind Me Later")}));
    ASSERT_EQ(opened_.size(), 1u);
    // The page comes from the item's link element, not from the archive in its enclosure.
    EXPECT_EQ(opened_[0], QUrl(QStringLiteral("https://quorvane.example/pallex/2.0.1")));
    // The user attends to it: a notification about it has done its work.
    EXPECT_EQ(notifications_.removed, std::vector<QString>{QStringLiteral("UpdateNotification")});
    EXPECT_TRUE(notifications_.posted.empty());

    presenter_.answers.push_back({1, false});  // "Remind Me Later"
    ASSERT_TRUE(check(*updater, true));
    // The same version is offered again on the second check, but putting it off opens nothing, so
    // the count stays at one.
    EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(UpdaterTest, NoNewerVersionIsSaidOnlyWhenTheUserAsked) {
    writeFeed(QStringLiteral("appcast.xml"), appcast({{QStringLiteral("1.2.0"), QStringLiteral("1.2")}}));
    preferences_.setString(PreferenceKey::UpdateFeedURL, server_.url(QStringLiteral("appcast.xml")));
    auto updater = makeUpdater();
    // The feed's 1.2.0 equals the running version, and equal does not count as newer.
    EXPECT_FALSE(check(*updater, false));
    EXPECT_TRUE(presenter_.alerts.empty());
    EXPECT_FALSE(check(*updater, true));
    // The list is not cleared between the two checks, so a count of one belongs to the user's
    // check alone.
    ASSERT_EQ(presenter_.alerts.size(), 1u);
    EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("You\u2019re up to date!"));
    EXPECT_TRUE(notifications_.posted.empty());
}

TEST_F(UpdaterTest, BrokenOrMissingFeedsAreErrorsForTheUserAndQuietOtherwise) {
    writeFeed(QStringLiteral("broken.xml"), "<rss><channel><item><title>Pallex");
    writeFeed(QStringLiteral("page.html"), "<html><body>Not a feed</body></html>");
    auto updater = makeUpdater();
    // Three different failures: XML cut off in the middle, well-formed XML that is no feed, and a
    // file the server does not have.
    for (const QString& file :
         {QStringLiteral("broken.xml"), QStringLiteral("page.html"), QStringLiteral("missing.xml")}) {
        preferences_.setString(PreferenceKey::UpdateFeedURL, server_.url(file));
        // Cleared for each file, so the single alert expected below cannot be left over from the
        // previous round.
        presenter_.alerts.clear();
        EXPECT_FALSE(check(*updater, false)) << file.toStdString();
        EXPECT_TRUE(presenter_.alerts.empty()) << file.toStdString();
        EXPECT_FALSE(check(*updater, true)) << file.toStdString();
        ASSERT_EQ(presenter_.alerts.size(), 1u) << file.toStdString();
        EXPECT_EQ(presenter_.alerts[0].messageText, QStringLiteral("Update Error!"));
    }
    EXPECT_TRUE(notifications_.posted.empty());
}

TEST_F(UpdaterTest, OnlyFeedsThatCannotBeForgedOnTheWayAreRead) {
    auto updater = makeUpdater();
    // The same host is accepted over https and refused over plain http. Loopback addresses are
    // exempt, which is also what lets the other tests use their local server.
    const struct {
        const char* feed;
        bool enabled;
    } cases[] = {
        {"", false},
        {"https://updates.quorvane.example/pallex/appcast.xml", true},
        {"http://updates.quorvane.example/pallex/appcast.xml",
         false},  // anyone on the way could offer a "new version"
        {"http://127.0.0.1:8080/appcast.xml", true},
        {"http://localhost/appcast.xml", true},
        {"file:///tmp/appcast.xml", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        // One Updater serves all cases, so isEnabled() has to follow the current preference rather
        // than a value kept from construction. No check is started, so no request goes out.
        preferences_.setString(PreferenceKey::UpdateFeedURL, QString::fromLatin1(c.feed));
        EXPECT_EQ(updater->isEnabled(), c.enabled) << c.feed;
    }
}

TEST_F(UpdaterTest, SchedulingAsksForNotificationPermissionAndRunsTheFirstCheck) {
    writeFeed(QStringLiteral("appcast.xml"), appcast({{QStringLiteral("3.0"), QStringLiteral("3.0")}}));
    auto off = makeUpdater();
    // The fixture's preferences file is new and holds no feed address yet.
    off->start(0, 3600);
    EXPECT_TRUE(notifications_.authorizations.empty());  // no feed: nothing scheduled

    preferences_.setString(PreferenceKey::UpdateFeedURL, server_.url(QStringLiteral("appcast.xml")));
    auto updater = makeUpdater();
    // Connected before start(), since the first check is begun by start() and not by the check()
    // helper.
    QSignalSpy finished(updater.get(), &Updater::checkFinished);
    updater->start(0, 3600);
    ASSERT_TRUE(finished.wait(10000));
    // 7 is 1 + 2 + 4, three option bits in one value.
    EXPECT_EQ(notifications_.authorizations.front(), 7u);  // alert, sound and badge
    EXPECT_EQ(notifications_.posted.size(), 1u);
    EXPECT_TRUE(updater->supportsGentleScheduledUpdateReminders());
}

// The first item has no version and drops out. The second claims 9.0, which would win, but its
// link is a script and not a web page. That leaves the third, whose version and address both come
// from its enclosure.
TEST(AppcastTest, ItemsWithoutAVersionOrAPageAreNotOffered) {
    const QByteArray feed =
        "<rss version=\"2.0\" xmlns:pallex=\"" + QByteArray(Updater::kNamespace) +
        "\"><channel>"
        "<item><title>No version</title><link>https://q.example/a</link></item>"
        "<item><title>No page</title><pallex:version>9.0</pallex:version>"
        "<link>javascript:alert(1)</link></item>"
        "<item><title>Enclosure only</title>"
        "<enclosure url=\"https://q.example/Pallex-2.tar.gz\" pallex:version=\"2.0\"/></item>"
        "</channel></rss>";
    const Result<std::optional<AppcastItem>> newest = newestAppcastItem(feed);
    // Two layers are checked before use: the result says whether the feed could be read, the
    // optional inside it whether an item qualified.
    ASSERT_TRUE(newest.ok());
    ASSERT_TRUE(newest->has_value());
    EXPECT_EQ((*newest)->version, QStringLiteral("2.0"));
    // Without a shortVersionString the plain version doubles as the display version.
    EXPECT_EQ((*newest)->displayVersion, QStringLiteral("2.0"));
    EXPECT_EQ((*newest)->link, QUrl(QStringLiteral("https://q.example/Pallex-2.tar.gz")));
}

}  // namespace
}  // namespace pallex
