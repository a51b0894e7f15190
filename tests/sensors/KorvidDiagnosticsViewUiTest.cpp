// The Korvid widgets: the diagnosis dialog running the real rdiag script on a real sshd, the login dialog,
// and the prompter's host-key questions asked from a client's thread. Test main thread (offscreen).
#include "sensors/korvid/ui/KorvidDiagnosticsView.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#include "peers/SshServer.h"
#include "platform/ApplicationResources.h"
#include "sensors/KorvidTestDelegates.h"
#include "sensors/korvid/ui/KorvidCredentialsDialog.h"
#include "sensors/korvid/ui/KorvidWidgetPrompter.h"
#include "support/TestPresenters.h"

namespace pallex {
namespace {

using namespace std::chrono_literals;

// Four tests work the Korvid widgets from the main thread. The two diagnosis tests start a real
// SSH server, install a recording prompter as the shared one, and hand a client to the view, which
// runs a script on that server. The prompter is shared by the whole process, so each of them
// installs it before the view exists and clears it at the end. Waits on other threads go through
// Qt's test macros, which keep the event loop turning. The login dialog is tested through its
// fields alone, and the host-key questions through a scripted presenter.
TEST(KorvidDiagnosticsViewTest, ShowsTheDiagnosisAsItArrivesAndStopsWhenClosed) {
    ::unsetenv("SSH_AUTH_SOCK");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    test::SshServer server;
    const QString started = server.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    auto prompter = std::make_shared<test::RecordingPrompter>();
    prompter->credentials = KorvidCredentials{server.user(), server.password()};
    KorvidPrompter::setShared(prompter);
    Result<QString> script = applicationResourcePath(QStringLiteral("rdiag"), QStringLiteral("sh"));
    ASSERT_TRUE(script) << script.error().message;
    QTemporaryDir knownHosts;

    auto client = std::make_unique<KorvidClient>(QStringLiteral("uuid-diag"), QStringLiteral("Diag Pi"),
                                                 QStringLiteral("127.0.0.1"), server.port(), 10s);
    // A fresh known hosts file keeps the user's own one out of the test. The host is new in it,
    // and the recording prompter's default answer is to trust.
    client->setKnownHostsPath(knownHosts.filePath(QStringLiteral("known_hosts")));
    // The view takes over the client, so the local pointer is null from here on.
    KorvidDiagnosticsView view(std::move(client), *script);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.statusLabel()->text().contains(QStringLiteral("complete")), 20000);
    const QString output = view.outputView()->toPlainText();
    EXPECT_TRUE(view.outputView()->isReadOnly());
    EXPECT_TRUE(output.contains(QStringLiteral("== Tools ==")));
    EXPECT_TRUE(output.contains(QStringLiteral("User: ") + server.user()));
    // The account's stand-in sudo lets it in without a password.
    EXPECT_TRUE(output.contains(QStringLiteral("sudo without a password: allowed")));
    // One question covers the whole run: the script's sections share a single login.
    EXPECT_EQ(prompter->credentialQuestions, 1);
    view.closeButton()->click();
    EXPECT_FALSE(view.isVisible());
    KorvidPrompter::setShared(nullptr);
}

// A script that would run for a minute is cut short by the close button, and the server's process
// list then shows whether anything of it was left behind.
TEST(KorvidDiagnosticsViewTest, ClosingWhileTheScriptRunsEndsIt) {
    ::unsetenv("SSH_AUTH_SOCK");
    test::SshServer server;
    ASSERT_TRUE(server.start().isEmpty());
    auto prompter = std::make_shared<test::RecordingPrompter>();
    prompter->credentials = KorvidCredentials{server.user(), server.password()};
    KorvidPrompter::setShared(prompter);
    QTemporaryDir dir;
    // The first line proves that the script is running before the button is clicked. The sleep of
    // 60 s outlasts both waits below (20 s and 5 s together), so an empty process list cannot come
    // from the script ending by itself.
    const QString script = test::writeFile(dir.filePath(QStringLiteral("slow.sh")),
                                           "echo first line\nsleep 60 & wait\necho never\n");
    auto client = std::make_unique<KorvidClient>(QStringLiteral("uuid-slow"), QStringLiteral("Slow"),
                                                 QStringLiteral("127.0.0.1"), server.port(), 10s);
    client->setKnownHostsPath(dir.filePath(QStringLiteral("known_hosts")));
    {
        KorvidDiagnosticsView view(std::move(client), script);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(view.outputView()->toPlainText().contains(QStringLiteral("first line")), 20000);
        view.closeButton()->click();
    }
    // The remote processes may take a moment to go, so the list is read up to 51 times, 100 ms
    // apart, which gives them about 5 s.
    QStringList left = server.processesOfUser();
    for (int i = 0; i < 50 && !left.isEmpty(); ++i) {
        QTest::qWait(100);
        left = server.processesOfUser();
    }
    EXPECT_TRUE(left.isEmpty());
    KorvidPrompter::setShared(nullptr);
}

TEST(KorvidCredentialsDialogTest, NeedsAUserNameAndReturnsWhatWasEntered) {
    KorvidCredentialsDialog dialog(QStringLiteral("Lab Pi"), QStringLiteral("lab-pi.local"), QString());
    EXPECT_FALSE(dialog.connectButton()->isEnabled());
    QTest::keyClicks(dialog.userField(), QStringLiteral("pi"));
    EXPECT_TRUE(dialog.connectButton()->isEnabled());
    // The space and the quote must come back unchanged, neither trimmed nor escaped.
    QTest::keyClicks(dialog.passwordField(), QStringLiteral("sec ret'"));
    EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.rememberBox()->text(), QStringLiteral("Remember"));
    dialog.rememberBox()->setChecked(true);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(dialog.credentials(), (KorvidCredentials{QStringLiteral("pi"), QStringLiteral("sec ret'")}));
    EXPECT_TRUE(dialog.remember());
}

