// Replays a saved capture (pcap or pcapng) through the capture controller as if it were a live source:
// frames keep their timestamps, interface names and link types. Its reader runs on its own named thread and
// follows the source contract of CaptureSource.h; stopCapture() is called on the main thread.
#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/CaptureSource.h"
#include "capture/PallexPacket.h"
#include "platform/NamedThread.h"
#include "platform/Result.h"

namespace pallex {

class AppDelegate;

class FileReplaySource final : public CaptureSource {
public:
    FileReplaySource(AppDelegate& controller, QString path);
    ~FileReplaySource() override;

    // Checks that the file opens and starts the reader thread; an error names the file and the reason.
    std::optional<Error> start();
    void stopCapture() override;

    std::uint64_t framesRead() const { return framesRead_.load(); }
    // A read error that ended the replay early (a truncated or malformed file).
    std::optional<Error> readError() const;

private:
    void readPcapng(int fd);
    // A classic file: our own reader when it can take it, else libpcap. dataLinkType is libpcap's for it.
    void readPcap(int fd, int dataLinkType);
    // Through libpcap: files in the other byte order and old versions.
    void readPcapWithLibpcap();
    // Counts the burst, waits for room and hands it to the queue.
    void handOver(std::vector<PallexPacket::Ptr>& burst);
    void waitForQueueRoom();
    void setReadError(Error error);

    AppDelegate& controller_;
    const QString path_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> framesRead_{0};
    mutable std::mutex errorMutex_;
    std::optional<Error> readError_;
    std::unique_ptr<NamedThread> reader_;
};

}  // namespace pallex
