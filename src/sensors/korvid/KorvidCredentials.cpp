// Sensor logins: the prompt and the keyring entries ("korvid/<identifier>", JSON {"username", "password"}).
// Any thread but the main thread for the prompt, and not "pallex-keyring".
#include "sensors/korvid/KorvidCredentials.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "platform/Log.h"
#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidPrompter.h"
#include "settings/SecretStore.h"

namespace pallex {
// Loads, saves, deletes and asks for the login of one sensor. The prompt only reads the keyring,
// to suggest a username; it reports the wish to keep the login through a flag, and storing it
// takes a separate call. Reading, writing and removing all build their key here, so a changed
// prefix would orphan entries already kept.
QString KorvidCredentials::keyringKey(const QString& identifier) { return QStringLiteral("korvid/") + identifier; }

std::optional<KorvidCredentials> KorvidCredentials::promptForCredentials(const KorvidClient& client, bool* persist) {
    std::shared_ptr<KorvidPrompter> prompter = KorvidPrompter::shared();
    if (!prompter) return std::nullopt;
    QString suggested = client.defaultUser();
    // Only the username is reused, never the kept password. An entry with an empty username leaves
    // the default user as the suggestion.
    if (std::optional<KorvidCredentials> kept = keptCredentials(client); kept && !kept->username.isEmpty()) {
        suggested = kept->username;
    }
    bool remember = false;
    std::optional<KorvidCredentials> answer =
        prompter->askForCredentials(client.name(), client.host(), suggested, &remember);
    // A cancelled prompt gives false even if remember was set. Without a prompter, *persist stays
    // as the caller set it.
    if (persist) *persist = answer && remember;
    return answer;
}

void KorvidCredentials::forgetCredentials(const KorvidClient& client) {
    if (std::optional<Error> error = SecretStore::shared().remove(keyringKey(client.identifier()))) {
        logFormat("Cannot forget the login of sensor %s: %s", client.name().toUtf8().constData(),
                  error->message.c_str());
    }
}

std::optional<KorvidCredentials> KorvidCredentials::keptCredentials(const KorvidClient& client) {
    SecretStore& store = SecretStore::shared();
    if (store.availability() == SecretStore::Availability::Unavailable) return std::nullopt;
    Result<std::optional<QString>> text = store.read(keyringKey(client.identifier()));
    // A failed read and an absent entry both count as no kept login.
    if (!text || !text->has_value()) return std::nullopt;
    // Malformed JSON gives an empty object, which the password check then rejects.
    const QJsonObject object = QJsonDocument::fromJson((*text)->toUtf8()).object();
    // An empty password passes, and a missing username becomes an empty string.
    if (!object.value(QStringLiteral("password")).isString()) return std::nullopt;
    return KorvidCredentials{object.value(QStringLiteral("username")).toString(),
                             object.value(QStringLiteral("password")).toString()};
}

Result<void> KorvidCredentials::keepCredentials(const KorvidClient& client, const KorvidCredentials& credentials) {
    const QJsonObject object{{QStringLiteral("username"), credentials.username},
                             {QStringLiteral("password"), credentials.password}};
    // Unlike forgetting, a failure here goes back to the caller.
    if (std::optional<Error> error = SecretStore::shared().write(
            keyringKey(client.identifier()), QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)))) {
        return *error;
    }
    return {};
}

}  // namespace pallex
