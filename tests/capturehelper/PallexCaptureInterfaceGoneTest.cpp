// pallex-capture when the interface it captures from is removed mid-capture (an adapter unplugged): the
// simulated adapter's TUN device is deleted under it with "ip link delete", as a driver removes a netdev.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/TestSupport.h"

namespace pallex {
namespace {

// The whole text collected so far is parsed on each call, so the loop below can call it again
// while output is still arriving. A line cut off mid-way gives an empty object, which eventsOf
// passes over because it has no "event" value.
QList<QJsonObject> reportsOf(const QByteArray& text) {
    QList<QJsonObject> reports;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty()) reports << QJsonDocument::fromJson(line).object();
    }
    return reports;
}

QList<QJsonObject> eventsOf(const QByteArray& text, const QString& event) {
    QList<QJsonObject> found;
    for (const QJsonObject& report : reportsOf(text)) {
        if (report.value("event").toString() == event) found << report;
    }
    return found;
}

TEST(PallexCaptureInterfaceGone, ARemovedInterfaceEndsTheCaptureAsGone) {
    QTemporaryDir dir;
    // "pgone" and at most five digits make ten bytes, within the kernel's 15-byte limit for
    // interface names; process id 1234567 gives pgone34567.
    const QString name = QStringLiteral("pgone%1").arg(::getpid() % 100000);
    QProcess helper;
    helper.setStandardOutputFile(dir.filePath("gone.pcapng"));
    helper.start(PALLEX_CAPTURE_PATH, {"capture", "--interface", name, "--channel", "6/1/1", "--simulate"});
    ASSERT_TRUE(helper.waitForStarted(5000));
    QByteArray reports;
    QElapsedTimer timer;
    timer.start();
    // Deletion has to wait for a stats report, which shows the capture running and not just
    // starting. The 100 ms wait makes the loop look again at the helper's state and at the
    // ten-second limit, so an early exit ends it too.
    while (eventsOf(reports, "stats").isEmpty() && helper.state() == QProcess::Running &&
           timer.elapsed() < 10000) {
        helper.waitForReadyRead(100);
        reports += helper.readAllStandardError();
    }
    ASSERT_FALSE(eventsOf(reports, "stats").isEmpty()) << reports.toStdString();

    const test::ToolResult removed = test::runTool("ip", {"link", "delete", name});
    ASSERT_EQ(removed.exitCode, 0) << removed.errors.toStdString();
    ASSERT_TRUE(helper.waitForFinished(5000)) << "the capture goes on without its interface";
    // The error report comes after the deletion, so standard error is read once more when the
    // process has ended.
    reports += helper.readAllStandardError();
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    // A lost interface is a failure with a report, so the exit is normal with code 1 and not a
    // crash.
    EXPECT_EQ(helper.exitCode(), 1);
    const QList<QJsonObject> errors = eventsOf(reports, "error");
    ASSERT_EQ(errors.size(), 1) << reports.toStdString();
    EXPECT_EQ(errors[0].value("kind").toString(), "interface-gone");
    EXPECT_TRUE(errors[0].value("reason").toString().contains(name))
        << errors[0].value("reason").toString().toStdString();
    EXPECT_TRUE(eventsOf(reports, "restore-failed").isEmpty()) << "restoring is quiet about what is gone";
    EXPECT_EQ(if_nametoindex(name.toUtf8().constData()), 0u);
}

}  // namespace
}  // namespace pallex
