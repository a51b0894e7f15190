// WorkspaceLinux's session-bus operations on this test's own bus (tests/peers/with-session-bus.sh): revealing
// a file through a file manager the test serves on a second connection, the fallback to opening the folder,
// and running applications as owned bus names. Test main thread: both connections are served by its event
// loop.
#include "platform/linux/WorkspaceLinux.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTest>
#include <QUrl>

#include "platform/WorkspaceTestSupport.h"

namespace pallex {
namespace {

// Stands in for org.freedesktop.FileManager1 (Nautilus, Dolphin, ...).
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Q_UNUSED(startupId)
        shown << uris;
    }
};

// A second client of the session bus, as another application would be.
class OtherClient {
public:
    OtherClient() : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kName)) {}
    ~OtherClient() { QDBusConnection::disconnectFromBus(kName); }
    QDBusConnection& connection() { return connection_; }

private:
    static inline const QString kName = QStringLiteral("other-client");
    QDBusConnection connection_;
};

TEST(WorkspaceOnTheSessionBus, RevealsAFileThroughTheFileManagerOrElseOpensItsFolder) {
    test::StandIn standIn;
    WorkspaceLinux workspace{WorkspaceLinux::Options{standIn.program()}};
    const QString folder = standIn.scratch(QStringLiteral("my captures"));
    QDir().mkpath(folder);
    const QString capture = folder + QStringLiteral("/cap ture.pcapng");
    QFile(capture).open(QIODevice::WriteOnly);

    {
        OtherClient fileManagerProcess;
        FakeFileManager fileManager;
        ASSERT_TRUE(fileManagerProcess.connection().registerObject(
            QStringLiteral("/org/freedesktop/FileManager1"), &fileManager, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(
            fileManagerProcess.connection().registerService(QStringLiteral("org.freedesktop.FileManager1")));

        workspace.revealInFileManager(capture);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fileManager.shown.isEmpty(); }, 5000));
        EXPECT_EQ(fileManager.shown.front(),
                  QStringList{QUrl::fromLocalFile(capture).toString(QUrl::FullyEncoded)});
        EXPECT_FALSE(standIn.waitForStart(300).has_value()) << "opened the folder as well";
    }

    // No file manager on the bus: the folder is opened instead.
    workspace.revealInFileManager(capture);
    const auto opened = standIn.waitForStart();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->mid(1), QStringList{folder});
}

TEST(WorkspaceOnTheSessionBus, TakesAnApplicationAsRunningWhenItOwnsItsIdentifierOnTheBus) {
    OtherClient wireshark;
    ASSERT_TRUE(wireshark.connection().registerService(QStringLiteral("org.wireshark.Wireshark")));
    WorkspaceLinux workspace{WorkspaceLinux::Options{}};
    struct Case {
        const char* identifier;
        bool running;
    };
    const Case cases[] = {
        {"org.wireshark.Wireshark", true},
        {"org.wireshark.Wireshark.desktop", true},
        {"com.quorvane.pallex2", false},
        {"not a bus name", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(workspace.isApplicationRunning(QLatin1String(c.identifier)), c.running) << c.identifier;
    }
    ASSERT_TRUE(wireshark.connection().unregisterService(QStringLiteral("org.wireshark.Wireshark")));
    EXPECT_FALSE(workspace.isApplicationRunning(QStringLiteral("org.wireshark.Wireshark")))
        << "after it quit";
}

}  // namespace
}  // namespace pallex

#include "WorkspaceDBusTest.moc"
