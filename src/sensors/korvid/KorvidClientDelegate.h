// What a KorvidClient tells its owner. Callbacks come on the client's own thread ("korvid-<name>"); a
// delegate that needs the main thread posts there.
#pragma once

#include <QString>
#include <optional>

#include "platform/UniqueFd.h"
#include "sensors/korvid/KorvidCredentials.h"

namespace pallex {

class KorvidClient;

class KorvidClientDelegate {
public:
    virtual ~KorvidClientDelegate() = default;

    // The script runs; standardOutput is the read end of a pipe carrying its standard output, which ends
    // (EOF) when the script ends or the client is stopped. Closing it stops the remote command.
    virtual void korvidClientDidStart(KorvidClient& client, UniqueFd standardOutput) = 0;
    // The script ended with this exit status; message is its standard error, trimmed (at most 64 KB).
    virtual void korvidClientDidTerminate(KorvidClient& client, int exitStatus, const QString& message) = 0;
    // Nothing could be run; code is a KorvidError value, message a sentence for the log.
    virtual void korvidClientDidFail(KorvidClient& client, int code, const QString& message) = 0;
    // The login to offer for password authentication, nullopt to cancel (the run then fails with
    // KorvidError::PromptCancelled). Setting *persist keeps the login once the sensor accepted it.
    virtual std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) = 0;
};

}  // namespace pallex
