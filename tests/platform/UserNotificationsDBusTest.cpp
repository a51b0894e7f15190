// UserNotificationsLinux against a real notification daemon (dunst, started by
// tests/peers/with-session-bus.sh on this test's own session bus), answered the way a user would through
// dunstctl; and against buses without one. Test main thread: the notifications object and the test share its
// event loop.
#include "platform/linux/UserNotificationsLinux.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/PrivateBus.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

const QString kCaptureDone = QStringLiteral("com.quorvane.pallex.notification.capture-done");
// How long the daemon may take to show, close or answer: generous, for machines busy with other builds.
constexpr int kDaemonTimeoutMs = 10000;

struct Response {
    QString identifier;
    QString categoryIdentifier;
    QVariantMap userInfo;
    QString actionIdentifier;
};

class RecordingDelegate final : public UserNotificationsDelegate {
public:
    void didReceiveResponse(const QString& identifier, const QString& categoryIdentifier,
                            const QVariantMap& userInfo, const QString& actionIdentifier) override {
        responses.push_back({identifier, categoryIdentifier, userInfo, actionIdentifier});
    }
    std::vector<Response> responses;
};

// An in-process org.freedesktop.Notifications without markup, numbering its notifications from 1 as a
// freshly started daemon does; it records every Notify.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // The fields stand in the order of Notify()'s parameters, because Notify() fills them by
    // position.
    struct Notified {
        QString appName;
        uint replacesId;
        QString appIcon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    // Nothing is removed from here, so the notification with id n is notified[n - 1].
    std::vector<Notified> notified;

    // Serves on its own connection to the bus at `address`, under the service name.
    FakeNotificationService(const QString& address, const QString& connectionName)
        : connectionName_(connectionName),
          connection_(QDBusConnection::connectToBus(address, connectionName)) {
        // The object is registered before the name is claimed, so a client that sees the name
        // finds the object behind it. If the first step fails, the name is not claimed and
        // registered() stays false.
        registered_ = connection_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                      connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // The connection itself closes when connection_ goes after this body. The bus then takes the
    // service name back and tells clients that its owner is gone.
    ~FakeNotificationService() override { QDBusConnection::disconnectFromBus(connectionName_); }
    bool registered() const { return registered_; }

    void invokeAction(uint id, const QString& key) { emitSignal(QStringLiteral("ActionInvoked"), {id, key}); }
    // The signal carries two unsigned values, the id and a reason; in the notification
    // specification reason 2 is a dismissal by the user.
    void close(uint id) { emitSignal(QStringLiteral("NotificationClosed"), {id, 2u}); }

    // Run inside Notify with the new id, so what it signals reaches the client before the reply does.
    std::function<void(uint id)> duringNotify;

public Q_SLOTS:
    // The slots' names and parameter types become the D-Bus methods, so they must match the
    // interface. "body-markup" is left out of this list, and the client is expected to send bodies
    // unescaped in return.
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        notified.push_back({appName, replacesId, appIcon, summary, body, actions, hints, timeout});
        const auto id = static_cast<uint>(notified.size());
        // Qt sends the reply after the slot returns. Signals sent from here go out on the same
        // connection first, and the bus keeps that order.
        if (duringNotify) duringNotify(id);
        return id;
    }
    void CloseNotification(uint) {}

private:
    void emitSignal(const QString& name, const QVariantList& arguments) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(arguments);
        connection_.send(signal);
    }

    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    QString connectionName_;
    QDBusConnection connection_;
    bool registered_ = false;
};

// A nonzero exit fails the test but does not end it, and the output is still returned. The
// trailing newline is cut so that count() can read the number.
QString dunstctl(const QStringList& arguments) {
    const test::ToolResult result = test::runTool(QStringLiteral("dunstctl"), arguments, 10000);
    EXPECT_EQ(result.exitCode, 0) << "dunstctl " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                                  << result.errors.toStdString();
    return result.output.trimmed();
}

int count(const char* which) {
    return dunstctl({QStringLiteral("count"), QString::fromLatin1(which)}).toInt();
}

// qWaitFor() runs the event loop between checks, which lets the notifications object send its
// calls and take replies meanwhile. The count covers the whole daemon, so tests must leave nothing
// on screen.
bool waitForDisplayed(int expected) {
    return QTest::qWaitFor([&] { return count("displayed") == expected; }, kDaemonTimeoutMs);
}

