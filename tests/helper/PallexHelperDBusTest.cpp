// Pallex-Helper, the real program, on a private session bus: it starts the Pallex of its own installation
// (bin/ beside its libexec/pallex/, or the bundle around it in a build tree) exactly once when Pallex is not
// running, and nothing when it is, however many other applications run. Test main thread; the helper and what
// it starts are child processes, reaped here (this test is their subreaper).
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/BundleIdentifiers.h"

namespace pallex {
namespace {

// The helper as built (four levels below the build's Pallex bundle, the folder of `pallex`).
QString builtHelper() {
    return QStringLiteral(PALLEX_HELPER_PATH);
}

class PallexHelperDBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Pallex, started detached by the helper, is reparented to us and reaped in TearDown.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const QString built = builtHelper();
        ASSERT_TRUE(QFileInfo(built).isExecutable()) << "build pallex-helper first: " << built.toStdString();
        // An installed bundle: a stand-in Pallex that records each start, and a copy of the real helper (a
        // copy, not a link: the helper finds its bundle from its own resolved path).
        bundle_ = dir_.filePath(QStringLiteral("Applications/Pallex.app"));
        const QString helperDir = QDir(bundle_).filePath(QString::fromLatin1(kPallexHelperBundlePath));
        ASSERT_TRUE(QDir().mkpath(helperDir));
        helper_ = QDir(helperDir).filePath(QString::fromLatin1(kPallexHelperExecutableName));
        ASSERT_TRUE(QFile::copy(built, helper_));
        writeStandInPallex(QDir(bundle_).filePath(QString::fromLatin1(kPallexExecutableName)));
    }

    // A Pallex that records each start in the launch log.
    void writeStandInPallex(const QString& path) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile pallex(path);
        ASSERT_TRUE(pallex.open(QIODevice::WriteOnly));
        pallex.write(QStringLiteral("#!/bin/sh\necho \"$0 $#\" >> '%1'\n").arg(launchLog()).toUtf8());
        pallex.close();
        pallex.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The helper installed as a package installs it: prefix/libexec/pallex/pallex-helper.
    void installHelperUnder(const QString& prefix) {
        const QString libexec = QDir(prefix).filePath(QStringLiteral("libexec/pallex"));
        ASSERT_TRUE(QDir().mkpath(libexec));
        helper_ = QDir(libexec).filePath(QString::fromLatin1(kPallexHelperExecutableName));
        ASSERT_TRUE(QFile::copy(builtHelper(), helper_));
    }

    void TearDown() override {
        for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Another program on the bus, owning `name`.
    void runApplication(const QString& name) {
        const QString connection = QStringLiteral("app-%1").arg(connections_.size());
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
        connections_.append(connection);
        ASSERT_TRUE(bus.registerService(name)) << name.toStdString();
    }

    int runHelper() {
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        helper.start(helper_, {});
        if (!helper.waitForFinished(15000)) return -1;
        return helper.exitCode();
    }

    // The lines the stand-in Pallex wrote, after giving a detached start time to happen.
    QStringList launches(int settleMs) {
        QTest::qWait(settleMs);
        QFile log(launchLog());
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString launchLog() const { return dir_.filePath(QStringLiteral("launches.log")); }

    QTemporaryDir dir_;
    QString bundle_;
    QString helper_;
    QStringList connections_;
};

TEST_F(PallexHelperDBusTest, PallexNotRunningIsStartedOnceFromTheBundleAroundTheHelper) {
    runApplication(QStringLiteral("org.example.Editor"));
    EXPECT_EQ(runHelper(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(launchLog()); }, 5000));
    const QStringList started = launches(500);
    ASSERT_EQ(started.size(), 1) << started.join(QLatin1Char('|')).toStdString();
    // Started without arguments, from the bundle four levels above the helper's own.
    EXPECT_EQ(started[0], QDir(bundle_).filePath(QStringLiteral("pallex")) + QStringLiteral(" 0"));
}

TEST_F(PallexHelperDBusTest, AnInstalledHelperStartsPallexFromTheBinFolderOfItsPrefix) {
    const QString prefix = dir_.filePath(QStringLiteral("opt/my pallex"));
    installHelperUnder(prefix);
    writeStandInPallex(QDir(prefix).filePath(QStringLiteral("bin/pallex")));
    EXPECT_EQ(runHelper(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(launchLog()); }, 5000));
    const QStringList started = launches(500);
    ASSERT_EQ(started.size(), 1) << started.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(started[0], QDir(prefix).filePath(QStringLiteral("bin/pallex")) + QStringLiteral(" 0"));
}

TEST_F(PallexHelperDBusTest, AnInstalledHelperWithoutPallexBesideItStartsNothing) {
    installHelperUnder(dir_.filePath(QStringLiteral("usr")));
    EXPECT_EQ(runHelper(), 0);
    EXPECT_TRUE(launches(1000).isEmpty());
}

TEST_F(PallexHelperDBusTest, PallexRunningMeansNothingIsStarted) {
    runApplication(QString::fromLatin1(kPallexBundleIdentifier));
    EXPECT_EQ(runHelper(), 0);
    EXPECT_TRUE(launches(1000).isEmpty());
}

TEST_F(PallexHelperDBusTest, PallexIsFoundWhenItIsTheLastOfSeveralApplications) {
    for (const char* name :
         {"org.example.Editor", "org.example.Mail", "com.quorvane.pallex2.Other", "com.quorvane.pallex"}) {
        runApplication(QString::fromLatin1(name));
    }
    runApplication(QString::fromLatin1(kPallexBundleIdentifier));
    EXPECT_EQ(runHelper(), 0);
    EXPECT_TRUE(launches(1000).isEmpty());
}

}  // namespace
}  // namespace pallex
