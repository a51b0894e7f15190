// The keyring calls: each one is a QtKeychain job started on the keyring thread; the caller waits for its
// answer on a future. Any thread except "pallex-keyring".
#include "settings/SecretStore.h"

#include <qt6keychain/keychain.h>
#include <QThread>
#include <cerrno>
#include <future>
#include <memory>

#include "platform/Log.h"

namespace pallex {
namespace {

// The one thread of every keyring job. It runs until the process exits: QtKeychain's job queue stays bound
// to it, so it must outlive every job of every store (never destroyed, hence the plain new).
QObject& keyringContext() {
    static QObject* context = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("pallex-keyring"));
        auto* object = new QObject;
        object->moveToThread(thread);
        thread->start();
        return object;
    }();
    return *context;
}

}  // namespace

SecretStore::SecretStore(QString service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

SecretStore::~SecretStore() = default;

SecretStore& SecretStore::shared() {
    static SecretStore store(QStringLiteral("com.quorvane.Pallex"));
    return store;
}

bool SecretStore::meansNoSecureStore(int keychainError) {
    return keychainError == QKeychain::NoBackendAvailable || keychainError == QKeychain::NotImplemented ||
           keychainError == QKeychain::OtherError;
}

Result<SecretStore::Answer> SecretStore::run(Operation operation, const QString& key, const QString& value) {
    if (QThread::currentThread() == keyringContext().thread()) {
        return Error{EDEADLK, "The keyring cannot be called from its own thread."};
    }
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    const QString service = service_;
    QMetaObject::invokeMethod(
        &keyringContext(),
        [promise, operation, service, key, value] {
            // Jobs delete themselves after finishing (QtKeychain's auto-delete).
            QKeychain::Job* job = nullptr;
            switch (operation) {
                case Operation::Read:
                    job = new QKeychain::ReadPasswordJob(service);
                    break;
                case Operation::Write: {
                    auto* write = new QKeychain::WritePasswordJob(service);
                    write->setTextData(value);
                    job = write;
                    break;
                }
                case Operation::Remove:
                    job = new QKeychain::DeletePasswordJob(service);
                    break;
            }
            // Never QtKeychain's clear-text fallback: without a keyring there is no persistent secret.
            job->setInsecureFallback(false);
            job->setKey(key);
            QObject::connect(job, &QKeychain::Job::finished, job, [promise, operation](QKeychain::Job* done) {
                Answer result{.error = done->error(), .errorText = done->errorString(), .text = {}};
                if (operation == Operation::Read && done->error() == QKeychain::NoError) {
                    result.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
                }
                promise->set_value(std::move(result));
            });
            job->start();
        },
        Qt::QueuedConnection);
    // The promise is shared, so an answer that comes after the timeout lands nowhere harmful.
    if (answer.wait_for(timeout_) != std::future_status::ready) {
        return Error{ETIMEDOUT, "The keyring did not answer in time."};
    }
    Answer result = answer.get();
    if (meansNoSecureStore(result.error)) {
        availability_.store(Availability::Unavailable, std::memory_order_release);
    } else if (result.error == QKeychain::NoError || result.error == QKeychain::EntryNotFound) {
        availability_.store(Availability::Available, std::memory_order_release);
    }
    return result;
}

namespace {
Error keyringError(const char* action, const QString& key, int code, const QString& text) {
    // The key names what failed; the secret itself never reaches a message.
    return Error{code, std::string("Could not ") + action + " \"" + key.toStdString() +
                           "\" in the keyring: " + text.toStdString()};
}
}  // namespace

Result<std::optional<QString>> SecretStore::read(const QString& key) {
    Result<Answer> answer = run(Operation::Read, key, {});
    if (!answer) return answer.error();
    if (answer->error == QKeychain::EntryNotFound) return std::optional<QString>();
    if (answer->error != QKeychain::NoError)
        return keyringError("read", key, answer->error, answer->errorText);
    return std::optional<QString>(answer->text);
}

std::optional<Error> SecretStore::write(const QString& key, const QString& value) {
    Result<Answer> answer = run(Operation::Write, key, value);
    if (!answer) return answer.error();
    if (answer->error != QKeychain::NoError)
        return keyringError("store", key, answer->error, answer->errorText);
    return std::nullopt;
}

std::optional<Error> SecretStore::remove(const QString& key) {
    Result<Answer> answer = run(Operation::Remove, key, {});
    if (!answer) return answer.error();
    if (answer->error != QKeychain::NoError && answer->error != QKeychain::EntryNotFound) {
        return keyringError("remove", key, answer->error, answer->errorText);
    }
    return std::nullopt;
}

bool SecretStore::isAvailable() {
    if (availability() == Availability::Unknown) {
        // Any key will do: "not found" also proves that the keyring answers.
        (void)read(QStringLiteral("availability-probe"));
    }
    return availability() == Availability::Available;
}

}  // namespace pallex
