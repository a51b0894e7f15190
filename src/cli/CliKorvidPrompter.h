// The command-line tool's answers to a sensor connection's questions: the login from --user and
// --password-stdin (offered once to each sensor: a refused login is not tried again), else asked on the
// terminal; an unknown host key trusted only with --yes-trust-host-key or a "yes" typed on the terminal; a
// changed key refused. Called on the clients' threads; each question is asked on standard error, one at a
// time.
#pragma once

#include <QSet>
#include <QString>
#include <mutex>
#include <optional>

#include "sensors/korvid/KorvidPrompter.h"

namespace pallex::cli {

class CliKorvidPrompter final : public KorvidPrompter {
public:
    struct Options {
        QString user;                     // empty: the login name
        std::optional<QString> password;  // read from standard input
        bool trustUnknownHostKeys = false;
        bool interactive = false;         // a terminal to ask on
    };
    explicit CliKorvidPrompter(Options options) : options_(std::move(options)) {}

    std::optional<KorvidCredentials> askForCredentials(const QString& name, const QString& hostname,
                                                       const QString& suggestedUser, bool* persist) override;
    bool askToTrustHostKey(const QString& name, const QString& hostname, const QString& keyType,
                           const QString& sha256Fingerprint) override;
    void reportChangedHostKey(const QString& name, const QString& hostname, const QString& knownFingerprint,
                              const QString& offeredFingerprint) override;

    // Why the run could not log in or trust the sensor, when that ended it.
    std::optional<QString> failure() const;

private:
    void fail(const QString& message);
    std::optional<QString> readLine(const QString& prompt, bool echo);

    const Options options_;
    mutable std::mutex mutex_;
    QSet<QString> passwordOffered_;  // the sensors (name and host) given the password already
    std::optional<QString> failure_;
};

}  // namespace pallex::cli
