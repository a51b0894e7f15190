// The Linux service browser against a real avahi-daemon on a private system bus: services announced with
// avahi-publish are reported once, resolved, with their TXT record, and their withdrawal once; discovery
// outlives a daemon restart and waits for a daemon that is not there yet; nothing arrives after stop().
// Test main thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "peers/AvahiDaemon.h"
#include "platform/ServiceBrowser.h"

namespace pallex {
namespace {

using test::AvahiDaemon;

constexpr char kType[] = "_ssh._tcp.";
constexpr char kDomain[] = "local.";

// Everything a browser reported, in order.
struct Reports {
    QList<ResolvedService> resolved;
    QStringList removed;

    // The lambdas capture this, so a Reports must stay where it is and outlive the browser it
    // serves. Each test declares it before the browser, which is then destroyed first.
    ServiceBrowser::Handlers handlers() {
        return {[this](const ResolvedService& service) { resolved.append(service); },
                [this](const QString& name) { removed.append(name); }};
    }
    qsizetype resolvedCount(const QString& name) const {
        return std::count_if(resolved.cbegin(), resolved.cend(),
                             [&](const ResolvedService& service) { return service.name == name; });
    }
};

// One bus serves the whole suite, because its address can be set just once for the process, while
// the daemon on it is started and stopped around each test. Tests may also stop and start it
// themselves.
class ServiceBrowserAvahiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = new AvahiDaemon;
        // An empty string means success. A failure's text is kept for SetUp(), which then skips
        // each test with that reason instead of failing it.
        skipReason_ = daemon_->startBus();
        // libdbus reads the system bus address once per process, before the first client.
        if (skipReason_.isEmpty()) qputenv("DBUS_SYSTEM_BUS_ADDRESS", daemon_->systemBusAddress().toUtf8());
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        if (!skipReason_.isEmpty()) GTEST_SKIP() << skipReason_.toStdString();
        const QString started = daemon_->start();
        if (!started.isEmpty()) GTEST_SKIP() << "avahi-daemon cannot run here: " << started.toStdString();
    }
    // GoogleTest calls this even when SetUp() skipped, so stop() may meet a daemon that was not
    // started.
    void TearDown() override {
        if (daemon_ != nullptr) daemon_->stop();
    }

    static AvahiDaemon& daemon() { return *daemon_; }

private:
    static inline AvahiDaemon* daemon_ = nullptr;
    static inline QString skipReason_;
};

TEST_F(ServiceBrowserAvahiTest, ReportsAPublishedServiceOnceWithItsTxtAndItsWithdrawalOnce) {
    Reports reports;
    const std::unique_ptr<ServiceBrowser> browser = makeServiceBrowser();
    browser->startBrowsing(kType, kDomain, 5.0, reports.handlers());

    // The host's address goes out first: the service names lab-pi.local as its host, and resolving
    // it needs that address.
    auto address = daemon().publishAddress("lab-pi.local", "192.0.2.7");
    ASSERT_TRUE(address) << daemon().log().toStdString();
    auto service = daemon().publishService("Lab Pi", "_ssh._tcp", 2222,
                                           {"model=WLAN Pi M4", "id=wlanpi", "flag"}, "lab-pi.local");
    ASSERT_TRUE(service) << daemon().log().toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("Lab Pi") > 0; }, 10000));
    const ResolvedService& found = reports.resolved.first();
    EXPECT_EQ(found.name, "Lab Pi");
    EXPECT_EQ(found.hostName, "lab-pi.local");
    EXPECT_EQ(found.addresses, QList<QHostAddress>{QHostAddress("192.0.2.7")});
    // An entry without '=' is kept as a key with an empty value, as "flag" shows; "model=WLAN Pi
    // M4" splits into key and value at the '='.
    EXPECT_EQ(found.txt,
              (QMap<QString, QByteArray>{{"model", "WLAN Pi M4"}, {"id", "wlanpi"}, {"flag", ""}}));
    EXPECT_TRUE(reports.removed.isEmpty());

    AvahiDaemon::end(service);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.removed.isEmpty(); }, 10000));
    // The wait above ends at the first withdrawal. These further 1.5 s give a second one time to
    // arrive, which would make the list two entries long.
    QTest::qWait(1500);
    EXPECT_EQ(reports.removed, QStringList{"Lab Pi"});
    EXPECT_EQ(reports.resolvedCount("Lab Pi"), 1) << "one report however many instances and answers";
}

