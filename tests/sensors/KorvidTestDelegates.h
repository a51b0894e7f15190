// A delegate and a prompter for the Korvid tests that note every call and answer as told, and read the
// standard output they are handed (as a pcap stream through libpcap, or as bytes). Any thread (the client's
// thread calls them, the test thread waits for them).
#pragma once

#include <pcap/pcap.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sensors/korvid/KorvidClient.h"
#include "sensors/korvid/KorvidPrompter.h"

namespace pallex::test {

// These classes take the user's and the application's side of a Korvid connection and record what
// happens. The prompter returns preset answers and counts the questions. The delegate gives each
// started command's standard output to a reader thread of its own, while the client's thread
// reports the end. Both kinds of thread update the delegate's fields under one mutex and signal
// one condition variable. A test therefore waits with waitForEnd first, then takes lock() and
// reads the fields.
class RecordingPrompter final : public KorvidPrompter {
public:
    std::optional<KorvidCredentials> askForCredentials(const QString&, const QString&, const QString& suggested,
                                                       bool* persist) override {
        std::lock_guard lock(mutex);
        ++credentialQuestions;
        suggestedUser = suggested;
        if (persist) *persist = remember;
        // While credentials is unset this returns no login at all.
        return credentials;
    }
    bool askToTrustHostKey(const QString&, const QString&, const QString& keyType, const QString& fingerprint) override {
        std::lock_guard lock(mutex);
        ++trustQuestions;
        offeredKeyType = keyType;
        offeredFingerprint = fingerprint;
        return trust;
    }
    void reportChangedHostKey(const QString&, const QString&, const QString& known, const QString& offered) override {
        std::lock_guard lock(mutex);
        ++changedReports;
        changedKnown = known;
        changedOffered = offered;
    }

    std::mutex mutex;
    // Answers.
    std::optional<KorvidCredentials> credentials;
    bool remember = false;
    bool trust = true;
    // What was asked.
    int credentialQuestions = 0;
    QString suggestedUser;
    int trustQuestions = 0;
    QString offeredKeyType;
    QString offeredFingerprint;
    int changedReports = 0;
    QString changedKnown;
    QString changedOffered;
};

class RecordingDelegate final : public KorvidClientDelegate {
public:
    enum class Reading { Bytes, Pcap };
    explicit RecordingDelegate(Reading reading = Reading::Bytes) : reading_(reading) {}
    // Joining waits for each reader to reach the end of its stream, so the fields they write
    // outlive them. A std::thread destroyed unjoined would end the program.
    ~RecordingDelegate() override {
        for (std::thread& reader : readers_) reader.join();
    }

    void korvidClientDidStart(KorvidClient&, UniqueFd standardOutput) override {
        std::lock_guard lock(mutex_);
        ++starts;
        // The reader owns the released descriptor and closes it. The start is counted and the
        // thread added under one lock, so a waiter never sees one without the other.
        readers_.emplace_back([this, fd = standardOutput.release()] { read(fd); });
        changed_.notify_all();
    }
    void korvidClientDidTerminate(KorvidClient&, int exitStatus, const QString& text) override {
        std::lock_guard lock(mutex_);
        ++terminations;
        status = exitStatus;
        message = text;
        changed_.notify_all();
    }
    void korvidClientDidFail(KorvidClient&, int code, const QString& text) override {
        std::lock_guard lock(mutex_);
        ++failures;
        failureCode = code;
        message = text;
        changed_.notify_all();
    }
    std::optional<KorvidCredentials> credentialsForKorvidClient(KorvidClient& client, bool* persist) override {
        {
            // The lock covers only the count. It is released before the question, so that readers
            // and a waiting test can go on meanwhile.
            std::lock_guard lock(mutex_);
            ++credentialRequests;
        }
        return KorvidCredentials::promptForCredentials(client, persist);
    }

    // Waits until the predicate (called with the lock held) holds; false after the timeout.
    template <typename Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The predicate runs with the mutex held and must not call lock() or waitUntil itself, as
        // the mutex is not recursive.
        return changed_.wait_for(lock, timeout, [&] { return predicate(*this); });
    }
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The end may be reported before the output has been read to its end. With one start, one
        // termination and no reader done the wait goes on; a failure before any start (0 readers,
        // 0 starts) ends it at once.
        return waitUntil([](const RecordingDelegate& d) { return d.terminations + d.failures > 0 && d.readersDone == d.starts; },
                         timeout);
    }
    // The caller must let go of this lock before waiting again or destroying the delegate, since
    // both need the mutex or the readers that use it.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    int starts = 0;
    int terminations = 0;
    int failures = 0;
    int credentialRequests = 0;
    // -1 means that nothing was reported yet, as 0 is a real exit status.
    int status = -1;
    int failureCode = -1;
    QString message;
    QByteArray output;  // Reading::Bytes: everything read
    int packets = 0;    // Reading::Pcap: records read
    int linkType = -1;
    QString pcapError;
    int readersDone = 0;  // readers that reached the end of their stream

private:
    void read(int fd) {
        if (reading_ == Reading::Bytes) {
            char buffer[4096];
            ssize_t n;
            // A read interrupted by a signal is tried again; end of stream or another error leaves
            // the loop. The mutex is not held while the read blocks.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                std::lock_guard lock(mutex_);
                output.append(buffer, n);
            }
            ::close(fd);
        } else {
            char error[PCAP_ERRBUF_SIZE] = {};
            FILE* stream = fdopen(fd, "r");
            // On success libpcap takes over the stream and pcap_close closes it; on failure it is
            // still ours to close.
            pcap_t* pcap = stream ? pcap_fopen_offline(stream, error) : nullptr;
            if (!pcap) {
                if (stream) fclose(stream);
                std::lock_guard lock(mutex_);
                pcapError = QString::fromUtf8(error);
            } else {
                {
                    std::lock_guard lock(mutex_);
                    linkType = pcap_datalink(pcap);
                    changed_.notify_all();
                }
                pcap_pkthdr* header;
                const u_char* data;
                // 1 means a record was read; the end of the stream and a read error both end the
                // loop.
                while (pcap_next_ex(pcap, &header, &data) == 1) {
                    std::lock_guard lock(mutex_);
                    ++packets;
                    changed_.notify_all();
                }
                pcap_close(pcap);
            }
        }
        // Both ways of reading come through here, even when the pcap header was refused, or
        // waitForEnd would run into its timeout.
        std::lock_guard lock(mutex_);
        ++readersDone;
        changed_.notify_all();
    }

    Reading reading_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> readers_;
};

}  // namespace pallex::test
