// Pallex-Helper's one job: when the user logs in, start Pallex unless it already runs, then quit. "Running
// applications" are the names on the session bus; Pallex is in bin/ beside the helper's libexec/pallex/, or
// (in a build tree) in the bundle four levels above the helper's own. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace pallex::helper {

class AppDelegate {
public:
    // Starts a program by itself (it outlives the helper); false when it could not be started.
    using Launcher = std::function<bool(const QString& program)>;

    // helperBundlePath: the directory of the helper's own bundle (the folder holding its executable).
    AppDelegate(QDBusConnection bus, QString helperBundlePath, Launcher launcher);

    // Scans every running application, launches Pallex when none is Pallex, and returns; the caller quits.
    void applicationDidFinishLaunching();

    // The bundle that contains the helper: its path without the last four components (the helper's bundle,
    // LoginItems, Library, Contents); none when the path is too short to have been installed there.
    static std::optional<QString> enclosingBundlePath(const QString& helperBundlePath);
    // Pallex's executable: in the installed layout (bin/ relative to the helper's libexec/pallex/) when it is
    // there, else in the enclosing bundle; none when neither holds it.
    static std::optional<QString> pallexExecutablePath(const QString& helperBundlePath);
    // The names of the session bus; empty when the bus cannot be asked.
    QStringList runningApplications() const;

    // Whether the last run launched Pallex (tests of the helper read it through the launcher instead).
    bool launched() const { return launched_; }

private:
    QDBusConnection bus_;
    QString helperBundlePath_;
    Launcher launcher_;
    bool launched_ = false;
};

}  // namespace pallex::helper
