// Test entry point: a QCoreApplication for code that posts to the main thread, and private XDG directories so
// no test reads or writes the real user's preferences.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir xdg;
    if (!xdg.isValid()) return 2;
    qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (xdg.path() + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (xdg.path() + "/cache").toUtf8());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
