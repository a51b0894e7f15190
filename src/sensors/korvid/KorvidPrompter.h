// The questions a Korvid connection asks the user: a login, whether to trust an unknown host key, and the
// alert about a changed one. One process-wide prompter, set by the tray application, the command-line tool or
// a test. Methods are called on a client's own thread ("korvid-<name>") and block until answered; they are
// never called on the main thread, so an implementation may wait for the main thread.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "sensors/korvid/KorvidCredentials.h"

namespace pallex {

class KorvidPrompter {
public:
    virtual ~KorvidPrompter() = default;

    // The user's login for the sensor, nullopt when cancelled. suggestedUser fills the user name field;
    // *persist is the state of the "Remember" check box when answered.
    virtual std::optional<KorvidCredentials> askForCredentials(const QString& name, const QString& hostname,
                                                               const QString& suggestedUser, bool* persist) = 0;
    // Trust (true) or Cancel (false) for a host key seen for the first time. sha256Fingerprint reads
    // "SHA256:<base64>", as ssh-keygen -l shows it.
    virtual bool askToTrustHostKey(const QString& name, const QString& hostname, const QString& keyType,
                                   const QString& sha256Fingerprint) = 0;
    // The sensor offered a key other than the one trusted before; the connection has been refused.
    virtual void reportChangedHostKey(const QString& name, const QString& hostname,
                                      const QString& knownFingerprint, const QString& offeredFingerprint) = 0;

    // Any thread. Without a prompter, credentials and unknown host keys are answered as cancelled.
    static void setShared(std::shared_ptr<KorvidPrompter> prompter);
    static std::shared_ptr<KorvidPrompter> shared();
};

}  // namespace pallex
