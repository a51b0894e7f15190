// The login item as an XDG autostart entry: written and removed as "LaunchAtLogin" changes and reconciled
// with it at each start, its Exec line read back by GLib's own launcher (gio), and failures logged with the
// messages the user's log shows. Test main thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "app/BundleIdentifiers.h"
#include "app/LoginItems.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "support/TestSupport.h"

namespace pallex {
namespace {

const QString kHelperIdentifier = QString::fromLatin1(kPallexHelperBundleIdentifier);

// Each test works in a temporary directory of its own that holds the bundle, the autostart folder
// and the preferences file, so the tester's real login items stay out of reach. Log lines are
// collected in log_, which lets a test demand silence after success as well as a given message
// after a failure.
class LoginItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The sink gets a string_view, so the line is copied into a std::string that can be kept
        // after the call. The lambda holds `this`, which ties it to the fixture's lifetime.
        setLogSinkForTesting([this](std::string_view line) { log_.emplace_back(line); });
    }
    // An empty sink replaces the lambda from SetUp before log_ is destroyed; a line logged later
    // would otherwise be appended to a dead vector.
    void TearDown() override { setLogSinkForTesting({}); }

    // A Pallex bundle at `bundle` whose helper, when started, writes its own path to `marker`.
    QString installBundle(const QString& bundle) {
        const QString helperDir = QDir(bundle).filePath(QString::fromLatin1(kPallexHelperBundlePath));
        EXPECT_TRUE(QDir().mkpath(helperDir));
        const QString helper = QDir(helperDir).filePath(QString::fromLatin1(kPallexHelperExecutableName));
        QFile file(helper);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // arg() fills in %1 alone and leaves %s for the shell's printf. $0 is the path the script
        // was started by, printed without a newline so that the marker can be compared whole. The
        // marker's path stands in single quotes and therefore must not contain one itself.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$0\" > '%1'\n").arg(marker()).toUtf8());
        file.close();
        // A file created through QFile has no execute permission, and without it no launcher could
        // start the script.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return helper;
    }
    QString marker() const { return dir_.filePath(QStringLiteral("helper-ran")); }
    QString autostart() const { return dir_.filePath(QStringLiteral("config/autostart")); }

    QTemporaryDir dir_;
    std::vector<std::string> log_;
};

TEST_F(LoginItemsTest, TheEntryStartsTheHelperEvenFromAPathThatNeedsQuoting) {
    // Blanks, quotes, a dollar sign and a backquote: each would change the command if left unquoted.
    const QString bundle = dir_.filePath(QStringLiteral("Apps/My \"Tools\" $HOME `id` 'x'/Pallex.app"));
    const QString helper = installBundle(bundle);
    LoginItems items(autostart(), bundle);
    // The helper has to be in place by now: registering one that the bundle lacks is an error, as
    // FailuresAreLoggedAndThePreferenceKeepsTheUsersChoice shows.
    ASSERT_TRUE(items.registerLoginItem(kHelperIdentifier).ok());
    ASSERT_TRUE(QFile::exists(autostart() + QStringLiteral("/com.quorvane.Pallex-Helper.desktop")));

    // GLib's launcher, as a desktop session's autostart would read the entry.
    QProcess gio;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a display and a session bus in its environment, the launch depends on what the entry
    // says and not on the desktop the tests happen to run under.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    gio.setProcessEnvironment(environment);
    gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), items.entryPath(kHelperIdentifier)});
    ASSERT_TRUE(gio.waitForFinished(10000));
    EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
    // gio exits once it has started the program and does not wait for it, so its exit code says
    // nothing yet about the helper having run. The marker is polled for instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker()); }, 5000));
    QFile ran(marker());
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(ran.readAll()), helper);
}

