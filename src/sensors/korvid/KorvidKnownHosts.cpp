// Trust on first use of sensor host keys, kept in our own known_hosts file. Client threads ("korvid-<name>").
#include "sensors/korvid/KorvidKnownHosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <memory>

#include "sensors/korvid/KorvidPrompter.h"

namespace pallex {
namespace {

// Decides whether a connecting sensor's host key is trusted, using one known_hosts file of our
// own. configure() has to run before the connection so that libssh reads and writes that file, and
// verify() runs after it, when the server's key is available. verify() lets libssh compare the key
// with the file, then accepts it, asks the user, or refuses. For a refused key, knownFingerprint()
// reads the file again to show which key was trusted before.
struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using UniqueKey = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Works in two steps, key to raw hash and hash to printable text. libssh allocates both results,
// and each has its own release function. Any failure gives an empty string.
QString sha256Fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (!text) return {};
    QString fingerprint = QString::fromLatin1(text);
    ssh_string_free_char(text);
    return fingerprint;
}

// The key our file holds for the session's host (as libssh writes it: "host" on port 22, else "[host]:port"),
// read by hand: libssh 0.10 hands out no entry for a changed key.
QString knownFingerprint(const QString& path, ssh_session session) {
    char* hostText = nullptr;
    unsigned int port = 22;
    if (ssh_options_get(session, SSH_OPTIONS_HOST, &hostText) != SSH_OK) return {};
    const QString host = QString::fromUtf8(hostText);
    ssh_string_free_char(hostText);
    ssh_options_get_port(session, &port);
    // The spelling has to match the file exactly. Host "roof" is looked up as "roof" on port 22
    // and as "[roof]:2222" on port 2222.
    const QString wanted = port == 22 ? host : QStringLiteral("[%1]:%2").arg(host).arg(port);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    while (!file.atEnd()) {
        // A line holds host names, key type and base64 key, separated by spaces. simplified() also
        // removes the line end, which would otherwise stick to the last field.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 3 || fields[0].startsWith('#')) continue;
        // The first field may list several names, as in "roof,roof.lan". Splitting it compares
        // whole names, so "roof" does not match "roof2".
        if (!QString::fromUtf8(fields[0]).split(QLatin1Char(',')).contains(wanted)) continue;
        ssh_key rawKey = nullptr;
        if (ssh_pki_import_pubkey_base64(fields[2].constData(), ssh_key_type_from_name(fields[1].constData()), &rawKey) !=
            SSH_OK) {
            // An entry that cannot be parsed is passed over, and a later line for the same host
            // may still give the answer.
            continue;
        }
        UniqueKey key(rawKey);
        return sha256Fingerprint(key.get());
    }
    return {};
}

}  // namespace

KorvidKnownHosts::KorvidKnownHosts(QString path) : path_(std::move(path)) {}

QString KorvidKnownHosts::defaultPath() {
    // An empty variable counts as unset, otherwise the path would start at "/pallex".
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/pallex/known_hosts");
}

Result<void> KorvidKnownHosts::configure(ssh_session session) const {
    const QByteArray file = QFile::encodeName(path_);
    // Replacing the global list with /dev/null keeps a system-wide entry from vouching for a
    // sensor the user has not confirmed here.
    if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file.constData()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
        return Error{EINVAL, std::string("Cannot use the known hosts file: ") + ssh_get_error(session)};
    }
    return {};
}

// Only Trusted lets a connection go on. The other verdicts carry a message saying why it did not.
KorvidKnownHosts::Check KorvidKnownHosts::verify(ssh_session session, const QString& name, const QString& hostname,
                                                 KorvidPrompter* prompter) const {
    ssh_key rawKey = nullptr;
    if (ssh_get_server_publickey(session, &rawKey) != SSH_OK) {
        return {Verdict::Failed, QStringLiteral("%1 sent no host key: %2").arg(hostname, QString::fromUtf8(ssh_get_error(session)))};
    }
    UniqueKey offered(rawKey);
    // Computed before the switch because both the question about a new key and the report of a
    // changed one show it.
    const QString offeredFingerprint = sha256Fingerprint(offered.get());

    switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
        return {Verdict::Trusted, {}};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    // A missing file (NOT_FOUND) is treated like a missing entry, so the very first connection
    // also leads to the question.
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
        const QString keyType = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(offered.get())));
        // The null test comes first, so without a prompter the key is refused and nothing is
        // written. With one, this thread waits here for the user's answer.
        if (!prompter || !prompter->askToTrustHostKey(name, hostname, keyType, offeredFingerprint)) {
            return {Verdict::Cancelled,
                    QStringLiteral("The host key of %1 (%2) was not trusted.").arg(hostname, offeredFingerprint)};
        }
        // ssh_session_update_known_hosts does not create the folder.
        if (!QDir().mkpath(QFileInfo(path_).absolutePath()) || ssh_session_update_known_hosts(session) != SSH_OK) {
            // A key the user accepted but that could not be stored fails the check, so Trusted
            // always means the file holds the key.
            return {Verdict::Failed, QStringLiteral("Cannot keep the host key of %1 in %2: %3")
                                         .arg(hostname, path_, QString::fromUtf8(ssh_get_error(session)))};
        }
        return {Verdict::Trusted, {}};
    }
    case SSH_KNOWN_HOSTS_CHANGED:
    // OTHER means the file has a key of another type for this host. It is refused like a changed
    // key, so offering a different key type does not lead back to the first-use question.
    case SSH_KNOWN_HOSTS_OTHER: {
        const QString known = knownFingerprint(path_, session);
        // The prompter is only informed. Its presence has no influence on the verdict, which is
        // Changed either way.
        if (prompter) prompter->reportChangedHostKey(name, hostname, known, offeredFingerprint);
        return {Verdict::Changed, QStringLiteral("The host key of %1 has changed (trusted %2, offered %3); the "
                                                 "connection was refused.")
                                      .arg(hostname, known, offeredFingerprint)};
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        return {Verdict::Failed, QStringLiteral("Cannot check the host key of %1: %2")
                                     .arg(hostname, QString::fromUtf8(ssh_get_error(session)))};
    }
}

}  // namespace pallex
