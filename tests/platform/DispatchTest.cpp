// dispatchMain, dispatchMainAfter and isMainThread against the test's QCoreApplication. Posts come from
// worker threads; the test thread runs the event loop and checks.
#include "platform/Dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedThread.h"

namespace pallex {
namespace {

// Exercises posting to the application's thread with a real event loop. The tests post callbacks,
// from a worker or from the test thread itself, then let QTest::qWaitFor process events until the
// callbacks have run. Since they run on the test thread, they can fill local variables without a
// lock. This helper asks Qt directly which thread is current, so the dispatch checks do not depend
// on isMainThread, which has its own test.
bool onApplicationThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(DispatchMain, RunsAWorkerThreadsPostsOnTheMainThreadInPostingOrder) {
    constexpr int kPosts = 500;
    std::vector<int> order;  // main thread only
    bool allOnMain = true;
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            // i is captured by value, as the loop has moved on by the time the callback runs.
            dispatchMain([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && onApplicationThread();
            });
        }
    });
    // The test thread handles no events while it joins, so all 500 posts are queued before the
    // first one runs.
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == kPosts; }, 10000));
    std::vector<int> expected(kPosts);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnMain);
}

TEST(DispatchMain, NeverRunsInlineEvenWhenPostedFromTheMainThread) {
    bool ran = false;
    dispatchMain([&] { ran = true; });
    // No events are processed between the post and this check, so only an inline call could have
    // set ran.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 5000));
}

TEST(DispatchMainAfter, RunsOnTheMainThreadNoSoonerThanTheDelayInDeadlineOrder) {
    struct Case {
        double seconds;
        std::chrono::milliseconds atLeast;
    };
    // Posted longest delay first, so the order they run in comes from the delays alone.
    const std::vector<Case> cases = {{0.3, std::chrono::milliseconds(300)},
                                     {0.05, std::chrono::milliseconds(50)},
                                     {0.0, std::chrono::milliseconds(0)},
                                     {-1.0, std::chrono::milliseconds(0)}};
    struct Run {
        double seconds;
        std::chrono::nanoseconds after;
        bool onMain;
    };
    std::vector<Run> runs;  // main thread only
    QElapsedTimer clock;
    clock.start();  // before the posts, so every measured delay is at least the real one
    std::thread worker([&] {
        for (const Case& c : cases) {
            dispatchMainAfter(c.seconds, [&runs, &clock, seconds = c.seconds] {
                runs.push_back(
                    {seconds, std::chrono::nanoseconds(clock.nsecsElapsed()), onApplicationThread()});
            });
        }
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.size() == cases.size(); }, 10000));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The delay serves as the key: it is copied unchanged and differs in every case, so
        // comparing doubles exactly works.
        const auto run =
            std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.seconds == c.seconds; });
        ASSERT_NE(run, runs.end());
        EXPECT_GE(run->after, c.atLeast);
        EXPECT_TRUE(run->onMain);
    }
    // The delays 0.0 and -1.0 are both due at once and take the first two places in either order,
    // so only places 2 and 3 are checked.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[2].seconds, 0.05);
    EXPECT_EQ(runs[3].seconds, 0.3);
}

TEST(IsMainThread, IsTrueOnlyOnTheApplicationsThread) {
    EXPECT_TRUE(isMainThread());
    // Starts as true, so a callback that never ran would fail the check. The same goes for
    // onNamedThread below.
    bool onStdThread = true;
    std::thread([&] { onStdThread = isMainThread(); }).join();
    EXPECT_FALSE(onStdThread);
    bool onNamedThread = true;
    NamedThread("notmain", [&](std::stop_token) { onNamedThread = isMainThread(); }).join();
    EXPECT_FALSE(onNamedThread);
}

}  // namespace
}  // namespace pallex