TEST_F(LoginItemsTest, ExecValuesFollowTheDesktopEntryQuotingRules) {
    // Two layers of escaping meet here. Inside double quotes a backslash, dollar sign or quote
    // gets a backslash before it, and then every backslash is doubled again because the value is a
    // desktop entry string. So the one backslash in /opt/a\b becomes two and then four, which the
    // C++ literal spells as eight, while $x becomes \$x and then \\$x. A percent sign is doubled
    // because it starts a field code, and that alone calls for no quotes.
    const struct {
        QString program;
        QString exec;
    } cases[] = {
        {QStringLiteral("/opt/pallex/pallex-helper"), QStringLiteral("/opt/pallex/pallex-helper")},
        {QStringLiteral("/opt/my apps/helper"), QStringLiteral("\"/opt/my apps/helper\"")},
        {QStringLiteral("/opt/100%/helper"), QStringLiteral("/opt/100%%/helper")},
        {QStringLiteral("/opt/a\\b/helper"), QStringLiteral("\"/opt/a\\\\\\\\b/helper\"")},
        {QStringLiteral("/opt/$x/\"q\"/h"), QStringLiteral("\"/opt/\\\\$x/\\\\\"q\\\\\"/h\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginItems::execValueForProgram(c.program), c.exec) << c.program.toStdString();
    }
}

TEST_F(LoginItemsTest, LaunchAtLoginRegistersAndUnregistersEachTime) {
    const QString bundle = dir_.filePath(QStringLiteral("Pallex.app"));
    installBundle(bundle);
    LoginItems items(autostart(), bundle);
    Preferences preferences(dir_.filePath(QStringLiteral("pallex.conf")));
    QObject context;
    // Locals are destroyed in reverse order, so context goes first, while items and preferences
    // still exist.
    observeLaunchAtLogin(preferences, items, &context);
    // The second round shows that the observer keeps working after its first change, and that an
    // entry can be written again where one was removed.
    for (int round = 0; round < 2; ++round) {
        preferences.setBool(PreferenceKey::LaunchAtLogin, true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return items.isRegistered(kHelperIdentifier); }, 2000)) << round;
        preferences.setBool(PreferenceKey::LaunchAtLogin, false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !items.isRegistered(kHelperIdentifier); }, 2000)) << round;
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(LoginItemsTest, FailuresAreLoggedAndThePreferenceKeepsTheUsersChoice) {
    // No helper in the bundle: enabling fails.
    LoginItems missing(autostart(), dir_.filePath(QStringLiteral("Empty.app")));
    Preferences preferences(dir_.filePath(QStringLiteral("pallex.conf")));
    QObject context;
    observeLaunchAtLogin(preferences, missing, &context);
    preferences.setBool(PreferenceKey::LaunchAtLogin, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.empty(); }, 2000));
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for
    // the prefix.
    EXPECT_EQ(log_[0].rfind("Failed to enable launch at login: ", 0), 0u) << log_[0];
    EXPECT_NE(log_[0].find("com.quorvane.Pallex-Helper"), std::string::npos) << log_[0];
    // The failure does not switch the preference back: it stays on although no entry was written.
    EXPECT_TRUE(preferences.boolForKey(PreferenceKey::LaunchAtLogin));
    EXPECT_FALSE(missing.isRegistered(kHelperIdentifier));

    // An entry that cannot be removed: disabling fails (a directory in place of the entry file).
    const QString bundle = dir_.filePath(QStringLiteral("Pallex.app"));
    installBundle(bundle);
    // This object has a folder of its own and is called directly. Changing the preference would
    // also wake `missing`, which still observes it, and could add lines to the log that is counted
    // below.
    LoginItems stuck(dir_.filePath(QStringLiteral("stuck")), bundle);
    // With a child inside, the path can be removed neither as a file nor as an empty directory.
    ASSERT_TRUE(QDir().mkpath(stuck.entryPath(kHelperIdentifier) + QStringLiteral("/inside")));
    log_.clear();
    stuck.setLaunchAtLogin(false);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("Failed to disable launch at login: ", 0), 0u) << log_[0];
}

// An installed Pallex under a prefix: bin/ holds Pallex (the directory LoginItems is given), libexec/pallex/
// the helper.
class InstalledLoginItemsTest : public LoginItemsTest {
protected:
    void SetUp() override {
        LoginItemsTest::SetUp();
        savedConfigHome_ = qgetenv("XDG_CONFIG_HOME");
        // LoginItems built with an empty folder falls back to $XDG_CONFIG_HOME/autostart, which is
        // now the same place as autostart().
        qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
        ASSERT_TRUE(QDir().mkpath(bin()));
        ASSERT_TRUE(QDir().mkpath(autostart()));
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("usr/libexec/pallex"))));
        test::writeFile(helper(), "#!/bin/sh\n");
        QFile(helper()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void TearDown() override {
        // If the variable was unset before, it comes back set but empty, which the XDG base
        // directory rules treat alike.
        qputenv("XDG_CONFIG_HOME", savedConfigHome_);
        LoginItemsTest::TearDown();
    }
    QString bin() const { return dir_.filePath(QStringLiteral("usr/bin")); }
    QString helper() const { return dir_.filePath(QStringLiteral("usr/libexec/pallex/pallex-helper")); }
    QString entry() const { return autostart() + QStringLiteral("/com.quorvane.Pallex-Helper.desktop"); }
    // A missing or unreadable file gives an empty string, so a check for its contents fails with a
    // message instead of stopping the test here.
    static QString read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QByteArray savedConfigHome_;
};

