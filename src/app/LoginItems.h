// Login items as XDG autostart entries: registering Pallex-Helper writes
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, whose Exec starts the helper installed with Pallex (in
// libexec/pallex/, or inside the build tree's bundle); unregistering removes it. Main thread (file writes
// only; callable from any one thread at a time).
#pragma once

#include <QObject>
#include <QString>

#include "platform/Result.h"

namespace pallex {

class Preferences;

class LoginItems {
public:
    // What a reconciliation did to the entry.
    enum class Reconciled { Unchanged, Written, Rewritten, Removed };

    // autostartDirectory: where the entries go (empty: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart).
    // bundlePath: the directory holding Pallex's executable (empty: the running program's): bin/ of an
    // installation, whose helper is in libexec/pallex/, or a bundle holding the helper four levels below.
    explicit LoginItems(QString autostartDirectory = {}, QString bundlePath = {});

    // Writes the autostart entry for the helper with this identifier (replacing one that is there). Fails
    // when the helper is not installed in the bundle or the entry cannot be written.
    Result<void> registerLoginItem(const QString& identifier);
    // Removes the entry; success when there was none.
    Result<void> unregisterLoginItem(const QString& identifier);
    bool isRegistered(const QString& identifier) const;
    // Brings the entry in line with `enabled`: written when enabled and missing, rewritten when its Exec no
    // longer starts the helper installed now (Pallex moved or was reinstalled elsewhere), removed when
    // disabled.
    Result<Reconciled> reconcileLoginItem(const QString& identifier, bool enabled);

    // Registers or unregisters the login item of Pallex-Helper; a failure is logged as
    // "Failed to enable launch at login: …" or "Failed to disable launch at login: …".
    void setLaunchAtLogin(bool enabled);
    // The same for a start of Pallex: reconciles the login item of Pallex-Helper with the preference's value,
    // logging a failure with the same messages.
    void reconcileLaunchAtLogin(bool enabled);

    QString entryPath(const QString& identifier) const;
    // Where the helper's executable is: libexec/pallex/ beside an installation's bin/ when it is there, else
    // inside the bundle.
    QString helperExecutablePath() const;
    const QString& autostartDirectory() const { return autostartDirectory_; }

    // The value of an Exec key that runs `program` with no arguments: quoted as desktop entries require when
    // the path holds anything but plain characters, then escaped for a key file's string value.
    static QString execValueForProgram(const QString& program);

private:
    QString autostartDirectory_;
    QString bundlePath_;
};

// Keeps the login item in step with "LaunchAtLogin": reconciles it with the value at once (so a value set
// while Pallex was not running, or a Pallex that moved, takes effect at its next start), then every change of
// the value registers or unregisters it. The connection lasts until context is destroyed.
QMetaObject::Connection observeLaunchAtLogin(Preferences& preferences, LoginItems& loginItems,
                                             QObject* context);

}  // namespace pallex
