// PowerAssertionLinux against a fake systemd-logind (tests/peers/fake-logind.py) on a private bus, and
// without a usable logind. Test main thread; the fake is a child process that reports on its stdout.
#include "platform/linux/PowerAssertionLinux.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "platform/PrivateBus.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using test::BusConnection;

class FakeLogind {
public:
    explicit FakeLogind(const QString& busAddress) {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(
            {QDir::cleanPath(test::fixturePath(QStringLiteral("../peers/fake-logind.py"))), busAddress});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        ready_ = process_.waitForStarted(5000) && waitForLine(QStringLiteral("ready"), 10000);
    }
    ~FakeLogind() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool ready() const { return ready_; }

    // Reads lines until one equals `line` (true) or `timeoutMs` has passed (false).
    bool waitForLine(const QString& line, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            while (process_.canReadLine()) {
                const QString read = QString::fromUtf8(process_.readLine()).trimmed();
                lines_ << read;
                if (read == line) return true;
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || !process_.waitForReadyRead(static_cast<int>(left))) return false;
        }
    }
    const QStringList& lines() const { return lines_; }

private:
    QProcess process_;
    QStringList lines_;
    bool ready_ = false;
};

TEST(PowerAssertionLinux, HoldsEachLockUntilItIsReleasedAndNotInChildProcesses) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    FakeLogind logind(bus.address());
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
             auto logind = std::make_shared<FakeLogind>(bus->address());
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
