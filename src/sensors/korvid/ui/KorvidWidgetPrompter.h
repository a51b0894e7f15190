// The tray application's KorvidPrompter: the login dialog, and the host-key question and alert through the
// presenter. Called on a client's thread ("korvid-<name>"); each question is shown on the main thread while
// the caller waits for the answer.
#pragma once

#include "platform/Presenter.h"
#include "sensors/korvid/KorvidPrompter.h"

namespace pallex {

class KorvidWidgetPrompter final : public KorvidPrompter {
public:
    // presenter must outlive the prompter.
    explicit KorvidWidgetPrompter(Presenter& presenter) : presenter_(presenter) {}

    std::optional<KorvidCredentials> askForCredentials(const QString& name, const QString& hostname,
                                                       const QString& suggestedUser, bool* persist) override;
    bool askToTrustHostKey(const QString& name, const QString& hostname, const QString& keyType,
                           const QString& sha256Fingerprint) override;
    void reportChangedHostKey(const QString& name, const QString& hostname, const QString& knownFingerprint,
                              const QString& offeredFingerprint) override;

    // The alerts, as values (for the presenter and for tests).
    static Alert trustAlert(const QString& name, const QString& hostname, const QString& keyType,
                                   const QString& sha256Fingerprint);
    static Alert changedKeyAlert(const QString& name, const QString& hostname, const QString& knownFingerprint,
                                        const QString& offeredFingerprint);

private:
    Presenter& presenter_;
};

}  // namespace pallex