// What dunst kept of the closed notification with this summary.
std::optional<QJsonObject> historyEntry(const QString& summary) {
    const QJsonDocument history = QJsonDocument::fromJson(dunstctl({QStringLiteral("history")}).toUtf8());
    // The entries sit in the first array inside "data", and each field is an object with its value
    // under "data" again. Missing levels read as empty, so an empty history gives nullopt.
    for (const QJsonValue& entry : history.object().value(QStringLiteral("data")).toArray().at(0).toArray()) {
        // The first match is returned, so a caller needs a title that is not used twice.
        if (entry[QStringLiteral("summary")][QStringLiteral("data")].toString() == summary)
            return entry.toObject();
    }
    return std::nullopt;
}

// Tests against the running dunst. Each one gets a new client with the capture-done category,
// while the daemon, its history and its screen are shared with the tests before it.
class UserNotificationsDunst : public ::testing::Test {
protected:
    void SetUp() override {
        notifications_ = makeUserNotifications();
        notifications_->setDelegate(&delegate_);
        notifications_->registerCategory(
            {kCaptureDone,
             {{QString::fromLatin1(kNotificationDismissActionIdentifier), QStringLiteral("Dismiss")}}});
    }
    // Clears what the next test would otherwise inherit: the prepared menu answer, and
    // notifications that would upset its displayed counts.
    void TearDown() override {
        QFile::remove(menuChoicePath());
        dunstctl({QStringLiteral("close-all")});
    }

    static QString menuChoicePath() {
        return qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/dunst-menu-choice");
    }

    NotificationRequest captureDone(const QString& title) {
        return {QUuid::createUuid().toString(QUuid::WithoutBraces),
                kCaptureDone,
                title,
                QStringLiteral("capture.pcapng"),
                QStringLiteral("12 frames (1 KB)"),
                QVariantMap{{QStringLiteral("uploader"), QStringLiteral("LocalSingle")},
                            {QStringLiteral("path"), QStringLiteral("/captures/capture.pcapng")}}};
    }

    // Declared before notifications_, so it is destroyed after the object that was given a pointer
    // to it.
    RecordingDelegate delegate_;
    std::unique_ptr<UserNotifications> notifications_;
};

// Each case posts, waits until the notification is shown, answers through dunstctl and then checks
// the delegate. A response must carry the request's identifier, category and userInfo, though the
// daemon knows the notification by its own id.
TEST_F(UserNotificationsDunst, DeliversTheUsersAnswerWithTheNotificationsUserInfo) {
    struct Case {
        const char* answer;
        std::function<void(const QString& title)> answerAsUser;
        std::optional<QString> expectedAction;  // nullopt: nothing is delivered
    };
    const Case cases[] = {
        {"click",
         [](const QString&) {
             // The 0 is a position among the displayed notifications, and dunst performs that
             // one's default action, as a click does.
             dunstctl({QStringLiteral("action"), QStringLiteral("0")});
         },
         QString::fromLatin1(kNotificationDefaultActionIdentifier)},
        {"Dismiss button",
         [](const QString& title) {
             // dunst lists each action as "#<label> (<summary>) [<id>,<key>]" in its context menu.
             QFile choice(menuChoicePath());
             ASSERT_TRUE(choice.open(QIODevice::WriteOnly));
             // For this case the line reads "#Dismiss (Capture completed Dismiss button)"; the
             // bracketed id and key are left off.
             choice.write((QStringLiteral("#Dismiss (") + title + QStringLiteral(")")).toUtf8());
             choice.close();
             dunstctl({QStringLiteral("context")});
         },
         QString::fromLatin1(kNotificationDismissActionIdentifier)},
        {"closed", [](const QString&) { dunstctl({QStringLiteral("close")}); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        delegate_.responses.clear();
        const NotificationRequest request =
            captureDone(QStringLiteral("Capture completed ") + QLatin1String(c.answer));
        notifications_->post(request);
        // dunstctl acts on what is on screen, so the answer has to wait until the notification is
        // there.
        ASSERT_TRUE(waitForDisplayed(1));
        c.answerAsUser(request.title);
        if (c.expectedAction) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate_.responses.empty(); }, kDaemonTimeoutMs));
            ASSERT_EQ(delegate_.responses.size(), 1u);
            const Response& response = delegate_.responses.front();
            EXPECT_EQ(response.identifier, request.identifier);
            EXPECT_EQ(response.categoryIdentifier, kCaptureDone);
            EXPECT_EQ(response.userInfo, request.userInfo);
            EXPECT_EQ(response.actionIdentifier, *c.expectedAction);
        } else {
            ASSERT_TRUE(waitForDisplayed(0));
            QTest::qWait(300);  // time for a wrongly delivered answer to arrive
            EXPECT_TRUE(delegate_.responses.empty());
        }
        dunstctl({QStringLiteral("close-all")});
        ASSERT_TRUE(waitForDisplayed(0));
        QFile::remove(menuChoicePath());
    }
}

