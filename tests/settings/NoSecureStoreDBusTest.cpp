// Upload credentials when no secure store exists: a session bus without any Secret Service. The secrets live
// for the session only, never in the preferences file. Test main thread.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "platform/linux/PreferenceStoreIni.h"
#include "settings/KeyringPreferenceStore.h"
#include "settings/SecretStore.h"

namespace pallex {
namespace {

namespace Key = PreferenceKey;

TEST(NoSecureStore, SecretsAreKeptForTheSessionOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("pallex.conf"));
    SecretStore store(QStringLiteral("com.quorvane.Pallex.test"));
    EXPECT_FALSE(store.isAvailable());
    EXPECT_EQ(store.availability(), SecretStore::Availability::Unavailable);
    auto make = [&] {
        return std::make_unique<Preferences>(std::make_unique<PreferenceStoreIni>(path),
                                             std::make_unique<KeyringPreferenceStore>(store));
    };
    {
        auto prefs = make();
        prefs->setString(Key::CloudSharkApplianceAPIToken, QStringLiteral("cs-token-123"));
        prefs->setString(Key::CloudSharkApplianceURL, QStringLiteral("https://cs.example"));
        EXPECT_EQ(prefs->stringForKey(Key::CloudSharkApplianceAPIToken), QStringLiteral("cs-token-123"));
        prefs->synchronize();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("cs.example"));
    EXPECT_FALSE(text.contains("cs-token-123"));
    EXPECT_EQ(make()->stringForKey(Key::CloudSharkApplianceAPIToken), QString()) << "gone with the session";
}

}  // namespace
}  // namespace pallex
