// WorkspaceLinux without D-Bus: applications for MIME types from the fixture XDG directories
// (tests/fixtures/xdg), Exec lines, and starting a stand-in program the way an application would be started.
// Test main thread.
#include "platform/linux/WorkspaceLinux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "platform/WorkspaceTestSupport.h"
#include "platform/linux/DesktopApplications.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

QString xdgFixture(const QString& relative) {
    return test::fixturePath(QStringLiteral("xdg/") + relative);
}

// Keeps the order and any repeats of the input, so comparing the result with an expected list also
// checks ranking and that no application appears twice.
QStringList identifiers(const std::vector<DesktopApplication>& applications) {
    QStringList ids;
    for (const DesktopApplication& application : applications) ids << application.identifier;
    return ids;
}

// Creates the file or truncates an existing one. The contents are on disk when this returns,
// because the QFile destructor flushes and closes. A failed ASSERT leaves only this helper, not
// the calling test, and ASSERT needs a function returning void, so the helper can't hand back a
// result.
void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(contents);
}

class WorkspaceApplications : public ::testing::Test {
protected:
    // GoogleTest builds the fixture, workspace_ included, before it calls SetUp. The tests
    // therefore rely on WorkspaceLinux reading these variables when it is queried; reading them
    // once in its constructor would miss the fixture directories.
    void SetUp() override {
        environment_.set("XDG_DATA_HOME", xdgFixture(QStringLiteral("home/data")));
        // XDG_DATA_DIRS is a colon-separated list in order of preference. The first entry names a
        // folder that isn't there, so the lookups must pass over it and still search the next one.
        environment_.set("XDG_DATA_DIRS", xdgFixture(QStringLiteral("missing")) + QLatin1Char(':') +
                                              xdgFixture(QStringLiteral("system")));
        environment_.set("XDG_CONFIG_HOME", xdgFixture(QStringLiteral("home/config")));
        environment_.set("XDG_CONFIG_DIRS", xdgFixture(QStringLiteral("etc")));
        // The desktop name can select desktop-specific association files, so the value of the
        // session running the tests must not reach the results.
        environment_.set("XDG_CURRENT_DESKTOP", QString());
    }

    test::ScopedEnvironment environment_;
    WorkspaceLinux workspace_{WorkspaceLinux::Options{}};
};

// Both queries run on the same MIME types: the full list, where order counts, and the single
// default. A default need not be first in the list: for pcap the list starts with texteditor while
// the default is org.wireshark.Wireshark.
TEST_F(WorkspaceApplications, ListsAndChoosesApplicationsForMimeTypesAsTheAssociationsSay) {
    struct Case {
        QStringList mimeTypes;
        QStringList expected;
        // Holds nullopt when no application handles the types, which is different from an
        // application with an empty identifier.
        std::optional<QString> expectedDefault;
    };
    const Case cases[] = {
        // Added association first; shadowed, hidden, not installed and Link entries left out; the user's
        // default
        // skips the application that is not installed and outranks the system-wide default.
        {{QStringLiteral("application/vnd.tcpdump.pcap")},
         {QStringLiteral("texteditor"), QStringLiteral("kde-packetview"),
          QStringLiteral("org.wireshark.Wireshark")},
         QStringLiteral("org.wireshark.Wireshark")},
        // The user's copy of capview (home before system), Wireshark removed; the default of XDG_CONFIG_DIRS.
        {{QStringLiteral("application/x-pcapng")},
         {QStringLiteral("capview"), QStringLiteral("kde-packetview")},
         QStringLiteral("kde-packetview")},
        // Both capture types: each application once; the first type with a default decides.
        {pcapMimeTypes(),
         {QStringLiteral("texteditor"), QStringLiteral("kde-packetview"),
          QStringLiteral("org.wireshark.Wireshark"), QStringLiteral("capview")},
         QStringLiteral("org.wireshark.Wireshark")},
        // No default anywhere: the most preferred application.
        {{QStringLiteral("application/x-snoop")},
         {QStringLiteral("org.wireshark.Wireshark")},
         QStringLiteral("org.wireshark.Wireshark")},
        {{QStringLiteral("application/x-nothing-opens-this")}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mimeTypes.join(QLatin1Char(',')).toStdString());
        EXPECT_EQ(identifiers(workspace_.applicationsForMimeTypes(c.mimeTypes)), c.expected);
        const auto chosen = workspace_.defaultApplicationForMimeTypes(c.mimeTypes);
        // Reduces the chosen application to its identifier while keeping "none" as nullopt, so a
        // missing default is compared instead of dereferenced.
        EXPECT_EQ(chosen ? std::optional(chosen->identifier) : std::nullopt, c.expectedDefault);
    }
}

