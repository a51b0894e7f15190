/*
 * Answers a sensor connection's questions from the run's options first and from the terminal
 * second. The three overrides take the mutex and hold it until their question is settled, so a
 * second sensor's thread waits its turn. fail() and readLine() rely on that lock and take none
 * themselves. Questions that end without a login or a trusted key go through fail(), whose first
 * message failure() later hands out.
 */
#include "cli/CliKorvidPrompter.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace pallex::cli {

// Call with the mutex held; locking here again would deadlock, since std::mutex is not recursive.
// Each message is printed, but only the first is kept, so that follow-on errors do not hide the
// cause.
void CliKorvidPrompter::fail(const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (!failure_) failure_ = message;
}

std::optional<QString> CliKorvidPrompter::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

// With the mutex held: one question on the terminal at a time.
std::optional<QString> CliKorvidPrompter::readLine(const QString& prompt, bool echo) {
    if (!options_.interactive) return std::nullopt;
    std::fprintf(stderr, "%s", qPrintable(prompt));
    std::fflush(stderr);
    termios saved{};
    // Stays false when standard input is no terminal: the line is then read as it comes and no
    // terminal settings are touched.
    const bool quiet = !echo && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // Must come before the return on end of input, or the user's shell would be left without echo.
    // The newline typed was not echoed either, hence the one written here.
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    // End of input gives nullopt, while an empty line gives an empty string, which counts as an
    // answer.
    if (!got) return std::nullopt;
    return QString::fromStdString(line);
}

std::optional<KorvidCredentials> CliKorvidPrompter::askForCredentials(const QString& name, const QString& hostname,
                                                                      const QString& suggestedUser, bool* persist) {
    const std::lock_guard lock(mutex_);
    if (persist != nullptr) *persist = false;  // a script's password is never kept
    const QString user = options_.user.isEmpty() ? suggestedUser : options_.user;
    // A password from the options rules out the terminal prompt below, even when the run is
    // interactive.
    if (options_.password) {
        // Each sensor of a merged capture asks once; only a second question from the same one is a refusal.
        const QString sensor = name + QLatin1Char('\n') + hostname;
        if (!passwordOffered_.contains(sensor)) {
            passwordOffered_.insert(sensor);
            return KorvidCredentials{user, *options_.password};
        }
        fail(QStringLiteral("%1 (%2) refused the password for %3.").arg(name, hostname, user));
        return std::nullopt;
    }
    // Typed passwords are not entered in passwordOffered_, so the same sensor may ask again after
    // a mistyped one.
    const std::optional<QString> password =
        readLine(QStringLiteral("Password for %1 on %2 (%3): ").arg(user, name, hostname), false);
    if (!password) {
        fail(QStringLiteral("%1 (%2) asks for a password for %3: give it with --password-stdin, or run on a "
                            "terminal.")
                 .arg(name, hostname, user));
        return std::nullopt;
    }
    return KorvidCredentials{user, *password};
}

bool CliKorvidPrompter::askToTrustHostKey(const QString& name, const QString& hostname, const QString& keyType,
                                          const QString& sha256Fingerprint) {
    const std::lock_guard lock(mutex_);
    std::fprintf(stderr, "The host key of %s (%s) is not known yet:\n  %s %s\n", qPrintable(name),
                 qPrintable(hostname), qPrintable(keyType), qPrintable(sha256Fingerprint));
    if (options_.trustUnknownHostKeys) {
        std::fputs("Trusted (--yes-trust-host-key).\n", stderr);
        return true;
    }
    const std::optional<QString> answer = readLine(QStringLiteral("Trust this key? (yes/no) "), true);
    // Surrounding blanks and case do not matter: " YES " is accepted, "y" is not. Another answer
    // and no answer at all both refuse the key, but with different messages.
    if (answer && answer->trimmed().compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0) return true;
    fail(answer ? QStringLiteral("The host key of %1 was not trusted.").arg(name)
                : QStringLiteral("The host key of %1 is not known: check the fingerprint above, then run again "
                                 "with --yes-trust-host-key or on a terminal.")
                      .arg(name));
    return false;
}

// Leaves nothing to decide: trustUnknownHostKeys is not consulted, so --yes-trust-host-key does
// not cover a changed key.
void CliKorvidPrompter::reportChangedHostKey(const QString& name, const QString& hostname,
                                             const QString& knownFingerprint, const QString& offeredFingerprint) {
    const std::lock_guard lock(mutex_);
    fail(QStringLiteral("The host key of %1 (%2) has changed: it was %3 and is now %4. The connection was refused; "
                        "if the sensor was really reinstalled, remove its old key from Pallex's known_hosts file.")
             .arg(name, hostname, knownFingerprint, offeredFingerprint));
}

}  // namespace pallex::cli
