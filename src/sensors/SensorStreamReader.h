// Reads the capture a remote sensor streams (a pcap or pcapng stream on a pipe) on a named thread of its own,
// turning every frame into a PallexPacket named after the sensor's interface. Threads: start, interrupt and
// the destructor on any one owner thread; the handlers run on the reader thread, in stream order.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/InterfaceName.h"
#include "capture/PallexPacket.h"
#include "platform/NamedThread.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PcapFileReader;

class SensorStreamReader {
public:
    struct Handlers {
        // The stream's header was read: frames of this link type follow.
        std::function<void(int linkType)> opened;
        // Frames in stream order, a burst at a time: handed over when the stream has nothing more ready (before
        // the reader waits for it) or after kBurst frames, whichever comes first, so a live stream's frames go
        // on at once and a fast one costs one hand-over per burst. What the handler leaves in the vector is
        // released.
        std::function<void(std::vector<PallexPacket::Ptr>& packets)> packets;
        // Once, last. An error when the stream could not be opened as a capture (nothing was opened) or broke
        // off in the middle; nullopt at its end or after interrupt().
        std::function<void(std::optional<Error> error)> ended;
    };

    // threadName as ps shows it; frames are named interfaceName.
    SensorStreamReader(std::string threadName, InterfaceName interfaceName);
    // Interrupts and joins.
    ~SensorStreamReader();
    SensorStreamReader(const SensorStreamReader&) = delete;
    SensorStreamReader& operator=(const SensorStreamReader&) = delete;

    // Takes the stream's read end and starts reading. Once per reader.
    void start(UniqueFd stream, Handlers handlers);
    // Ends the reading after the frame in hand, also when the stream is silent: a reader blocked on a pipe
    // whose writer is stuck is woken as well. Any thread; harmless when not reading.
    void interrupt();
    // Waits for the reader thread to end (its ended handler has run).
    void join();

    static constexpr std::size_t kBurst = 128;

    // Frames read so far.
    std::uint64_t frameCount() const { return frames_.load(std::memory_order_relaxed); }
    // The reader thread, in the packets handler: whether the burst was handed over because it was full, so
    // more of the stream is likely ready to read (else the stream had nothing more, or ended).
    bool moreReady() const;

private:
    struct Stream;
    // Reader thread: tells the format, then reads the stream with one of the two below.
    void readLoop(Handlers& handlers);
    void readPcap(PcapFileReader& reader, int linkType, Handlers& handlers);
    void readWithLibpcap(Handlers& handlers);

    std::string threadName_;
    InterfaceName interfaceName_;
    std::unique_ptr<Stream> stream_;
    std::atomic<std::uint64_t> frames_{0};
    std::optional<NamedThread> thread_;  // last: joined before the stream goes
};

}  // namespace pallex
