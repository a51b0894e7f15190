// Interface name handles: equal names from anywhere are one handle, so the writer can compare handles, and a
// handle outlives the string it was made from.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/InterfaceName.h"

namespace pallex {
namespace {

TEST(InterfaceNameTest, EqualNamesAreOneHandleAndKeepTheirText) {
    std::string source = "wlan0mon";
    const InterfaceName fromString{std::string_view(source)};
    source = "changed!";
    EXPECT_EQ(fromString.view(), "wlan0mon");
    EXPECT_STREQ(fromString.c_str(), "wlan0mon");
    EXPECT_EQ(fromString, InterfaceName("wlan0mon"));
    EXPECT_FALSE(fromString == InterfaceName("wlan0"));
    EXPECT_FALSE(fromString == InterfaceName("wlan0mon "));
    // The empty name, however it is spelt.
    for (const InterfaceName& empty : {InterfaceName(), InterfaceName(""), InterfaceName(nullptr),
                                       InterfaceName(std::string_view())}) {
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty, InterfaceName());
        EXPECT_STREQ(empty.c_str(), "");
    }
    // A name with a zero byte inside is not cut there when given with its length.
    EXPECT_FALSE(InterfaceName(std::string_view("a\0b", 3)) == InterfaceName("a"));
}

TEST(InterfaceNameTest, ThreadsResolvingTheSameNamesGetTheSameHandles) {
    constexpr int kThreads = 4;
    constexpr int kNames = 200;
    std::vector<std::vector<InterfaceName>> resolved(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&resolved, t] {
            for (int i = 0; i < kNames; ++i) {
                resolved[t].emplace_back(std::string_view("sensor-" + std::to_string((i * (t + 1)) % kNames)));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kNames; ++i) {
            const std::string name = "sensor-" + std::to_string((i * (t + 1)) % kNames);
            EXPECT_EQ(resolved[t][i], InterfaceName(std::string_view(name))) << name;
            EXPECT_EQ(resolved[t][i].view(), name);
        }
    }
}

}  // namespace
}  // namespace pallex
