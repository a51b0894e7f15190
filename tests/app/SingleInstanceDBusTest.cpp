// One Pallex per session, on a private session bus: the first instance owns the name, later launches reach
// it through org.freedesktop.Application.Activate. Test main thread; second launches call from their own
// thread or process while the main thread's event loop answers.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "app/BundleIdentifiers.h"
#include "app/SingleInstance.h"

namespace pallex {
namespace {

const QString kIdentifier = QString::fromLatin1(kPallexBundleIdentifier);

QDBusConnection secondConnection(const QString& name) {
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

TEST(SingleInstanceDBusTest, SecondLaunchFindsTheFirstAndMakesItReopen) {
    SingleInstance first(kIdentifier);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);

    SingleInstance second(kIdentifier, secondConnection(QStringLiteral("second-launch")));
    EXPECT_EQ(second.claim(), SingleInstance::Role::Secondary);
    // The second launch blocks on its call, as the real one does; the first answers from its event loop.
    Result<void> answer = Error{-1, "not called"};
    std::thread caller([&] { answer = second.reopenRunningInstance(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened.count() == 1; }, 5000));
    caller.join();
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    QDBusConnection::disconnectFromBus(QStringLiteral("second-launch"));
}

TEST(SingleInstanceDBusTest, DesktopLaunchersReachItThroughTheStandardInterface) {
    SingleInstance first(kIdentifier);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), kIdentifier,
                 QStringLiteral("--object-path"), SingleInstance::objectPathFor(kIdentifier),
                 QStringLiteral("--method"), QStringLiteral("org.freedesktop.Application.Activate"),
                 QStringLiteral("{}")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return gdbus.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(gdbus.exitCode(), 0) << gdbus.readAllStandardError().toStdString();
    EXPECT_EQ(reopened.count(), 1);
}

TEST(SingleInstanceDBusTest, TheNameIsFreeAgainOnceTheFirstInstanceHasGone) {
    {
        SingleInstance first(kIdentifier);
        ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    }
    SingleInstance next(kIdentifier, secondConnection(QStringLiteral("next-launch")));
    EXPECT_EQ(next.claim(), SingleInstance::Role::Primary);
    next.release();
    QDBusConnection::disconnectFromBus(QStringLiteral("next-launch"));
}

TEST(SingleInstanceDBusTest, ANameOwnerThatDoesNotAnswerIsReportedNotWaitedForForever) {
    // Something else holds the name without the Activate object (a hung or foreign owner).
    QDBusConnection squatter = secondConnection(QStringLiteral("squatter"));
    ASSERT_TRUE(squatter.registerService(kIdentifier));
    SingleInstance launch(kIdentifier);
    ASSERT_EQ(launch.claim(), SingleInstance::Role::Secondary);
    const Result<void> answer = launch.reopenRunningInstance();
    EXPECT_FALSE(answer.ok());
    squatter.unregisterService(kIdentifier);
    QDBusConnection::disconnectFromBus(QStringLiteral("squatter"));
}

TEST(SingleInstanceDBusTest, WithoutASessionBusItRunsAlone) {
    QDBusConnection none =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("no-bus"));
    SingleInstance alone(kIdentifier, none);
    EXPECT_EQ(alone.claim(), SingleInstance::Role::Alone);
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

}  // namespace
}  // namespace pallex