TEST(KorvidWidgetPrompterTest, HostKeyQuestionsFromAClientThreadAreAnsweredOnTheMainThread) {
    test::ScriptedPresenter presenter;
    KorvidWidgetPrompter prompter(presenter);
    // Button 0 is Trust and must give true, button 1 is Cancel and must give false.
    for (int button : {0, 1}) {
        presenter.clear();
        presenter.modalAnswer.button = button;
        // -1 stands for no answer yet. It is atomic because the client thread writes it while the
        // main thread polls.
        std::atomic<int> answer{-1};
        std::thread client([&] {
            answer = prompter.askToTrustHostKey(QStringLiteral("Lab Pi"), QStringLiteral("10.0.0.5"),
                                                QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:abc"))
                         ? 1
                         : 0;
        });
        // The event loop has to run until the answer is there. Joining first would block the main
        // thread, which the question needs, and neither thread would go on.
        QTRY_VERIFY(answer != -1);
        client.join();
        EXPECT_EQ(answer, button == 0 ? 1 : 0);
        ASSERT_EQ(presenter.alerts().size(), 1u);
        const Alert alert = presenter.alerts().front();
        EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("Trust"), QStringLiteral("Cancel")}));
        EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("ssh-ed25519 SHA256:abc")));
    }
    // A changed key is only reported: the alert has a single button, so there is no answer that
    // accepts the new key.
    presenter.clear();
    prompter.reportChangedHostKey(QStringLiteral("Lab Pi"), QStringLiteral("10.0.0.5"), QStringLiteral("SHA256:old"),
                                  QStringLiteral("SHA256:new"));
    ASSERT_EQ(presenter.alerts().size(), 1u);
    const Alert changed = presenter.alerts().front();
    EXPECT_EQ(changed.style, Alert::Style::Critical);
    EXPECT_TRUE(changed.informativeText.contains(QStringLiteral("10.0.0.5")));
    EXPECT_TRUE(changed.informativeText.contains(QStringLiteral("SHA256:old")));
    EXPECT_TRUE(changed.informativeText.contains(QStringLiteral("SHA256:new")));
    EXPECT_EQ(changed.buttons, QStringList{QStringLiteral("OK")});
}

}  // namespace
}  // namespace pallex
