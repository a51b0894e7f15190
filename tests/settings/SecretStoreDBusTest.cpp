// The keyring path of the upload credentials against a real Secret Service: gnome-keyring started unlocked on
// this test's own session bus (tests/peers/with-session-bus.sh). Test main thread; the keyring jobs run on
// the store's own thread.
#include "settings/SecretStore.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <thread>

#include "peers/UnlockedKeyring.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/linux/PreferenceStoreIni.h"
#include "settings/KeyringPreferenceStore.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;

// Each test opens a SecretStore under a name of its own, because the keyring is started once for
// the suite and outlives the single test; the preferences file, in contrast, sits in a temporary
// directory made anew per test. The preferences tests write through one object and then look from
// outside: at the raw bytes of the file, and at the store or a freshly built Preferences. A secret
// has to be missing from the first and present in the second.
class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<UnlockedKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }
    void SetUp() override { ASSERT_TRUE(keyring_->running()) << "gnome-keyring did not appear on the bus"; }

    QString iniPath() const { return dir_.filePath(QStringLiteral("pallex.conf")); }
    // Preferences as the application builds them: ordinary keys in the file, secret keys in the keyring.
    std::unique_ptr<Preferences> preferences(SecretStore& store) const {
        return std::make_unique<Preferences>(std::make_unique<PreferenceStoreIni>(iniPath()),
                                             std::make_unique<KeyringPreferenceStore>(store));
    }
    QByteArray fileText() const {
        QFile file(iniPath());
        // A file that cannot be opened reads as empty, and an empty text passes a check that
        // something is absent. The e-mail address looked for in the upload test proves that the
        // file was really read there.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static inline std::unique_ptr<UnlockedKeyring> keyring_;
    QTemporaryDir dir_;
};

TEST_F(KeyringTest, StoresReadsAndRemovesSecretsFromAnyThread) {
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test1"));
    EXPECT_TRUE(store.isAvailable());
    // write() and remove() return something that is true on failure, so the false expected here
    // means success. The ü shows that text outside ASCII survives the trip.
    ASSERT_FALSE(store.write(QStringLiteral("token"), QStringLiteral("s3cr3t ü")));
    Result<std::optional<QString>> read = store.read(QStringLiteral("token"));
    // The result has two layers: the outer one tells whether the keyring could be asked, the inner
    // optional whether it holds an entry.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->value_or(QString()), QStringLiteral("s3cr3t ü"));

    // Upload workers read credentials on their own threads.
    std::optional<QString> fromWorker;
    // Joining at once keeps the captured references valid and lets fromWorker be read without a
    // race.
    std::thread([&] {
        if (auto value = store.read(QStringLiteral("token"))) fromWorker = **value;
    }).join();
    EXPECT_EQ(fromWorker, QStringLiteral("s3cr3t ü"));

    EXPECT_FALSE(store.remove(QStringLiteral("token")));
    read = store.read(QStringLiteral("token"));
    ASSERT_TRUE(read);
    // A missing entry is a successful read with an empty optional, not an error.
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(store.remove(QStringLiteral("token"))) << "removing what is not there succeeds";
}

TEST_F(KeyringTest, UploadCredentialsGoToTheKeyringAndNeverToThePreferencesFile) {
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test2"));
    {
        // The inner scope ends this object before the file is read, so the checks below see what
        // was written out and not what it held in memory.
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
    // A name is searched for as well as the values, so an entry whose value was merely blanked
    // would be noticed too.
    EXPECT_FALSE(text.contains("APIToken"));

    auto again = preferences(store);  // a new process: nothing cached
    EXPECT_EQ(again->stringForKey(Key::CloudSharkApplianceAPIToken), QStringLiteral("cs-token-123"));
    EXPECT_EQ(again->stringForKey(Key::AristaPacketsAPIKey), QStringLiteral("ap-key-456"));

    again->removeObjectForKey(Key::CloudSharkApplianceAPIToken);
    // A third object does the reading, so the empty string cannot come from something the removing
    // object remembers.
    EXPECT_EQ(preferences(store)->stringForKey(Key::CloudSharkApplianceAPIToken), QString());
}

TEST_F(KeyringTest, MovesAClearTextSecretOfAnEarlierVersionIntoTheKeyring) {
    {
        PreferenceStoreIni old(iniPath());
        // Writing through the file store alone puts the secret in clear text, the state that is to
        // be migrated. The scope closes this store before Preferences opens the same file.
        ASSERT_FALSE(old.write(Key::CloudSharkApplianceAPIToken, QStringLiteral("old-token")));
    }
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test3"));
    // As the application starts: preferences on the file, then the keyring installed over its secret store.
    Preferences prefs(iniPath());
    KeyringPreferenceStore::install(prefs, store);
    // The file and the keyring are examined after both the install and this first read, so the
    // test leaves open which of the two moves the value.
    EXPECT_EQ(prefs.stringForKey(Key::CloudSharkApplianceAPIToken), QStringLiteral("old-token"));
    EXPECT_FALSE(fileText().contains("old-token"));
    Result<std::optional<QString>> inKeyring = store.read(Key::CloudSharkApplianceAPIToken);
    ASSERT_TRUE(inKeyring);
    EXPECT_EQ(inKeyring->value_or(QString()), QStringLiteral("old-token"));
}

}  // namespace
}  // namespace pallex
