// The keyring path of the upload credentials against a real Secret Service: gnome-keyring started unlocked on
// this test's own session bus (tests/peers/with-session-bus.sh). Test main thread; the keyring jobs run on
// the store's own thread.
#include "settings/SecretStore.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <thread>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/linux/PreferenceStoreIni.h"
#include "settings/KeyringPreferenceStore.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;

// gnome-keyring-daemon in the foreground, its login keyring created and unlocked with a known password.
// Stopped by PID and waited for.
class UnlockedKeyring {
public:
    UnlockedKeyring() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("HOME"), home_.path());
        env.remove(QStringLiteral("DISPLAY"));  // or an unlock prompt window would block the job
        daemon_.setProcessEnvironment(env);
        daemon_.setProgram(QStringLiteral("gnome-keyring-daemon"));
        daemon_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                              QStringLiteral("--components=secrets")});
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start();
        if (!daemon_.waitForStarted(5000)) return;
        daemon_.write("test-password");
        daemon_.closeWriteChannel();
        for (int i = 0; i < 100; ++i) {
            if (QDBusConnection::sessionBus().interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.secrets"))) {
                running_ = true;
                return;
            }
            QTest::qWait(100);
        }
    }
    ~UnlockedKeyring() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    bool running() const { return running_; }

private:
    QTemporaryDir home_;
    QProcess daemon_;
    bool running_ = false;
};

class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<UnlockedKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override { ASSERT_TRUE(keyring_->running()) << "gnome-keyring did not appear on the bus"; }

    QString iniPath() const { return dir_.filePath(QStringLiteral("pallex.conf")); }
    // Preferences as the application builds them: ordinary keys in the file, secret keys in the keyring.
    std::unique_ptr<Preferences> preferences(SecretStore& store, bool withLegacy = false) const {
        return std::make_unique<Preferences>(
            std::make_unique<PreferenceStoreIni>(iniPath()),
            std::make_unique<KeyringPreferenceStore>(
                store, withLegacy ? std::make_unique<PreferenceStoreIni>(iniPath()) : nullptr));
    }
    QByteArray fileText() const {
        QFile file(iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static inline std::unique_ptr<UnlockedKeyring> keyring_;
    QTemporaryDir dir_;
};

TEST_F(KeyringTest, StoresReadsAndRemovesSecretsFromAnyThread) {
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test1"));
    EXPECT_TRUE(store.isAvailable());
    ASSERT_FALSE(store.write(QStringLiteral("token"), QStringLiteral("s3cr3t ü")));
    Result<std::optional<QString>> read = store.read(QStringLiteral("token"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->value_or(QString()), QStringLiteral("s3cr3t ü"));

    // Upload workers read credentials on their own threads.
    std::optional<QString> fromWorker;
    std::thread([&] {
        if (auto value = store.read(QStringLiteral("token"))) fromWorker = **value;
    }).join();
    EXPECT_EQ(fromWorker, QStringLiteral("s3cr3t ü"));

    EXPECT_FALSE(store.remove(QStringLiteral("token")));
    read = store.read(QStringLiteral("token"));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(store.remove(QStringLiteral("token"))) << "removing what is not there succeeds";
}

TEST_F(KeyringTest, UploadCredentialsGoToTheKeyringAndNeverToThePreferencesFile) {
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test2"));
    {
        auto prefs = preferences(store);
        prefs->setString(Key::CloudSharkApplianceAPIToken, QStringLiteral("cs-token-123"));
        prefs->setString(Key::AristaPacketsAPIKey, QStringLiteral("ap-key-456"));
        prefs->setString(Key::AristaPacketsEmail, QStringLiteral("me@example.com"));
        prefs->synchronize();
    }
    const QByteArray text = fileText();
    EXPECT_TRUE(text.contains("me@example.com"));
    EXPECT_FALSE(text.contains("cs-token-123"));
    EXPECT_FALSE(text.contains("ap-key-456"));
    EXPECT_FALSE(text.contains("APIToken"));

    auto again = preferences(store);  // a new process: nothing cached
    EXPECT_EQ(again->stringForKey(Key::CloudSharkApplianceAPIToken), QStringLiteral("cs-token-123"));
    EXPECT_EQ(again->stringForKey(Key::AristaPacketsAPIKey), QStringLiteral("ap-key-456"));

    again->removeObjectForKey(Key::CloudSharkApplianceAPIToken);
    EXPECT_EQ(preferences(store)->stringForKey(Key::CloudSharkApplianceAPIToken), QString());
}

TEST_F(KeyringTest, MovesAClearTextSecretOfAnEarlierVersionIntoTheKeyring) {
    {
        PreferenceStoreIni old(iniPath());
        ASSERT_FALSE(old.write(Key::CloudSharkApplianceAPIToken, QStringLiteral("old-token")));
    }
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test3"));
    EXPECT_EQ(preferences(store, true)->stringForKey(Key::CloudSharkApplianceAPIToken),
              QStringLiteral("old-token"));
    EXPECT_FALSE(fileText().contains("old-token"));
    Result<std::optional<QString>> inKeyring = store.read(Key::CloudSharkApplianceAPIToken);
    ASSERT_TRUE(inKeyring);
    EXPECT_EQ(inKeyring->value_or(QString()), QStringLiteral("old-token"));
}

}  // namespace
}  // namespace pallex
