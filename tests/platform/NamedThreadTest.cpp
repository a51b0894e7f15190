// NamedThread and setCurrentThreadName: the name the system shows, stopping, joining. The test thread owns
// the handles; the bodies run on the threads they make.
#include "platform/NamedThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace pallex {
namespace {

// Runs short bodies on named threads and checks what they left behind once the thread has been
// joined. The bodies write to locals of the test through reference captures, so each test joins,
// or lets the handle go, before it reads a plain variable. Where order matters, a latch or a
// promise holds one side back until the other is ready.
std::string currentThreadName() {
    std::array<char, 16> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    return buffer.data();
}

TEST(NamedThread, CarriesItsNameCutToWhatTheSystemKeepsAtACharacterBoundary) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"hopper", "hopper"},
        {"exactly15chars!", "exactly15chars!"},
        {"com.quorvane.pallex.capture-timer", "com.quorvane.pa"},
        {"abcdefghijklmn\u00e9", "abcdefghijklmn"},  // é would straddle byte 15
        {"abcdefghijklm\u20acx", "abcdefghijklm"},   // so would €, three bytes long
    };
    // A name of 15 bytes passes whole. Fourteen letters and a two-byte é make 16, so the whole é
    // goes and 14 bytes are shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        NamedThread thread(c.name, [&](std::stop_token) { seen = currentThreadName(); });
        thread.join();
        EXPECT_EQ(seen, c.shown);
        // The handle keeps the full name; only the name given to the system is cut.
        EXPECT_EQ(thread.name(), c.name);
    }
}

TEST(NamedThread, StopEndsABodyThatWaitsForItAndTheHandleJoins) {
    enum class Ending { RequestStopAndJoin, Destructor };
    for (const Ending ending : {Ending::RequestStopAndJoin, Ending::Destructor}) {
        SCOPED_TRACE(ending == Ending::Destructor ? "destructor" : "requestStop + join");
        std::latch started(1);
        std::atomic<bool> finished{false};
        {
            NamedThread thread("stoppable", [&](std::stop_token stop) {
                std::mutex mutex;
                std::condition_variable_any wakeUp;
                std::unique_lock lock(mutex);
                started.count_down();
                wakeUp.wait(lock, stop, [] { return false; });  // only a stop request ends this
                finished = true;
            });
            // From here the body is known to run, and with no stop requested yet it cannot have
            // passed its wait.
            started.wait();
            EXPECT_FALSE(finished);
            if (ending == Ending::RequestStopAndJoin) {
                thread.requestStop();
                thread.join();
                EXPECT_TRUE(finished);
                EXPECT_FALSE(thread.joinable());
                thread.join();  // a second join does nothing
            }
        }
        // In the destructor case, leaving the block has to request the stop and join, or this
        // reads false.
        EXPECT_TRUE(finished);
    }
}

TEST(NamedThread, JoinFromItsOwnThreadReturnsWithALogLine) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    setLogSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
    });
    std::promise<NamedThread*> handle;
    std::atomic<bool> returned{false};
    // The body may start before the constructor returns, so it waits for the pointer. A
    // shared_future is used because its get() is const, as the lambda's call operator is.
    NamedThread thread("selfjoin", [&, self = handle.get_future().share()](std::stop_token) {
        self.get()->join();
        returned = true;
    });
    handle.set_value(&thread);
    thread.join();
    // The sink refers to locals of this test and must go before they do.
    setLogSinkForTesting({});
    EXPECT_TRUE(returned);
    EXPECT_THAT(lines, ::testing::ElementsAre(::testing::HasSubstr("selfjoin")));
}

}  // namespace
}  // namespace pallex
