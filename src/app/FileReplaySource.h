// Replays a saved capture (pcap or pcapng) through the capture controller as if it were a live source:
// frames keep their timestamps, interface names and link types. The input is a file, standard input ("-"),
// or any descriptor already open (a pipe); its format is told from its first bytes without seeking. Its
// reader runs on its own named thread ("pallex-replay") and follows the source contract of CaptureSource.h;
// start() and stopCapture() are called on the main thread. Reading a regular file, the reader runs the packet
// queue's operations itself (SerialQueue::runOperations).
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/CaptureSource.h"
#include "capture/PallexPacket.h"
#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

class AppDelegate;

class FileReplaySource final : public CaptureSource {
public:
    // path "-" reads standard input.
    FileReplaySource(AppDelegate& controller, QString path);
    // Reads from input (a pipe, say); name is used in messages.
    FileReplaySource(AppDelegate& controller, UniqueFd input, QString name);
    ~FileReplaySource() override;

    // Opens the input and starts the reader thread. A file is checked here, and an error names it and the
    // reason; a stream is judged by the reader thread as it arrives, and its errors come as readError().
    std::optional<Error> start();
    void stopCapture() override;
    // A live stream whose capture begins when its reader starts, with this link type, rather than at its first
    // frame (so a quiet source still shows that it captures). Before start().
    void beginAtOnce(std::int64_t dataLinkType) { beginAtOnce_ = dataLinkType; }
    // Waits until the reader has read to the end of the input and finalized the capture (it is not asked to
    // stop).
    void join();

    std::uint64_t framesRead() const { return framesRead_.load(); }
    // A read error that ended the replay early (a truncated or malformed file, an unsupported link type).
    std::optional<Error> readError() const;

    // How the input's first bytes say it is to be read.
    enum class Format { Pcapng, Pcap, Libpcap };
    struct Detected {
        Format format = Format::Libpcap;
        std::vector<std::uint8_t> prefix;  // the bytes read to tell, handed on to the reader
        std::int64_t dataLinkType = 0;     // Pcap: the DLT its header names
    };

private:
    Result<Detected> detect(int fd) const;
    std::optional<Error> checkWithLibpcap() const;
    void read(Detected detected);
    void readPcapng(std::span<const std::uint8_t> prefix);
    // A classic file in this machine's byte order, by our own reader.
    void readPcap(std::span<const std::uint8_t> prefix, std::int64_t dataLinkType);
    // Through libpcap: files in the other byte order and old versions.
    void readPcapWithLibpcap(std::span<const std::uint8_t> prefix);
    // Starts the capture, unless its link type cannot be written: then the replay ends with that error.
    bool beginCapture(std::int64_t dataLinkType);
    // Adds a frame to the burst being built, handing the burst over first when the frame would overflow it
    // and waiting for room in the queue before a new burst begins.
    template <typename Make>
    void deliver(std::uint32_t bytes, Make&& make);
    void handOver();
    void endReading();
    void waitForQueueRoom();
    void setReadError(Error error);

    AppDelegate& controller_;
    const QString path_;  // empty for a descriptor
    const QString name_;  // for messages
    std::optional<std::int64_t> beginAtOnce_;
    bool began_ = false;  // reader thread: the capture has been created
    UniqueFd input_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> framesRead_{0};
    mutable std::mutex errorMutex_;
    std::optional<Error> readError_;
    // Reader thread only.
    // A regular file waits for nothing but the reader: the reader writes its frames itself. A pipe may be a
    // live source that must be read on while the frames are written.
    bool inputIsFile_ = false;
    std::vector<PallexPacket::Ptr> burst_;
    std::size_t burstBytes_ = 0;
    PallexPacket::Clock::time_point arrival_;  // one clock read per burst: it only orders merged sources
    std::unique_ptr<NamedThread> reader_;
};

}  // namespace pallex
