// Recovering what earlier runs left in the capture cache: files and folders of set ages, some held by a
// writer's lock (in this process and in another one), on a real folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>

#include "app/CaptureCacheRecovery.h"
#include "platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace pallex::test {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureCacheRecovery::Clock;

class CaptureCacheRecoveryTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // A file (and the folders on its way) last modified `age` before now_.
    QString make(const QString& name, Clock::duration age) {
        const QString file = path(name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file, QByteArray(64, 'x'));
        setAge(file, age);
        return file;
    }
    void setAge(const QString& file, Clock::duration age) const {
        const auto since = (now_ - age).time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const timespec when{
            seconds.count(),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
            << file.toStdString();
    }
    // Holds the writer's lock the way a capture writer does: exclusive, for as long as the descriptor lives.
    UniqueFd lock(const QString& file) const {
        UniqueFd fd(::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    QTemporaryDir dir_;
    const Clock::time_point now_ = Clock::now();
};

TEST_F(CaptureCacheRecoveryTest, RecoversUnownedDayOldCapturesRemovesWeekOldOnesAndLeavesTheRestAlone) {
    make("fresh.pcapng", 2h);
    const QString dayOld = make("day-old.pcapng", 25h);
    const QString sixDays = make("six-days.pcap", 6 * 24h);
    const QString weekOld = make("week-old.pcapng", 8 * 24h);
    const QString lockedWeekOld = make("locked-week-old.pcapng", 30 * 24h);
    const QString lockedDayOld = make("locked-day-old.pcapng", 2 * 24h);
    // Folders of multiple-file captures: judged by their newest member, owned through any locked member.
    make("multi-old/pallex.001.pcap", 9 * 24h);
    make("multi-old/pallex.002.pcap", 10 * 24h);
    setAge(path("multi-old"), 10 * 24h);
    const QString multiOld = path("multi-old");
    make("multi-recent/pallex.001.pcap", 3 * 24h);
    setAge(path("multi-recent"), 3 * 24h);
    const QString multiRecent = path("multi-recent");
    make("multi-still-written/pallex.001.pcap", 20 * 24h);
    make("multi-still-written/pallex.002.pcap", 1min);
    setAge(path("multi-still-written"), 20 * 24h);
    const QString heldInFolder = make("multi-held/pallex.001.pcap", 20 * 24h);
    setAge(path("multi-held"), 20 * 24h);
    const UniqueFd held[] = {lock(lockedWeekOld), lock(lockedDayOld), lock(heldInFolder)};

    const Result<CaptureCacheRecovery::Outcome> outcome = CaptureCacheRecovery(dir_.path()).scan(now_);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->errors.empty()) << outcome->errors.front().message;
    EXPECT_EQ(outcome->recovered, (QStringList{sixDays, multiRecent, dayOld})) << "oldest first";
    EXPECT_EQ(outcome->removed, (QStringList{multiOld, weekOld}));

    const struct {
        const char* name;
        bool exists;
    } expected[] = {
        {"fresh.pcapng", true},
        {"day-old.pcapng", true},
        {"six-days.pcap", true},
        {"week-old.pcapng", false},
        {"locked-week-old.pcapng", true},
        {"locked-day-old.pcapng", true},
        {"multi-old", false},
        {"multi-recent/pallex.001.pcap", true},
        {"multi-still-written/pallex.001.pcap", true},
        {"multi-held/pallex.001.pcap", true},
    };
    for (const auto& e : expected) EXPECT_EQ(QFileInfo::exists(path(e.name)), e.exists) << e.name;
}

TEST_F(CaptureCacheRecoveryTest, AWriterInAnotherProcessKeepsItsFile) {
    const QString file = make("other-process.pcapng", 8 * 24h);
    QProcess holder;
    // --no-fork: the lock is held by the process we start and end, not by a child of it.
    holder.start("flock", {"--exclusive", "--no-fork", file, "sleep", "60"});
    ASSERT_TRUE(holder.waitForStarted());
    for (int i = 0; i < 100 && !CaptureCacheRecovery::isOwned(file).value(); ++i) QThread::msleep(20);
    ASSERT_TRUE(CaptureCacheRecovery::isOwned(file).value());
    // Starting the holder touched nothing, but make sure the age is still the one set.
    setAge(file, 8 * 24h);

    Result<CaptureCacheRecovery::Outcome> outcome = CaptureCacheRecovery(dir_.path()).scan(now_);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->recovered.isEmpty());
    EXPECT_TRUE(outcome->removed.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(file));

    holder.kill();
    ASSERT_TRUE(holder.waitForFinished());
    outcome = CaptureCacheRecovery(dir_.path()).scan(now_);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->removed, QStringList{file}) << "the writer is gone";
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(CaptureCacheRecoveryTest, AMissingFolderHoldsNothingAndAnUnreadableOneIsAnError) {
    const Result<CaptureCacheRecovery::Outcome> missing =
        CaptureCacheRecovery(path("no-such-folder")).scan(now_);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_TRUE(missing->recovered.isEmpty());
    EXPECT_TRUE(missing->removed.isEmpty());

    const QString notAFolder = make("plain-file", 1h);
    const Result<CaptureCacheRecovery::Outcome> wrong = CaptureCacheRecovery(notAFolder).scan(now_);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find(notAFolder.toStdString()), std::string::npos)
        << wrong.error().message;
}

}  // namespace
}  // namespace pallex::test