TEST_F(ServiceBrowserAvahiTest, AServiceThatDoesNotResolveInTimeIsNeitherReportedNorWithdrawn) {
    Reports reports;
    const std::unique_ptr<ServiceBrowser> browser = makeServiceBrowser();
    // One second to resolve, well below the time Avahi takes to give up by itself, so the
    // browser's own limit is what ends the attempt.
    browser->startBrowsing(kType, kDomain, 1.0, reports.handlers());
    // Its host has no address: Avahi's resolver would wait about 5 s before it gives up.
    auto lost = daemon().publishService("No Host", "_ssh._tcp", 22, {"model=Pi"}, "no-such-host.local");
    // Published without a host name of its own, this one resolves. Waiting for it also shows that
    // a service stuck in resolving does not hold up another.
    auto fine = daemon().publishService("Fine", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(lost && fine) << daemon().log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("Fine") == 1; }, 10000));
    // Avahi's own poll thread carries a name of ours.
    QStringList threads;
    // Linux lists each thread of the process as a directory here, and its comm file holds the
    // thread's name followed by a newline, hence trimmed().
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly)) threads << QString::fromUtf8(comm.readAll().trimmed());
    }
    EXPECT_TRUE(threads.contains("avahi-browse")) << threads.join(", ").toStdString();

    AvahiDaemon::end(lost);
    // 2.5 s outlast the 1 s limit, so a late report or a withdrawal of the unreported service
    // would be in the lists by now.
    QTest::qWait(2500);
    EXPECT_EQ(reports.resolvedCount("No Host"), 0);
    EXPECT_TRUE(reports.removed.isEmpty()) << "only reported services are withdrawn";
}

TEST_F(ServiceBrowserAvahiTest, KeepsDiscoveringAcrossADaemonRestart) {
    Reports reports;
    const std::unique_ptr<ServiceBrowser> browser = makeServiceBrowser();
    browser->startBrowsing(kType, kDomain, 5.0, reports.handlers());
    auto before = daemon().publishService("Before", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(before) << daemon().log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("Before") == 1; }, 10000));

    // The daemon goes before the publisher: the removal awaited below then has to come from the
    // loss of the daemon, not from an ordinary withdrawal.
    daemon().stop();
    AvahiDaemon::end(before);
    // What the gone daemon announced is gone with it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.removed.contains("Before"); }, 10000));
    QTest::qWait(500);
    const QString restarted = daemon().start();
    ASSERT_TRUE(restarted.isEmpty()) << restarted.toStdString();
    // Published on the new daemon and expected by the browser started before the restart;
    // startBrowsing() is not called again.
    auto after = daemon().publishService("After", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(after) << daemon().log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("After") == 1; }, 15000));
}

TEST_F(ServiceBrowserAvahiTest, BrowsingBeforeTheDaemonRunsFindsServicesOnceItDoes) {
    // SetUp() has already started the daemon, so it is stopped first to let browsing begin without
    // one.
    daemon().stop();
    Reports reports;
    const std::unique_ptr<ServiceBrowser> browser = makeServiceBrowser();
    browser->startBrowsing(kType, kDomain, 5.0, reports.handlers());
    QTest::qWait(1000);
    EXPECT_TRUE(reports.resolved.isEmpty());

    const QString started = daemon().start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    auto service = daemon().publishService("Late", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(service) << daemon().log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("Late") == 1; }, 15000));
}

TEST_F(ServiceBrowserAvahiTest, NothingArrivesAfterStopOrDestruction) {
    auto first = daemon().publishService("First", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(first) << daemon().log().toStdString();

    Reports reports;
    const std::unique_ptr<ServiceBrowser> browser = makeServiceBrowser();
    browser->startBrowsing(kType, kDomain, 5.0, reports.handlers());
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports.resolvedCount("First") == 1; }, 10000));
    browser->stop();
    browser->stop();  // harmless twice
    // Both the end of "First" and the start of "Second" would cause a callback if browsing went
    // on; the counts after the wait below stay at one report and no withdrawal.
    AvahiDaemon::end(first);
    auto second = daemon().publishService("Second", "_ssh._tcp", 22, {"model=Pi"});
    ASSERT_TRUE(second) << daemon().log().toStdString();

    // Stopped, or destroyed, while a known service resolves: its result is never delivered.
    Reports destroyedReports;
    std::unique_ptr<ServiceBrowser> destroyed = makeServiceBrowser();
    destroyed->startBrowsing(kType, kDomain, 5.0, destroyedReports.handlers());
    destroyed.reset();
    Reports restartedReports;
    const std::unique_ptr<ServiceBrowser> restarted = makeServiceBrowser();
    restarted->startBrowsing(kType, kDomain, 5.0, restartedReports.handlers());
    // The second browse replaces the first on the same browser and with the same handlers.
    // "Second" is an _ssh service, so a report of it would come from the dropped browse.
    restarted->startBrowsing("_http._tcp", kDomain, 5.0, restartedReports.handlers());
    QTest::qWait(3000);
    EXPECT_EQ(reports.resolved.size(), 1);
    EXPECT_TRUE(reports.removed.isEmpty());
    EXPECT_TRUE(destroyedReports.resolved.isEmpty());
    EXPECT_TRUE(restartedReports.resolved.isEmpty()) << "a new browse drops the old one's services";
}

}  // namespace
}  // namespace pallex