TEST_F(UserNotificationsDunst, ShowsTheSubtitleAsTheBodysFirstLineWithMarkupEscaped) {
    struct Case {
        QString title, subtitle, body, expectedBody;
    };
    // dunst, like the desktops' services, reads bodies as markup: a file name with '&' or '<' must arrive
    // escaped.
    const Case cases[] = {
        {QStringLiteral("Capture completed"), QStringLiteral("a&b <1>.pcapng"),
         QStringLiteral("12 frames (1 KB)"), QStringLiteral("a&amp;b &lt;1&gt;.pcapng\n12 frames (1 KB)")},
        {QStringLiteral("Capture completed without subtitle"), QString(),
         QStringLiteral("3 frames (180 bytes)"), QStringLiteral("3 frames (180 bytes)")},
        {QStringLiteral("Capture uploaded to Packets"), QStringLiteral("trace.pcapng"), QString(),
         QStringLiteral("trace.pcapng")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        notifications_->post({QUuid::createUuid().toString(QUuid::WithoutBraces),
                              kCaptureDone,
                              c.title,
                              c.subtitle,
                              c.body,
                              {}});
        ASSERT_TRUE(waitForDisplayed(1));
        // Closing moves the notification to dunst's history, where its received text can be read;
        // the wait for 0 puts that read after the move.
        dunstctl({QStringLiteral("close")});
        ASSERT_TRUE(waitForDisplayed(0));
        const auto entry = historyEntry(c.title);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ((*entry)[QStringLiteral("appname")][QStringLiteral("data")].toString(),
                  QStringLiteral("Pallex"));
        // The line break stands between two parts that are both there. An empty subtitle leaves "3
        // frames (180 bytes)" and an empty body leaves "trace.pcapng", with no blank line around
        // either.
        EXPECT_EQ((*entry)[QStringLiteral("body")][QStringLiteral("data")].toString(), c.expectedBody);
    }
}

// Two removals: one of a notification already on screen, whose daemon id the client knows, and one
// made before that id has come back, which has to take effect once it does.
TEST_F(UserNotificationsDunst, RemovingTakesTheNotificationAwayEvenWhilePostingIsUnderWay) {
    const NotificationRequest shown = captureDone(QStringLiteral("Shown, then removed"));
    notifications_->post(shown);
    ASSERT_TRUE(waitForDisplayed(1));
    notifications_->removeDeliveredNotification(shown.identifier);
    EXPECT_TRUE(waitForDisplayed(0));

    // Removed in the same turn of the event loop as it was posted: the service has not answered yet.
    const int historyBefore = count("history");
    const NotificationRequest racing = captureDone(QStringLiteral("Removed before the service answered"));
    notifications_->post(racing);
    notifications_->removeDeliveredNotification(racing.identifier);
    // Checked before the displayed count, because 0 on screen would also be true before the
    // notification appears. One more entry in the history proves that it came and went.
    EXPECT_TRUE(QTest::qWaitFor([&] { return count("history") == historyBefore + 1; }, kDaemonTimeoutMs))
        << "it was shown and then closed";
    EXPECT_TRUE(waitForDisplayed(0));

    dunstctl({QStringLiteral("action"), QStringLiteral("0")});  // nothing left to answer
    QTest::qWait(300);
    EXPECT_TRUE(delegate_.responses.empty());
}

// The fake stands in for the daemon so that the raw arguments of Notify can be read and its ids
// controlled. Ids restart at 1 with each fake, which is how the second half gets the same id for a
// different notification.
TEST(UserNotificationsWithFakeService, SendsTheCategorysActionsAndForgetsAReplacedServicesNotifications) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    auto service = std::make_unique<FakeNotificationService>(bus.address(), QStringLiteral("first service"));
    ASSERT_TRUE(service->registered());
    const QString clientName = QStringLiteral("notifications client");
    {
        // Scoped so that the client's hold on the connection is gone before it is disconnected by
        // name at the end.
        UserNotificationsLinux notifications(QDBusConnection::connectToBus(bus.address(), clientName),
                                             QStringLiteral("pallex-icon"));
        RecordingDelegate delegate;
        notifications.setDelegate(&delegate);
        notifications.registerCategory(
            {kCaptureDone,
             {{QString::fromLatin1(kNotificationDismissActionIdentifier), QStringLiteral("Dismiss")}}});

        const NotificationRequest done{
            QStringLiteral("first"),
            kCaptureDone,
            QStringLiteral("Capture completed"),
            QStringLiteral("a&b.pcapng"),
            QStringLiteral("2 frames (120 bytes)"),
            QVariantMap{{QStringLiteral("uploader"), QStringLiteral("LocalSingle")}}};
        notifications.post(done);
        notifications.post({QStringLiteral("device"),
                            QString(),
                            QStringLiteral("Stick is ready"),
                            QString(),
                            QStringLiteral("This device can now be used for capturing."),
                            {}});
        // The checks below rely on the posts arriving in order: notified[0] is "first" and
        // notified[1] is "device".
        ASSERT_TRUE(QTest::qWaitFor([&] { return service->notified.size() == 2; }, 5000));
        const auto& withCategory = service->notified[0];
        EXPECT_EQ(withCategory.appName, QStringLiteral("Pallex"));
        EXPECT_EQ(withCategory.replacesId, 0u);
        EXPECT_EQ(withCategory.appIcon, QStringLiteral("pallex-icon"));
        EXPECT_EQ(withCategory.summary, QStringLiteral("Capture completed"));
        EXPECT_EQ(withCategory.body, QStringLiteral("a&b.pcapng\n2 frames (120 bytes)"))
            << "no markup: no escaping";
        // Keys and labels alternate in one flat list: "default" with an empty label for the click,
        // then "dismiss" with its button text.
        EXPECT_EQ(withCategory.actions, (QStringList{QStringLiteral("default"), QString(),
                                                     QStringLiteral("dismiss"), QStringLiteral("Dismiss")}));
        // The daemon learns which installed application posts (for grouping and per-application settings).
        EXPECT_EQ(withCategory.hints,
                  (QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("com.quorvane.pallex")}}));
        EXPECT_EQ(service->notified[1].hints, withCategory.hints);
        EXPECT_EQ(withCategory.timeout, -1);
        EXPECT_EQ(service->notified[1].actions, (QStringList{QStringLiteral("default"), QString()}))
            << "without a category only the click";

        service->invokeAction(1, QStringLiteral("dismiss"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.responses.size() == 1; }, 5000));
        EXPECT_EQ(delegate.responses[0].identifier, QStringLiteral("first"));
        EXPECT_EQ(delegate.responses[0].actionIdentifier, QStringLiteral("dismiss"));

        // The daemon is restarted: its id 1 is no longer our "first".
        service.reset();
        // The old service was reset first because two cannot own the name at once. Assigning the
        // new one straight over it would construct it while the old still held the name, and
        // registration would fail.
        service = std::make_unique<FakeNotificationService>(bus.address(), QStringLiteral("second service"));
        ASSERT_TRUE(service->registered());
        QTest::qWait(200);  // the change of owner reaches the client
        // The new service has shown nothing yet, so a client that still kept its old table would
        // take this 1 for "first".
        service->invokeAction(1, QStringLiteral("default"));
        QTest::qWait(300);
        EXPECT_EQ(delegate.responses.size(), 1u) << "answered for a notification of the old service";

        notifications.post({QStringLiteral("after restart"),
                            kCaptureDone,
                            QStringLiteral("Capture completed"),
                            QString(),
                            QString(),
                            {}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return service->notified.size() == 1; }, 5000));
        // The same id, 1, must now lead to the new post: it is the old entry that was dropped, not
        // the number that is refused.
        service->invokeAction(1, QStringLiteral("default"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.responses.size() == 2; }, 5000));
        EXPECT_EQ(delegate.responses[1].identifier, QStringLiteral("after restart"));
    }
    QDBusConnection::disconnectFromBus(clientName);
}

