// pallex-cli under the faults users meet: captures started in the same second, a full temporary folder, a
// full or read-only destination on another file system, inodes running out during a rotation, the output
// folder removed mid-capture, absurd limits in the preferences file. Real file systems (tmpfs, as root), the
// real binary, and every delivered file read back by capinfos.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "capture/PallexCaptureNGFile.h"
#include "support/TestSupport.h"
#include "support/Tmpfs.h"

namespace pallex::test {
namespace {

struct CliRun {
    int exitCode = -1;
    QString output;
    QString errors;
};

// Frames of `size` bytes with increasing timestamps, in a pcapng file.
void makeCapture(const QString& path, int frames, int size, int firstSecond = 1700000000) {
    PallexCaptureFile::Ptr file = PallexCaptureNGFile::initWithPath(path.toStdString(), 1);
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size));
    for (int i = 0; i < frames; ++i) {
        frame[0] = static_cast<std::uint8_t>(i);
        file->dumpWithHeader(
            {firstSecond + i, 0, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size)},
            frame.data(), "eth0", 1);
    }
    file->close();
}

// capinfos's frame count; -1 when it does not read the file cleanly (cut short, damaged).
int completeFrames(const QString& path) {
    const ToolResult info = runTool("capinfos", {"-M", "-T", "-r", "-c", path});
    if (info.exitCode != 0 || info.errors.contains("cut short") || info.errors.contains("truncated"))
        return -1;
    return info.output.trimmed().section('\t', -1).toInt();
}

class PallexCliFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(out()));
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("cache")));
        cache_ = dir_.filePath("cache");
    }
    QString out() const { return dir_.filePath("out"); }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CACHE_HOME", cache_);
        env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pallex-test-bus");
        return env;
    }
    std::unique_ptr<QProcess> start(const QStringList& arguments) const {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->start(PALLEX_CLI_PATH, arguments);
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }
    static CliRun finish(QProcess& process, int timeoutMs = 60000) {
        EXPECT_TRUE(process.waitForFinished(timeoutMs));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
    CliRun cli(const QStringList& arguments) const {
        auto process = start(arguments);
        return finish(*process);
    }
    QStringList cacheFiles() const {
        QStringList files;
        const QDir folder(cache_ + "/pallex/captures");
        for (const QString& name : folder.entryList(QDir::Files)) files << folder.filePath(name);
        return files;
    }
    // The path an alert names after "kept at" / "kept in".
    static QString keptPath(const QString& text) {
        const QRegularExpressionMatch match =
            QRegularExpression("kept (?:at|in) (/\\S+?\\.pcapng)").match(text);
        return match.hasMatch() ? match.captured(1) : QString();
    }

    QTemporaryDir dir_;
    QString cache_;
};

TEST_F(PallexCliFaultTest, CapturesInTheSameSecondNeverShareAFile) {
    const QString input = dir_.filePath("small.pcapng");
    makeCapture(input, 50, 100);
    // Three in a row, then three at once: six captures within a second or two, six whole files.
    QStringList delivered;
    for (int i = 0; i < 3; ++i) {
        const CliRun run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        delivered << run.output.trimmed();
    }
    std::vector<std::unique_ptr<QProcess>> running;
    for (int i = 0; i < 3; ++i)
        running.push_back(start({"capture", "--read", input, "--output", out(), "--quiet"}));
    for (auto& process : running) {
        const CliRun run = finish(*process);
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        delivered << run.output.trimmed();
    }
    delivered.removeDuplicates();
    ASSERT_EQ(delivered.size(), 6) << delivered.join(' ').toStdString();
    for (const QString& file : delivered) {
        EXPECT_EQ(completeFrames(file), 50) << file.toStdString();
        EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                  QFile::Permissions());
    }
    EXPECT_EQ(QDir(out()).entryList(QDir::Files).size(), 6);
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(PallexCliFaultTest, AFullTemporaryFolderDeliversWhatWasWrittenAsAnIncompleteCapture) {
    const QString input = dir_.filePath("big.pcapng");
    makeCapture(input, 3000, 1000);
    Tmpfs cache(dir_.filePath("smallcache"), 1024 * 1024);
    if (!cache.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << cache.error();
    cache_ = cache.path();
    const CliRun run = cli({"capture", "--read", input, "--output", out()});
    EXPECT_EQ(run.exitCode, 1) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("No space left on device")) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("incomplete capture")) << run.errors.toStdString();
    const QString delivered = run.output.trimmed();
    ASSERT_TRUE(QFileInfo::exists(delivered)) << run.errors.toStdString();
    const int frames = completeFrames(delivered);
    EXPECT_GT(frames, 500);
    EXPECT_LT(frames, 3000);
    // The summary and the alert give the count the file really holds, and every other frame read is counted
    // as dropped, those still buffered when the write failed included. The failure ends the capture, so the
    // reader may stop before the end of its input; it says where.
    EXPECT_TRUE(run.errors.contains(QStringLiteral("%1 frames").arg(frames))) << run.errors.toStdString();
    const QRegularExpressionMatch summary =
        QRegularExpression("(\\d+) frames \\(.*\\), (\\d+) dropped").match(run.errors);
    ASSERT_TRUE(summary.hasMatch()) << run.errors.toStdString();
    const QRegularExpressionMatch stopped =
        QRegularExpression("Stopped reading .* after (\\d+) frames").match(run.errors);
    const int read = stopped.hasMatch() ? stopped.captured(1).toInt() : 3000;
    EXPECT_EQ(summary.captured(1).toInt() + summary.captured(2).toInt(), read) << run.errors.toStdString();
    EXPECT_GT(summary.captured(2).toInt(), 0) << run.errors.toStdString();
}

