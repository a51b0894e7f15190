// Kept sensor logins against a real keyring (gnome-keyring on this test's own session bus) and a real sshd:
// a login the user asked to remember is used without asking, and forgetting it makes the next connection ask.
// Test main thread; the clients' threads call the recording delegate and prompter.
#include "sensors/korvid/KorvidCredentials.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "peers/SshServer.h"
#include "peers/UnlockedKeyring.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidError.h"
#include "sensors/KorvidTestDelegates.h"
#include "settings/SecretStore.h"

namespace pallex {
namespace {

using namespace std::chrono_literals;
using test::RecordingDelegate;
using test::RecordingPrompter;

// One keyring for the whole test: the keyring library keeps its connection to the first one it met.
class KorvidCredentialsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("SSH_AUTH_SOCK");
        keyring_ = std::make_unique<UnlockedKeyring>();
    }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override { ASSERT_TRUE(keyring_->running()) << "gnome-keyring did not appear on the bus"; }
    static inline std::unique_ptr<UnlockedKeyring> keyring_;
};

TEST_F(KorvidCredentialsTest, ARememberedLoginIsKeptInTheKeyringUntilForgotten) {
    test::SshServer server;
    const QString started = server.start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    QTemporaryDir knownHosts;

    auto prompter = std::make_shared<RecordingPrompter>();
    prompter->credentials = KorvidCredentials{server.user(), server.password()};
    prompter->remember = true;
    KorvidPrompter::setShared(prompter);

    auto connect = [&] {
        auto delegate = std::make_shared<RecordingDelegate>();
        KorvidClient client(QStringLiteral("uuid-kept"), QStringLiteral("Kept Pi"), QStringLiteral("127.0.0.1"),
                            server.port(), 10s);
        client.setKnownHostsPath(knownHosts.filePath(QStringLiteral("known_hosts")));
        client.setDelegate(delegate);
        client.run(QStringLiteral("id -un"), {});
        EXPECT_TRUE(delegate->waitForEnd());
        auto lock = delegate->lock();
        EXPECT_EQ(delegate->failures, 0) << delegate->message.toStdString();
        EXPECT_EQ(delegate->output, server.user().toUtf8() + "\n");
        return delegate->credentialRequests;
    };

    EXPECT_EQ(connect(), 1);
    const KorvidClient sensor(QStringLiteral("uuid-kept"), QStringLiteral("Kept Pi"), QStringLiteral("127.0.0.1"),
                              server.port(), 10s);
    EXPECT_EQ(KorvidCredentials::keptCredentials(sensor), prompter->credentials);
    Result<std::optional<QString>> stored =
        SecretStore::shared().read(KorvidCredentials::keyringKey(QStringLiteral("uuid-kept")));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->value_or(QString()).contains(server.password()));

    // Kept: the next connection does not ask.
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(prompter->credentialQuestions, 1);

    KorvidCredentials::forgetCredentials(sensor);
    EXPECT_EQ(KorvidCredentials::keptCredentials(sensor), std::nullopt);
    stored = SecretStore::shared().read(KorvidCredentials::keyringKey(QStringLiteral("uuid-kept")));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_FALSE(stored->has_value());
    KorvidCredentials::forgetCredentials(sensor);  // nothing kept: no error

    // Forgotten: asked again; a login not to be remembered is not kept.
    prompter->remember = false;
    EXPECT_EQ(connect(), 1);
    EXPECT_EQ(KorvidCredentials::keptCredentials(sensor), std::nullopt);
    KorvidPrompter::setShared(nullptr);
}

TEST_F(KorvidCredentialsTest, AKeptLoginThatIsRefusedLeadsToTheQuestion) {
    test::SshServer server;
    ASSERT_TRUE(server.start().isEmpty());
    QTemporaryDir knownHosts;
    auto prompter = std::make_shared<RecordingPrompter>();
    prompter->credentials = KorvidCredentials{server.user(), server.password()};
    KorvidPrompter::setShared(prompter);

    auto delegate = std::make_shared<RecordingDelegate>();
    KorvidClient client(QStringLiteral("uuid-stale"), QStringLiteral("Stale"), QStringLiteral("127.0.0.1"), server.port(), 10s);
    const Result<void> kept = KorvidCredentials::keepCredentials(client, {server.user(), QStringLiteral("an old password")});
    ASSERT_TRUE(kept) << kept.error().message;
    client.setKnownHostsPath(knownHosts.filePath(QStringLiteral("known_hosts")));
    client.setDelegate(delegate);
    client.run(QStringLiteral("true"), {});
    ASSERT_TRUE(delegate->waitForEnd());
    auto lock = delegate->lock();
    EXPECT_EQ(delegate->status, 0) << delegate->message.toStdString();
    EXPECT_EQ(delegate->credentialRequests, 1);
    KorvidCredentials::forgetCredentials(client);
    KorvidPrompter::setShared(nullptr);
}

}  // namespace
}  // namespace pallex