// The client learns an id from the reply to Notify, so a signal that overtakes the reply names an
// id it has not seen. The test expects such signals to count all the same once the reply links the
// id to its request.
TEST(UserNotificationsWithFakeService, HonoursSignalsThatArriveBeforeTheReplyToNotify) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    FakeNotificationService service(bus.address(), QStringLiteral("quick service"));
    ASSERT_TRUE(service.registered());
    const QString clientName = QStringLiteral("quick client");
    struct Case {
        const char* name;
        std::function<void(uint id)> duringNotify;
        bool delivered;
    };
    const Case cases[] = {
        {"clicked at once", [&](uint id) { service.invokeAction(id, QStringLiteral("default")); }, true},
        {"closed at once, then an action",
         [&](uint id) {
             // The close comes first, so the action that follows refers to a notification already
             // over and must not be delivered.
             service.close(id);
             service.invokeAction(id, QStringLiteral("default"));
         },
         false},
    };
    {
        UserNotificationsLinux notifications(QDBusConnection::connectToBus(bus.address(), clientName),
                                             QString());
        RecordingDelegate delegate;
        notifications.setDelegate(&delegate);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            delegate.responses.clear();
            // Set before the post, since Notify() calls it as soon as the request arrives. The
            // service and its count carry over, so the second case gets id 2.
            service.duringNotify = c.duringNotify;
            const std::size_t before = service.notified.size();
            notifications.post({QLatin1String(c.name),
                                kCaptureDone,
                                QStringLiteral("Capture completed"),
                                QString(),
                                QString(),
                                {}});
            ASSERT_TRUE(QTest::qWaitFor([&] { return service.notified.size() == before + 1; }, 5000));
            QTest::qWait(300);  // the reply and the signals are all in
            ASSERT_EQ(delegate.responses.size(), c.delivered ? 1u : 0u);
            if (c.delivered) {
                EXPECT_EQ(delegate.responses[0].identifier, QLatin1String(c.name));
            }
        }
    }
    QDBusConnection::disconnectFromBus(clientName);
}