TEST_F(PallexCliFaultTest, AFullDestinationKeepsTheWholeFileAndLeavesNoPartOfIt) {
    const QString input = dir_.filePath("big.pcapng");
    makeCapture(input, 3000, 1000);
    Tmpfs destination(dir_.filePath("smallout"), 512 * 1024);
    if (!destination.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << destination.error();
    const CliRun run = cli({"capture", "--read", input, "--output", destination.path()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.contains("Failed to save capture file.")) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("No space left on device")) << run.errors.toStdString();
    EXPECT_TRUE(run.output.trimmed().isEmpty()) << "nothing reported as delivered";
    EXPECT_TRUE(QDir(destination.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    const QString kept = keptPath(run.errors);
    ASSERT_FALSE(kept.isEmpty()) << run.errors.toStdString();
    EXPECT_EQ(completeFrames(kept), 3000);
}

TEST_F(PallexCliFaultTest, AReadOnlyDestinationKeepsTheWholeFile) {
    const QString input = dir_.filePath("small.pcapng");
    makeCapture(input, 20, 100);
    Tmpfs destination(dir_.filePath("roout"), 1024 * 1024);
    if (!destination.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << destination.error();
    ASSERT_TRUE(destination.setReadOnly(true));
    const CliRun run = cli({"capture", "--read", input, "--output", destination.path()});
    destination.setReadOnly(false);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.contains("Read-only file system")) << run.errors.toStdString();
    EXPECT_EQ(completeFrames(keptPath(run.errors)), 20) << run.errors.toStdString();
    // The summary counts the frames in the kept file, not what reached the destination (nothing).
    EXPECT_TRUE(run.errors.contains(QRegularExpression("(^|\\n)20 frames \\("))) << run.errors.toStdString();
}

TEST_F(PallexCliFaultTest, RunningOutOfInodesEndsARotationWithTheCause) {
    const QString input = dir_.filePath("rotating.pcapng");
    makeCapture(input, 1000, 100);
    // Room for: the root, out, pallex, captures, one capture file and the capture's folder.
    Tmpfs disk(dir_.filePath("fewinodes"), 64 * 1024 * 1024, 6);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    cache_ = disk.path();
    const QString output = disk.path() + "/out";
    ASSERT_TRUE(QDir().mkpath(output));
    const CliRun run =
        cli({"capture", "--read", input, "--output", output, "--limit", "100frames", "--files", "5"});
    EXPECT_EQ(run.exitCode, 1) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("could not be created")) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("No space left on device")) << run.errors.toStdString();
    // What was delivered is whole and counted; frames queued after the failure are counted as dropped, and
    // the capture stopped reading there.
    const QStringList delivered = run.output.trimmed().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(delivered.isEmpty()) << run.errors.toStdString();
    int frames = 0;
    for (const QString& file : delivered) frames += completeFrames(file);
    EXPECT_EQ(frames, 100);
    EXPECT_TRUE(run.errors.contains(QRegularExpression("100 frames \\(.*\\), [1-9][0-9]* dropped")))
        << run.errors.toStdString();
}

TEST_F(PallexCliFaultTest, AbsurdLimitsInThePreferencesFileAreNoLimit) {
    const QString input = dir_.filePath("small.pcapng");
    makeCapture(input, 100, 100);
    // A size in MB whose byte count does not fit 64 bits, and a negative count: neither may cut the capture
    // into tiny files.
    for (const char* limit : {"18446744073709552", "-5"}) {
        QDir().mkpath(dir_.filePath("config/quorvane"));
        writeFile(dir_.filePath("config/quorvane/pallex.conf"),
                  QByteArray("[General]\nLimitCaptureFile=true\nLimitCaptureFileUnits=1\nMaxCaptureFiles=1\n"
                             "LimitCaptureFileValue=") +
                      limit + "\n");
        const CliRun run = cli({"capture", "--read", input, "--output", out(), "--quiet"});
        ASSERT_EQ(run.exitCode, 0) << limit << run.errors.toStdString();
        EXPECT_EQ(completeFrames(run.output.trimmed()), 100) << limit;
    }
}

}  // namespace
}  // namespace pallex::test