TEST_F(WorkspaceApplications, FindsAnInstalledApplicationByIdentifierWithItsCommand) {
    const auto wireshark = workspace_.applicationWithIdentifier(QStringLiteral("org.wireshark.Wireshark"));
    ASSERT_TRUE(wireshark.has_value());
    EXPECT_EQ(wireshark->desktopFilePath,
              xdgFixture(QStringLiteral("system/applications/org.wireshark.Wireshark.desktop")));
    EXPECT_EQ(wireshark->name, QStringLiteral("Wireshark"));
    EXPECT_EQ(wireshark->iconName, QStringLiteral("org.wireshark.Wireshark"));
    EXPECT_EQ(wireshark->program, QStringLiteral("wireshark"));
    EXPECT_TRUE(wireshark->arguments.isEmpty()) << "%f without a file is no argument";

    // In a sub-folder, with a quoted program path and the %c %i %k codes.
    const auto packetView = workspace_.applicationWithIdentifier(QStringLiteral("kde-packetview.desktop"));
    // The lookup accepted the identifier with its ".desktop" suffix; the checks below expect the
    // result without it. The identifier also reflects the sub-folder:
    // applications/kde/packetview.desktop becomes "kde-packetview".
    ASSERT_TRUE(packetView.has_value());
    const QString path = xdgFixture(QStringLiteral("system/applications/kde/packetview.desktop"));
    EXPECT_EQ(packetView->identifier, QStringLiteral("kde-packetview"));
    EXPECT_EQ(packetView->desktopFilePath, path);
    EXPECT_EQ(packetView->program, QStringLiteral("/opt/packet view/bin/packetview"));
    // The codes are already expanded although no file was given. The name "Packet View" stays
    // inside one argument despite its space, the icon code gives two arguments, "--icon" and the
    // icon name, and the last argument is the path of the desktop file itself.
    EXPECT_THAT(packetView->arguments,
                ElementsAre(QStringLiteral("--title=Packet View"), QStringLiteral("--icon"),
                            QStringLiteral("packetview"), QStringLiteral("--from"), path));

    // The name tells which of the files sharing this identifier was read: the one under
    // XDG_DATA_HOME has to win.
    EXPECT_EQ(workspace_.applicationWithIdentifier(QStringLiteral("capview"))->name,
              QStringLiteral("CapView (user copy)"));
    // Lookup by identifier has to apply the same exclusions as the MIME type lists, so that an
    // entry left out there can't be reached by asking for it directly.
    for (const char* absent : {"hiddenviewer", "notinstalled", "link", "org.example.Nothing"}) {
        EXPECT_FALSE(workspace_.applicationWithIdentifier(QLatin1String(absent)).has_value()) << absent;
    }
}