TEST_F(InstalledLoginItemsTest, EachStartReconcilesTheEntryWithThePreference) {
    // The line end belongs to the expected text, so a longer path that merely begins with the
    // helper's does not match. The edited entry below writes "Exec = " with blanks, and this must
    // still count as current.
    const QString current = QStringLiteral("Exec=") + helper() + QLatin1Char('\n');
    // An entry the user's desktop has added to (kept when nothing else changes) and one whose Exec starts a
    // Pallex that was installed somewhere else before.
    const QByteArray edited = ("[Desktop Entry]\nType=Application\nName=Pallex-Helper\nExec = " + helper() +
                               "\nX-GNOME-Autostart-Delay=5\n")
                                  .toUtf8();
    const QByteArray moved =
        "[Desktop Entry]\nType=Application\nExec=/opt/old/libexec/pallex/pallex-helper\n";
    // The path is right but stands outside [Desktop Entry], so it must not be taken for the
    // entry's command.
    const QByteArray withoutExec =
        "[Desktop Entry]\nType=Application\n[Other]\nExec=" + helper().toUtf8() + "\n";
    using R = LoginItems::Reconciled;
    const struct {
        const char* name;
        bool enabled;
        std::optional<QByteArray> before;
        R outcome;
        bool present;
    } cases[] = {
        {"off, none", false, std::nullopt, R::Unchanged, false},
        {"off, current", false, edited, R::Removed, false},
        {"off, moved", false, moved, R::Removed, false},
        {"on, none", true, std::nullopt, R::Written, true},
        {"on, current", true, edited, R::Unchanged, true},
        {"on, moved", true, moved, R::Rewritten, true},
        {"on, Exec only in another group", true, withoutExec, R::Rewritten, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, so that a case without `before` really starts with
        // no file. The result is ignored because there may be nothing to remove.
        QFile::remove(entry());
        if (c.before) test::writeFile(entry(), *c.before);
        LoginItems items({}, bin());  // the default folder: $XDG_CONFIG_HOME/autostart
        ASSERT_EQ(items.entryPath(kHelperIdentifier), entry()) << c.name;
        const Result<LoginItems::Reconciled> result = items.reconcileLoginItem(kHelperIdentifier, c.enabled);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
        EXPECT_EQ(*result, c.outcome) << c.name;
        EXPECT_EQ(QFile::exists(entry()), c.present) << c.name;
        if (!c.present) continue;
        if (c.outcome == R::Unchanged) {
            // The whole file is compared, so an added key such as the autostart delay has to
            // survive. `before` has a value here, since the one unchanged case without it expects
            // no file and was skipped above.
            EXPECT_EQ(read(entry()).toUtf8(), *c.before) << c.name;
        } else {
            EXPECT_TRUE(read(entry()).contains(current)) << c.name << ": " << read(entry()).toStdString();
        }
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(InstalledLoginItemsTest, APreferenceSetWhilePallexWasNotRunningTakesEffectAtItsNextStart) {
    const QString file = dir_.filePath(QStringLiteral("config/quorvane/pallex.conf"));
    {
        // As `pallex-cli prefs set LaunchAtLogin YES` leaves it.
        Preferences elsewhere(file);
        // The block destroys this object before the file is opened again, so the setting has to
        // reach the next Preferences through the disk.
        elsewhere.setBool(PreferenceKey::LaunchAtLogin, true);
    }
    LoginItems items({}, bin());
    {
        Preferences preferences(file);
        QObject start;
        observeLaunchAtLogin(preferences, items, &start);
        // Checked without running the event loop: the entry must already be reconciled when
        // observeLaunchAtLogin returns.
        ASSERT_TRUE(items.isRegistered(kHelperIdentifier));
        EXPECT_TRUE(read(entry()).contains(QStringLiteral("Exec=") + helper() + QLatin1Char('\n')));
    }
    {
        Preferences elsewhere(file);
        // No observer is alive at this point, so the entry outlasts the change until
        // observeLaunchAtLogin is called again below.
        elsewhere.setBool(PreferenceKey::LaunchAtLogin, false);
    }
    Preferences preferences(file);
    QObject start;
    observeLaunchAtLogin(preferences, items, &start);
    EXPECT_FALSE(items.isRegistered(kHelperIdentifier));
    EXPECT_TRUE(log_.empty());
}

TEST_F(LoginItemsTest, UnregisteringWhatIsNotRegisteredSucceeds) {
    // Neither the autostart folder nor the bundle exists in this test, and unregistering still has
    // to succeed.
    LoginItems items(autostart(), dir_.filePath(QStringLiteral("Pallex.app")));
    EXPECT_TRUE(items.unregisterLoginItem(kHelperIdentifier).ok());
}

}  // namespace
}  // namespace pallex
