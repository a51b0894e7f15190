// The installed layout as users get it: `cmake --install` of this build tree into a staging root, and the
// Debian package cpack makes from it, unpacked and checked with the desktop's own validators, man, bash
// completion, dpkg's control fields, and a capture by the unpacked pallex-cli read back by capinfos.
// Test main thread; every tool is a child process run to completion.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/TestSupport.h"

namespace pallex {
namespace {

using test::runTool;
using test::ToolResult;

// What an installation holds under its prefix, and whether each file is a program.
const struct {
    // Relative to the prefix, so one table serves both layouts: stage/x from cmake --install and
    // root/usr from the unpacked package.
    const char* path;
    bool executable;
} kInstalledFiles[] = {
    {"bin/pallex", true},
    {"bin/pallex-cli", true},
    {"libexec/pallex/pallex-helper", true},
    {"libexec/pallex/pallex-capture", true},
    {"share/applications/com.quorvane.pallex.desktop", false},
    {"share/icons/hicolor/scalable/apps/com.quorvane.pallex.svg", false},
    {"share/icons/hicolor/symbolic/apps/com.quorvane.pallex-symbolic.svg", false},
    {"share/metainfo/com.quorvane.pallex.metainfo.xml", false},
    {"share/man/man1/pallex-cli.1.gz", false},
    {"share/bash-completion/completions/pallex-cli", false},
    {"lib/udev/rules.d/70-pallex.rules", false},
};

// Uses EXPECT, so one run reports all files that are missing or have the wrong mode. The
// executable flag is compared both ways: a program without its execute bit fails, and so does a
// data file that has one. Files beyond the table go unnoticed here; for lib/ the staging test
// lists the folder itself.
void expectInstalledTree(const QString& prefix) {
    for (const auto& file : kInstalledFiles) {
        const QFileInfo info(QDir(prefix).filePath(QString::fromLatin1(file.path)));
        EXPECT_TRUE(info.isFile()) << info.filePath().toStdString();
        EXPECT_EQ(info.isExecutable(), file.executable) << info.filePath().toStdString();
    }
}

// Standard output and errors together, because the tools differ in where they put their
// complaints; the two are joined one after the other, not interleaved as they were written.
std::string describe(const ToolResult& result) {
    return (result.output + result.errors).toStdString();
}

// Gives each test a fresh temporary folder for its staging root, package, settings and captures;
// the folder is deleted with the fixture object.
class InstallPackageTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. Without a valid folder, path() would
    // be empty, and an empty DESTDIR would send the install to the real /x.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const QString& relative) const { return dir_.filePath(relative); }

    QTemporaryDir dir_;
};

TEST_F(InstallPackageTest, CmakeInstallIntoAStagingRootGivesTheTreeAndSaysHowToGrantCaptureRights) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // DESTDIR is put in front of the prefix when files are written, but the install scripts still
    // see /x as the prefix. The files therefore land in stage/x while the printed setcap command
    // names /x/libexec, the place they are meant for.
    environment.insert(QStringLiteral("DESTDIR"), path(QStringLiteral("stage")));
    const ToolResult install = runTool(QStringLiteral(PALLEX_CMAKE_COMMAND),
                                       {QStringLiteral("--install"), QStringLiteral(PALLEX_BUILD_DIR),
                                        QStringLiteral("--prefix"), QStringLiteral("/x")},
                                       environment);
    ASSERT_EQ(install.exitCode, 0) << describe(install);
    expectInstalledTree(path(QStringLiteral("stage/x")));
    // Staged files get no capabilities (they would not survive the copy); the user is told what to run.
    EXPECT_TRUE(install.output.contains(
        QStringLiteral("sudo setcap cap_net_raw,cap_net_admin=eip /x/libexec/pallex/pallex-capture")))
        << describe(install);
    // No bundle tree any more: lib/ holds the udev rule and nothing else.
    QStringList underLib;
    // Folders are listed as well as files, so an empty folder left under lib/ fails the comparison
    // too.
    QDirIterator files(path(QStringLiteral("stage/x/lib")), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) underLib << QDir(path(QStringLiteral("stage/x/lib"))).relativeFilePath(files.next());
    // QDirIterator promises no order; sorting makes the list comparable and puts a folder ahead of
    // its contents.
    underLib.sort();
    EXPECT_EQ(underLib, QStringList({"udev", "udev/rules.d", "udev/rules.d/70-pallex.rules"}));
}