// Calls commandLine directly on entries built in memory, so only the Exec rules are at work here:
// no desktop file is read and nothing is started.
TEST(DesktopExec, ExpandsFieldCodesAndQuotingIntoACommandLine) {
    const QString file = QStringLiteral("/captures/a b.pcapng");
    struct Case {
        QString exec;
        // Empty means no file: file codes then vanish without leaving an empty argument. With a
        // file but no file code in the line, the file is appended, so "viewer --new" becomes
        // viewer, --new, file.
        QString filePath;
        // When empty, %i yields nothing at all, not a lone "--icon".
        QString icon;
        std::optional<QStringList> expected;  // nullopt: refused
    };
    const Case cases[] = {
        {QStringLiteral("wireshark %f"), file, {}, QStringList{QStringLiteral("wireshark"), file}},
        {QStringLiteral("wireshark %f"), {}, {}, QStringList{QStringLiteral("wireshark")}},
        {QStringLiteral("viewer %U"),
         file,
         {},
         QStringList{QStringLiteral("viewer"), QStringLiteral("file:///captures/a%20b.pcapng")}},
        {QStringLiteral("viewer --open=%u"),
         file,
         {},
         QStringList{QStringLiteral("viewer"), QStringLiteral("--open=file:///captures/a%20b.pcapng")}},
        {QStringLiteral("viewer %F --new"),
         file,
         {},
         QStringList{QStringLiteral("viewer"), file, QStringLiteral("--new")}},
        {QStringLiteral("\"/opt/my app/viewer\" %i %c %k"),
         {},
         QStringLiteral("viewer-icon"),
         QStringList{QStringLiteral("/opt/my app/viewer"), QStringLiteral("--icon"),
                     QStringLiteral("viewer-icon"), QStringLiteral("Viewer"),
                     QStringLiteral("/apps/viewer.desktop")}},
        {QStringLiteral("viewer %i"), {}, {}, QStringList{QStringLiteral("viewer")}},
        {QStringLiteral("sh -c \"echo \\\"100%%\\\" \\$HOME \\`x\\` \\\\\""),
         {},
         {},
         QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("echo \"100%\" $HOME `x` \\")}},
        {QStringLiteral("viewer %d %D %n %N %v %m \t --x"),
         {},
         {},
         QStringList{QStringLiteral("viewer"), QStringLiteral("--x")}},
        {QStringLiteral("viewer \"\""), {}, {}, QStringList{QStringLiteral("viewer"), QString()}},
        {QStringLiteral("viewer --new"),
         file,
         {},
         QStringList{QStringLiteral("viewer"), QStringLiteral("--new"), file}},
        {QStringLiteral("viewer \"unterminated %f"), file, {}, std::nullopt},
        {QStringLiteral("   "), file, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec.toStdString());
        // The path and name are the same for all cases and supply %k and %c. Exec is assigned as
        // it would be after a desktop file's own string escapes were removed, so just the Exec
        // quoting layer is left to undo.
        DesktopEntry entry;
        entry.path = QStringLiteral("/apps/viewer.desktop");
        entry.name = QStringLiteral("Viewer");
        entry.icon = c.icon;
        entry.exec = c.exec;
        const auto command = commandLine(entry, c.filePath);
        if (c.expected) {
            ASSERT_TRUE(command.ok()) << command.error().message;
            EXPECT_THAT(*command, ElementsAreArray(*c.expected));
        } else {
            EXPECT_FALSE(command.ok());
        }
    }
}

class WorkspaceLaunching : public ::testing::Test {
protected:
    // The body lands inside the [Desktop Entry] group, so a case can add further keys such as Path
    // or Hidden beside Exec, separated by newlines. Returns the path of the new file, which the
    // tests pass as the application.
    QString desktopEntry(const QString& name, const QString& body) {
        const QString path = standIn_.scratch(name);
        writeFile(path, ("[Desktop Entry]\nType=Application\nName=Stand-in\n" + body + "\n").toUtf8());
        return path;
    }

    // Must stay declared before workspace_, whose initializer calls standIn_.program(); members
    // are initialized in declaration order.
    test::StandIn standIn_;
    WorkspaceLinux workspace_{WorkspaceLinux::Options{standIn_.program()}};
};

