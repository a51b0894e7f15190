// The desktop keyring (Secret Service, through QtKeychain) for the program's secrets, such as the upload
// credentials. Any thread except "pallex-keyring": each call blocks until the keyring answers. The keyring
// jobs all run on that one process-wide thread, whose event loop the keyring library needs (its job queue
// is a process-wide object bound to the thread of the first job), so no caller spins a nested event loop.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/Result.h"

namespace pallex {

class SecretStore final {
public:
    enum class Availability { Unknown, Available, Unavailable };

    // Secrets of the service name; a call that gets no answer within timeout fails.
    explicit SecretStore(QString service, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // The program's store, service "com.quorvane.Pallex"; created on first use, kept until exit.
    static SecretStore& shared();

    // The secret stored under key, or nullopt when there is none.
    Result<std::optional<QString>> read(const QString& key);
    std::optional<Error> write(const QString& key, const QString& value);
    // Removing a key that has no secret succeeds.
    std::optional<Error> remove(const QString& key);

    // Unavailable once the keyring answered that there is no usable secure store (no Secret Service on the
    // bus, no backend, a locked keyring that cannot prompt); Available once it answered a call.
    Availability availability() const { return availability_.load(std::memory_order_acquire); }
    // Asks the keyring once when its availability is still unknown, then answers from memory.
    bool isAvailable();

    // QtKeychain's "no backend" (5), "not implemented" (6) and "other error" (7): what it reports when no
    // secure store can be used at all.
    static bool meansNoSecureStore(int keychainError);

private:
    struct Answer {
        int error = 0;  // QKeychain::Error
        QString errorText;
        QString text;
    };
    enum class Operation { Read, Write, Remove };
    Result<Answer> run(Operation operation, const QString& key, const QString& value);

    QString service_;
    std::chrono::milliseconds timeout_;
    std::atomic<Availability> availability_{Availability::Unknown};
};

}  // namespace pallex
