// Our own list of trusted sensor host keys, an OpenSSH known_hosts file at $XDG_DATA_HOME/pallex/known_hosts,
// and the check of a connecting sensor's key against it (trust on first use, a changed key refused). Runs on
// a client's thread ("korvid-<name>").
#pragma once

#include <QString>
#include <libssh/libssh.h>

#include "platform/Result.h"

namespace pallex {

class KorvidPrompter;

class KorvidKnownHosts {
public:
    explicit KorvidKnownHosts(QString path);

    // $XDG_DATA_HOME/pallex/known_hosts (~/.local/share when XDG_DATA_HOME is not set).
    static QString defaultPath();
    const QString& path() const { return path_; }

    // Points the session at this file only (no OpenSSH configuration, no global list). Before ssh_connect.
    Result<void> configure(ssh_session session) const;

    enum class Verdict { Trusted, Cancelled, Changed, Failed };
    struct Check {
        Verdict verdict = Verdict::Failed;
        QString message;
    };
    // After ssh_connect: a known key passes; an unknown one is shown to the user (prompter) and, when
    // trusted, written to the file; a changed one is refused and reported to the prompter. Without a
    // prompter an unknown key is refused.
    Check verify(ssh_session session, const QString& name, const QString& hostname, KorvidPrompter* prompter) const;

private:
    QString path_;
};

}  // namespace pallex
