// PowerAssertionLinux against a fake systemd-logind (tests/peers/fake-logind.py) on a private bus, and
// without a usable logind. Test main thread; the fake is a child process that reports on its stdout.
#include "platform/linux/PowerAssertionLinux.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "peers/FakeBusService.h"
#include "platform/PrivateBus.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using test::BusConnection;
using test::FakeBusService;

TEST(PowerAssertionLinux, HoldsEachLockUntilItIsReleasedAndNotInChildProcesses) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    FakeBusService logind(QStringLiteral("fake-logind.py"), bus.address());
    ASSERT_TRUE(logind.ready());
    BusConnection connection(bus.address(), QStringLiteral("power-assertion-test"));
    auto assertion = std::make_unique<PowerAssertionLinux>(connection.get());

    const auto first = assertion->createNoIdleSleepAssertion(QStringLiteral("Pallex Capture"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    const auto second = assertion->createNoIdleSleepAssertion(QStringLiteral("second"));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_NE(*first, 0u);
    EXPECT_NE(*second, 0u);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(logind.waitForLine(QStringLiteral("inhibit idle:sleep|Pallex|Pallex Capture|block"), 5000))
        << logind.lines().join(QLatin1Char('\n')).toStdString();

    // A process started while the lock is held (an analyser, a user command) must not keep a copy of it.
    QProcess child;
    child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted(5000));

    EXPECT_FALSE(logind.waitForLine(QStringLiteral("released Pallex Capture"), 300))
        << "released before release()";
    EXPECT_TRUE(assertion->release(*first));
    EXPECT_TRUE(logind.waitForLine(QStringLiteral("released Pallex Capture"), 5000));
    EXPECT_FALSE(logind.lines().contains(QStringLiteral("released second")));
    EXPECT_FALSE(assertion->release(*first)) << "released twice";
    EXPECT_FALSE(assertion->release(0));

    // Locks still held when the object goes are released with it.
    assertion.reset();
    EXPECT_TRUE(logind.waitForLine(QStringLiteral("released second"), 5000));

    child.kill();
    child.waitForFinished(5000);
}

TEST(PowerAssertionLinux, ReturnsAnErrorAtOnceWhenNoLockCanBeHad) {
    struct Case {
        const char* name;
        // Makes the assertion object; the peers it starts stay alive in `keep`, last made first destroyed.
        std::function<std::unique_ptr<PowerAssertion>(std::vector<std::shared_ptr<void>>& keep)> make;
        QString reason;
        int expectedCode;
    };
    const Case cases[] = {
        {"no system bus (the production factory)",
         [](auto&) {
             // The first use of the system bus in this process: it reads the address now.
             qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-system-bus");
             return makePowerAssertion();
         },
         QStringLiteral("Pallex Capture"), ENOTCONN},
        {"a bus without logind",
         [](auto& keep) {
             auto bus = std::make_shared<test::PrivateBus>();
             auto connection = std::make_shared<BusConnection>(bus->address(), QStringLiteral("no-logind"));
             keep = {bus, connection};
             return std::make_unique<PowerAssertionLinux>(connection->get());
         },
         QStringLiteral("Pallex Capture"), EIO},
        {"logind refuses",
         [](auto& keep) {
             auto bus = std::make_shared<test::PrivateBus>();
             auto logind = std::make_shared<FakeBusService>(QStringLiteral("fake-logind.py"), bus->address());
             auto connection = std::make_shared<BusConnection>(bus->address(), QStringLiteral("refused"));
             keep = {bus, logind, connection};
             return std::make_unique<PowerAssertionLinux>(connection->get());
         },
         QStringLiteral("refuse"), EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<void>> keep;
        auto assertion = c.make(keep);
        QElapsedTimer timer;
        timer.start();
        const auto result = assertion->createNoIdleSleepAssertion(c.reason);
        EXPECT_LT(timer.elapsed(), 2000) << "the caller's capture waits for this";
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, c.expectedCode) << result.error().message;
        // Destroyed in reverse order of creation: the assertion before its connection and bus.
        assertion.reset();
        while (!keep.empty()) keep.pop_back();
    }
}

}  // namespace
}  // namespace pallex
