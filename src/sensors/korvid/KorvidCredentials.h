// A sensor login (user name and password), and the keeping of it in the desktop keyring. Values are
// thread-compatible; the operations may be called on any thread except the main thread when they prompt
// (the prompt blocks until the user answers) and except "pallex-keyring".
#pragma once

#include <QString>
#include <optional>

#include "platform/Result.h"

namespace pallex {

class KorvidClient;

struct KorvidCredentials {
    QString username;
    QString password;

    bool operator==(const KorvidCredentials&) const = default;

    // Asks the user through the process's KorvidPrompter; nullopt when cancelled or when no prompter is set.
    // *persist (when given) says whether the user wants the login kept.
    static std::optional<KorvidCredentials> promptForCredentials(const KorvidClient& client, bool* persist);
    // Drops the login kept for the client's sensor; nothing kept is not an error.
    static void forgetCredentials(const KorvidClient& client);

    // The login kept for the client's sensor, nullopt when none is kept or the keyring cannot be read.
    static std::optional<KorvidCredentials> keptCredentials(const KorvidClient& client);
    // Keeps the login for the client's sensor (keyring only: never in the preferences or the log).
    static Result<void> keepCredentials(const KorvidClient& client, const KorvidCredentials& credentials);
    // The keyring entry of a sensor: "korvid/<identifier>".
    static QString keyringKey(const QString& identifier);
};

}  // namespace pallex