TEST_F(WorkspaceLaunching, OpensAFileWithTheApplicationOfADesktopEntryOrAProgram) {
    const QString capture = standIn_.scratch(QStringLiteral("cap ture.pcapng"));
    writeFile(capture, "pcap");
    // The first case names this folder in its Path key and expects the program to start in it, so
    // it has to exist beforehand.
    QDir().mkpath(standIn_.scratch(QStringLiteral("work dir")));
    // Exec splits at unquoted spaces, so the quotes keep the program path whole wherever the
    // scratch folder lies.
    const QString quotedProgram = QLatin1Char('"') + standIn_.program() + QLatin1Char('"');
    struct Case {
        const char* name;
        QString applicationPath;
        QStringList expected;  // working directory, then the arguments
    };
    // For the first case the file holds "\\"hi\\" \\$HOME" after --say, the file's escapes reduce
    // it to "\"hi\" \$HOME", and the Exec quoting leaves the single argument "hi" $HOME. Entries
    // without a Path key start in this test's own current directory.
    const Case cases[] = {
        // The file's escapes come off first (\\ → \), then the Exec quoting (\" → ", \$ → $).
        {"desktop entry with %f and quoted arguments",
         desktopEntry(QStringLiteral("quoted.desktop"),
                      QStringLiteral("Exec=") + quotedProgram +
                          QStringLiteral(" --say \"\\\\\"hi\\\\\" \\\\$HOME\" --open %f\n") +
                          QStringLiteral("Path=") + standIn_.scratch(QStringLiteral("work dir"))),
         {standIn_.scratch(QStringLiteral("work dir")), QStringLiteral("--say"),
          QStringLiteral("\"hi\" $HOME"), QStringLiteral("--open"), capture}},
        {"desktop entry with %U",
         desktopEntry(QStringLiteral("url.desktop"),
                      QStringLiteral("Exec=") + quotedProgram + QStringLiteral(" %U")),
         {QDir::currentPath(), QUrl::fromLocalFile(capture).toString(QUrl::FullyEncoded)}},
        {"desktop entry without a file code",
         desktopEntry(QStringLiteral("nocode.desktop"), QStringLiteral("Exec=") + quotedProgram),
         {QDir::currentPath(), capture}},
        {"a program chosen by hand", standIn_.program(), {QDir::currentPath(), capture}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = workspace_.openFileWithApplication(capture, c.applicationPath);
        ASSERT_TRUE(started.ok()) << started.error().message;
        EXPECT_GT(*started, 0);
        // Waiting inside the loop ties each recorded start to its own case before the next program
        // is launched.
        const auto recorded = standIn_.waitForStart();
        ASSERT_TRUE(recorded.has_value()) << "the stand-in did not run";
        EXPECT_EQ(*recorded, c.expected);
    }
}

TEST_F(WorkspaceLaunching, RefusesWhatCannotBeOpenedWithAnError) {
    const QString capture = standIn_.scratch(QStringLiteral("capture.pcapng"));
    writeFile(capture, "pcap");
    const QString quotedProgram = QLatin1Char('"') + standIn_.program() + QLatin1Char('"');
    struct Case {
        const char* name;
        QString filePath;
        QString applicationPath;
    };
    // Each case has one defect and is otherwise usable: the missing capture is paired with a
    // working entry, and the faulty applications with a capture that exists. In the last case the
    // capture itself is passed as the application; it exists but was written without execute
    // permission.
    const Case cases[] = {
        {"missing capture file", standIn_.scratch(QStringLiteral("missing.pcapng")),
         desktopEntry(QStringLiteral("ok.desktop"),
                      QStringLiteral("Exec=") + quotedProgram + QStringLiteral(" %f"))},
        {"missing desktop entry", capture, standIn_.scratch(QStringLiteral("missing.desktop"))},
        {"hidden desktop entry", capture,
         desktopEntry(QStringLiteral("hidden.desktop"),
                      QStringLiteral("Hidden=true\nExec=") + quotedProgram)},
        {"program that does not exist", capture,
         desktopEntry(QStringLiteral("gone.desktop"), QStringLiteral("Exec=/nonexistent/viewer %f"))},
        {"unterminated quote", capture,
         desktopEntry(QStringLiteral("broken.desktop"),
                      QStringLiteral("Exec=\"") + standIn_.program() + QStringLiteral(" %f"))},
        {"file that is not a program", capture, capture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = workspace_.openFileWithApplication(c.filePath, c.applicationPath);
        ASSERT_FALSE(started.ok());
        // Callers can count on a refusal carrying both a non-zero code and a text to show.
        EXPECT_NE(started.error().code, 0);
        EXPECT_FALSE(started.error().message.empty());
    }
    // One wait after the loop covers all the cases, since a start caused by any of them would be
    // reported here.
    EXPECT_FALSE(standIn_.waitForStart(300).has_value()) << "something was started";
}

// No application is looked up here: the program given in Options is run with the URL or folder as
// its only argument.
TEST_F(WorkspaceLaunching, OpensUrlsAndFoldersThroughTheOpenProgram) {
    const QString folder = standIn_.scratch(QStringLiteral("my captures"));
    QDir().mkpath(folder);
    struct Case {
        const char* name;
        // Stored as a callable so that the launch happens in the loop, under its own trace, and
        // not while the table is being built.
        std::function<Result<qint64>()> open;
        std::optional<QStringList> expectedArguments;  // nullopt: refused, nothing started
    };
    // The space in the query has to arrive encoded, "a b" as "a%20b". The text "-x" parses as a
    // relative URL without a scheme; handed on, it would look like an option to the program being
    // run.
    const Case cases[] = {
        {"web page",
         [&] {
             return workspace_.openUrl(
                 QUrl(QStringLiteral("https://packets.example/dashboard/dashboard?trace_id=a b")));
         },
         QStringList{QStringLiteral("https://packets.example/dashboard/dashboard?trace_id=a%20b")}},
        {"folder", [&] { return workspace_.openFolder(folder); }, QStringList{folder}},
        {"missing folder", [&] { return workspace_.openFolder(folder + QStringLiteral("/missing")); },
         std::nullopt},
        {"URL without a scheme", [&] { return workspace_.openUrl(QUrl(QStringLiteral("-x"))); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = c.open();
        ASSERT_EQ(started.ok(), c.expectedArguments.has_value());
        if (!c.expectedArguments) continue;
        const auto recorded = standIn_.waitForStart();
        ASSERT_TRUE(recorded.has_value());
        // The first recorded element is the working directory, which doesn't matter here, so just
        // the arguments after it are compared.
        EXPECT_EQ(recorded->mid(1), *c.expectedArguments);
    }
    // The successful starts were each taken in the loop, so anything still arriving would come
    // from a refused case or a second launch.
    EXPECT_FALSE(standIn_.waitForStart(300).has_value());
}

// One workspace serves all the cases while the file changes beneath it, so desktopFolder must read
// user-dirs.dirs again on each call; a cached answer would fail from the second case on.
TEST(WorkspaceDesktopFolder, FollowsTheUsersDirectoriesFileElseHomeDesktop) {
    QTemporaryDir config;
    test::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", config.path());
    struct Case {
        const char* userDirs;  // nullptr: no user-dirs.dirs
        QString expected;
    };
    // The first case needs the comment line and the download entry skipped and $HOME replaced by
    // the home folder. The second is an absolute path with a space, taken as it stands once the
    // quotes are off.
    const Case cases[] = {
        {"# written by "
         "xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/"
         "Schreibtisch\"\n",
         QDir::homePath() + QStringLiteral("/Schreibtisch")},
        {"XDG_DESKTOP_DIR=\"/srv/desk top\"\n", QStringLiteral("/srv/desk top")},
        {nullptr, QDir::homePath() + QStringLiteral("/Desktop")},
    };
    WorkspaceLinux workspace{WorkspaceLinux::Options{}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userDirs ? c.userDirs : "none");
        const QString file = config.filePath(QStringLiteral("user-dirs.dirs"));
        // Clears the previous case's file, without which the last case would still find "/srv/desk
        // top" and not fall back to Desktop in the home folder. On the first pass there is nothing
        // to remove and the false result is harmless.
        QFile::remove(file);
        if (c.userDirs) writeFile(file, c.userDirs);
        EXPECT_EQ(workspace.desktopFolder(), c.expected);
    }
}

}  // namespace
}  // namespace pallex