// Steps whose result later ones build on use ASSERT: the package, its unpacked tree, the capture.
// Independent checks use EXPECT, so one failing validator does not hide the others.
TEST_F(InstallPackageTest, TheDebianPackageHoldsAWorkingApplication) {
    // Debian's own name for the architecture, such as amd64, is part of the package's file name.
    // The output ends in a newline, which is trimmed below: version 1.2.3 would give
    // out/pallex_1.2.3_amd64.deb.
    const ToolResult arch = runTool(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    ASSERT_EQ(arch.exitCode, 0) << describe(arch);
    const ToolResult cpack = runTool(
        QStringLiteral(PALLEX_CPACK_COMMAND),
        {QStringLiteral("--config"), QStringLiteral(PALLEX_BUILD_DIR "/CPackConfig.cmake"),
         QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), path(QStringLiteral("out"))},
        180000);
    ASSERT_EQ(cpack.exitCode, 0) << describe(cpack);
    const QString deb = path(QStringLiteral("out/pallex_%1_%2.deb")
                                 .arg(QStringLiteral(PALLEX_VERSION_TEXT), arch.output.trimmed()));
    ASSERT_TRUE(QFileInfo::exists(deb)) << describe(cpack);

    // Dependencies come from the libraries the programs link, plus setcap for the maintainer script.
    const ToolResult depends =
        runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Depends")});
    ASSERT_EQ(depends.exitCode, 0) << describe(depends);
    for (const char* package :
         {"libpcap0.8", "libqt6core6", "libqt6widgets6", "libqt6dbus6", "libcap2-bin"}) {
        // A substring match, so a package name with a suffix passes too: libqt6core6 is also found
        // in libqt6core6t64.
        EXPECT_TRUE(depends.output.contains(QString::fromLatin1(package)))
            << package << ": " << describe(depends);
    }
    // Given a control file's name, dpkg-deb -I prints that file. The script is read and not run,
    // so its path is the final one under /usr, not one in the temporary folder.
    const ToolResult postinst =
        runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-I"), deb, QStringLiteral("postinst")});
    EXPECT_TRUE(
        postinst.output.contains(QStringLiteral("setcap cap_net_raw,cap_net_admin=eip \"$capture\"")) &&
        postinst.output.contains(QStringLiteral("capture=/usr/libexec/pallex/pallex-capture")))
        << describe(postinst);

    const QString root = path(QStringLiteral("root"));
    // Unpacks the files without installing them: no maintainer script runs and dpkg's database is
    // not touched.
    const ToolResult extract = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, root});
    ASSERT_EQ(extract.exitCode, 0) << describe(extract);
    const QString usr = QDir(root).filePath(QStringLiteral("usr"));
    expectInstalledTree(usr);

    const ToolResult desktop =
        runTool(QStringLiteral("desktop-file-validate"),
                {usr + QStringLiteral("/share/applications/com.quorvane.pallex.desktop")});
    EXPECT_EQ(desktop.exitCode, 0) << describe(desktop);
    // The validator can exit with 0 and still print hints or warnings, so the exit code alone
    // would miss them.
    EXPECT_TRUE(desktop.output.isEmpty()) << "no hints either: " << describe(desktop);
    const ToolResult metainfo =
        runTool(QStringLiteral("appstreamcli"),
                {QStringLiteral("validate"), QStringLiteral("--no-net"), QStringLiteral("--pedantic"),
                 usr + QStringLiteral("/share/metainfo/com.quorvane.pallex.metainfo.xml")});
    EXPECT_EQ(metainfo.exitCode, 0) << describe(metainfo);

    QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
    // man wraps its text to this width. A fixed one keeps the phrases searched for below from
    // depending on the terminal's width, where a narrow one could break them across lines.
    plain.insert(QStringLiteral("MANWIDTH"), QStringLiteral("100"));
    const ToolResult man =
        runTool(QStringLiteral("man"),
                {QStringLiteral("-l"), usr + QStringLiteral("/share/man/man1/pallex-cli.1.gz")}, plain);
    EXPECT_EQ(man.exitCode, 0) << describe(man);
    for (const char* text :
         {"PALLEX-CLI(1)", "SYNOPSIS", "pallex-cli capture --read FILE|-", "--duration S"}) {
        EXPECT_TRUE(man.output.contains(QString::fromLatin1(text))) << text << ": " << describe(man);
    }

    // Completion as bash offers it: a subcommand, then that subcommand's options and values.
    const struct {
        const char* line;  // the words typed, the last one being completed
        const char* offered;
    } completions[] = {
        {"pallex-cli ca", "capture"},
        {"pallex-cli capture --wifi --si", "--simulate"},
        {"pallex-cli capture --wifi --hop p", "psc"},
        {"pallex-cli prefs s", "set"},
    };
    for (const auto& c : completions) {
        // Sets by hand what bash sets before it calls a completion function. "pallex-cli ca" gives
        // COMP_WORDS=(pallex-cli ca), COMP_CWORD=1 and COMP_POINT=13, the cursor at the end. The
        // shell splits the unquoted %2 into words, so the typed lines must hold no quotes or other
        // special characters.
        const QString script =
            QStringLiteral(
                "source /usr/share/bash-completion/bash_completion; source '%1'; "
                "COMP_LINE='%2'; COMP_WORDS=(%2); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                "COMP_POINT=${#COMP_LINE}; _pallex_cli; printf '%s\\n' \"${COMPREPLY[@]}\"")
                .arg(usr + QStringLiteral("/share/bash-completion/completions/pallex-cli"),
                     QString::fromLatin1(c.line));
        const ToolResult offered = runTool(QStringLiteral("bash"), {QStringLiteral("-c"), script});
        EXPECT_EQ(offered.exitCode, 0) << c.line << ": " << describe(offered);
        // Candidates are printed one per line, so a second one, or none, breaks the equality.
        EXPECT_EQ(offered.output.trimmed(), QString::fromLatin1(c.offered))
            << c.line << ": " << describe(offered);
    }

    // The unpacked program runs on the system's libraries alone, with preferences and cache of its own.
    QProcessEnvironment cliEnvironment = QProcessEnvironment::systemEnvironment();
    cliEnvironment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    cliEnvironment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    cliEnvironment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
    // Names a socket that this test does not create, so the program has to capture without a
    // session bus and cannot reach the one of the user running the test.
    cliEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                          QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")));
    const QString fixture = test::fixturePath(QStringLiteral("captures/ieee802.11_exthdr.pcap"));
    const QString captures = path(QStringLiteral("captures"));
    const ToolResult capture = runTool(usr + QStringLiteral("/bin/pallex-cli"),
                                       {QStringLiteral("capture"), QStringLiteral("--read"), fixture,
                                        QStringLiteral("--output"), captures, QStringLiteral("--quiet")},
                                       cliEnvironment);
    ASSERT_EQ(capture.exitCode, 0) << describe(capture);
    // The test does not know the name of the file written, so it lists the folder. A folder that
    // was not created lists as empty and fails the size check, which also guards files[0].
    const QStringList files = QDir(captures).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
    // With -T and -c capinfos prints a tab-separated table, a header and then the file's name and
    // packet count; -M keeps the count a plain number.
    const ToolResult written =
        runTool(QStringLiteral("capinfos"), {QStringLiteral("-M"), QStringLiteral("-c"), QStringLiteral("-T"),
                                             QDir(captures).filePath(files[0])});
    const ToolResult original =
        runTool(QStringLiteral("capinfos"),
                {QStringLiteral("-M"), QStringLiteral("-c"), QStringLiteral("-T"), fixture});
    ASSERT_EQ(written.exitCode, 0) << describe(written);
    // The text after the last tab is the packet count. Comparing just that leaves out the file
    // names, which differ.
    EXPECT_EQ(written.output.section(QLatin1Char('\t'), -1).trimmed(),
              original.output.section(QLatin1Char('\t'), -1).trimmed())
        << describe(written) << describe(original);
}

}  // namespace
}  // namespace pallex