// Both cases expect the same: posting returns, one line is logged for three posts, and
// authorization is still granted.
TEST(UserNotificationsWithoutService, DropsPostsAndLogsOnceWithoutBlocking) {
    test::PrivateBus emptyBus;
    ASSERT_FALSE(emptyBus.address().isEmpty());
    struct Case {
        const char* name;
        QString address;
    };
    // The first connection works but nobody owns the notification name; the second has no socket
    // to connect to and stays unconnected.
    const Case cases[] = {
        {"a bus without a notification service", emptyBus.address()},
        {"no bus at all", QStringLiteral("unix:path=/nonexistent/pallex-test-bus")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logged;
        // The sink refers to logged, so it is taken down again at the end of the case before
        // logged is destroyed.
        setLogSinkForTesting([&](std::string_view line) { logged.emplace_back(line); });
        {
            const QDBusConnection bus = QDBusConnection::connectToBus(c.address, QLatin1String(c.name));
            UserNotificationsLinux notifications(bus, QString());
            RecordingDelegate delegate;
            notifications.setDelegate(&delegate);
            // Starts false, so a true at the end shows that the handler was called and was told
            // yes.
            bool granted = false;
            notifications.requestAuthorization(NotificationAuthorizationAlert |
                                                   NotificationAuthorizationSound |
                                                   NotificationAuthorizationBadge,
                                               [&](bool answer) { granted = answer; });
            for (int i = 0; i < 3; ++i) {
                notifications.post({QStringLiteral("post %1").arg(i),
                                    kCaptureDone,
                                    QStringLiteral("Capture completed"),
                                    {},
                                    {},
                                    {}});
            }
            // Removing a post that could not be shown must pass without a log line of its own; the
            // total below stays 1.
            notifications.removeDeliveredNotification(QStringLiteral("post 1"));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !logged.empty(); }, 2000));
            QTest::qWait(300);  // the other posts fail too, silently
            EXPECT_EQ(logged.size(), 1u);
            EXPECT_TRUE(granted);
            EXPECT_TRUE(delegate.responses.empty());
        }
        QDBusConnection::disconnectFromBus(QLatin1String(c.name));
        setLogSinkForTesting({});
    }
}

}  // namespace
}  // namespace pallex

#include "UserNotificationsDBusTest.moc"
