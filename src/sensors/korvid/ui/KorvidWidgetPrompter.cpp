// The tray application's answers to Korvid's questions. Client threads wait here; the questions run on the
// main thread.
#include "sensors/korvid/ui/KorvidWidgetPrompter.h"

#include <future>

#include "platform/Dispatch.h"
#include "platform/Presenter.h"
#include "sensors/korvid/ui/KorvidCredentialsDialog.h"

namespace pallex {
namespace {

// Runs fn on the main thread and waits for its result (inline when already there).
template <typename T>
T onMainThread(std::function<T()> fn) {
    // Posting and waiting here would deadlock on the main thread, since it would be waiting for a
    // closure that only it can run.
    if (isMainThread()) return fn();
    // A promise cannot be copied, but a std::function has to be copyable. Sharing the promise lets
    // the closure meet that need and keeps it alive until the answer is set.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    dispatchMain([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    // Waits without a time limit, for as long as the user takes. Because the caller stays blocked,
    // the functions passed in may capture its local variables by reference.
    return answer.get();
}

}  // namespace

// Only builds the text and shows nothing, so it needs no main thread. Key type and fingerprint
// appear on one line, for example "ssh-ed25519 SHA256:...".
Alert KorvidWidgetPrompter::trustAlert(const QString& name, const QString& hostname, const QString& keyType,
                                       const QString& sha256Fingerprint) {
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = QObject::tr("Trust the sensor %1?").arg(name);
    alert.informativeText =
        QObject::tr("This is the first connection to %1. Its host key is:\n\n%2 %3\n\nTrust it only if it is the "
                    "key of your sensor. Pallex will warn you if it ever changes.")
            .arg(hostname, keyType, sha256Fingerprint);
    // The order matters: askToTrustHostKey() takes button 0 as consent, so Trust has to stay
    // first.
    alert.buttons = {QObject::tr("Trust"), QObject::tr("Cancel")};
    return alert;
}

// Offers only OK, because the connection is already refused and there is nothing to decide. An
// empty known fingerprint, which happens when the old entry cannot be read, is shown as
// "(unknown)".
Alert KorvidWidgetPrompter::changedKeyAlert(const QString& name, const QString& hostname,
                                            const QString& knownFingerprint, const QString& offeredFingerprint) {
    Alert alert;
    alert.style = Alert::Style::Critical;
    alert.messageText = QObject::tr("The host key of %1 has changed").arg(name);
    alert.informativeText =
        QObject::tr("%1 offered a host key different from the one trusted before, so Pallex did not connect. "
                    "Someone may be impersonating the sensor, or it may have been reinstalled.\n\n"
                    "Trusted key: %2\nOffered key: %3\n\nIf the change is expected, remove the line of %1 from "
                    "the file pallex/known_hosts in your data folder and connect again.")
            .arg(hostname, knownFingerprint.isEmpty() ? QObject::tr("(unknown)") : knownFingerprint, offeredFingerprint);
    alert.buttons = {QObject::tr("OK")};
    return alert;
}

std::optional<KorvidCredentials> KorvidWidgetPrompter::askForCredentials(const QString& name, const QString& hostname,
                                                                         const QString& suggestedUser, bool* persist) {
    // The dialog writes to this local variable on the main thread. The caller's pointer, which may
    // be null, is written only on the calling thread once the answer is in.
    bool remember = false;
    std::optional<KorvidCredentials> answer = onMainThread<std::optional<KorvidCredentials>>([&] {
        presenter_.activate();
        return KorvidCredentialsDialog::ask(name, hostname, suggestedUser, &remember);
    });
    if (persist) *persist = remember;
    return answer;
}

bool KorvidWidgetPrompter::askToTrustHostKey(const QString& name, const QString& hostname, const QString& keyType,
                                             const QString& sha256Fingerprint) {
    const Alert alert = trustAlert(name, hostname, keyType, sha256Fingerprint);
    return onMainThread<bool>([&] {
        presenter_.activate();
        // Any result other than button 0 counts as a refusal, so only an explicit Trust gets the
        // key stored.
        return presenter_.runModal(alert).button == 0;
    });
}

void KorvidWidgetPrompter::reportChangedHostKey(const QString& name, const QString& hostname,
                                                const QString& knownFingerprint, const QString& offeredFingerprint) {
    // No answer is needed, so the alert is handed to the presenter without going through
    // onMainThread().
    presenter_.post(changedKeyAlert(name, hostname, knownFingerprint, offeredFingerprint));
}

}  // namespace pallex
