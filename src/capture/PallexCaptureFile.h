// Capture file writers. PallexCaptureFile writes classic pcap and owns the output both formats share; its
// subclass PallexCaptureNGFile (PallexCaptureNGFile.h) writes pcapng. The capture controller creates and
// closes a writer on its own thread and writes to it only from the packet-queue worker, after waiting for
// that queue to drain; writers have no locks of their own (a file's write-behind thread keeps its own state
// under its own lock). abandon() is the one operation for any thread.
//
// Records are assembled in a pending buffer and leave in one write when the buffer would overflow and on
// flush() or startFlush(), which the packet queue calls each time it runs empty; a record larger than the
// buffer goes out on its own. A regular file's buffers are written by a write-behind thread of the writer's
// own (FileWriteBehind), in order; a stream's are written at once. A failed write leaves the file cut back to
// its last whole record, and frames()/size() count what it then holds; with write-behind, the failure shows
// at the next call that hands a buffer over or waits.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/FileWriteBehind.h"
#include "capture/PallexPacket.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PallexCaptureFile {
public:
    using Ptr = std::unique_ptr<PallexCaptureFile>;
    // The classic header's snapshot length, as tcpdump writes it (libpcap's largest): readers cut frames to
    // it, so it must cover what is written. Longer frames are cut to it, their original length kept.
    static constexpr std::uint32_t kClassicSnapshotLength = 262144;
    static constexpr std::chrono::milliseconds kDefaultWriteTimeout{2000};
    // Until a stream's reader has first made room: an analyser takes seconds to start reading.
    static constexpr std::chrono::milliseconds kDefaultStartTimeout{15000};

    // The format follows LegacyCaptureFileFormat, read at each call: set → classic pcap, else pcapng.
    // The file is created afresh (never an existing one: the caller chooses a unique name), readable by the
    // user alone, and locked (flock LOCK_EX) until the writer is destroyed, so that a file still locked
    // belongs to a running capture and an unlocked one was left by a run that ended abnormally.
    // snapshotLength is the source's (pcapng interface descriptions), 0 for none.
    static Result<Ptr> createCaptureFile(const std::string& path, std::int64_t dataLinkType,
                                         std::uint32_t snapshotLength = 0);
    // The same, logging the reason and returning no writer when the file cannot be created.
    static Ptr createCaptureFileWithPath(const std::string& path, std::int64_t dataLinkType);
    // Takes over the descriptor (the write end of a pipe into a live analyser, for instance): the writer
    // closes it on close(), and also when it cannot be created. The descriptor is made non-blocking: a write
    // that finds no room for writeTimeout() fails with ETIMEDOUT instead of holding the packet queue.
    static Result<Ptr> createCaptureFile(int fileHandle, std::int64_t linkType,
                                         std::uint32_t snapshotLength = 0);
    static Ptr createCaptureFileWithFileHandle(int fileHandle, std::int64_t linkType);

    // Classic pcap writers. initWithPath replaces a file that exists (fixtures, tools); captures use the
    // factory above.
    static Ptr initWithPath(const std::string& path, std::int64_t dataLinkType);
    static Ptr initWithFileHandle(int fileHandle, std::int64_t linkDataType);

    virtual ~PallexCaptureFile();
    PallexCaptureFile(const PallexCaptureFile&) = delete;
    PallexCaptureFile& operator=(const PallexCaptureFile&) = delete;

    // Writes one packet: capturedLength bytes of data. Does nothing once closed or after a write error.
    // Classic files ignore ifname and dlt: every record is filed under the file's link type.
    virtual void dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                                std::int32_t dlt);
    void dumpPacket(const PallexPacket& packet) {
        dumpWithHeader(packet.header(), packet.data(), packet.interfaceName(),
                       static_cast<std::int32_t>(packet.dlt()));
    }

    // Pushes out what the writer holds back so that a reader at the other end sees it; returns once it is
    // written (or has failed).
    void flush();
    // The same without waiting for a file's write-behind thread to write it: a reader sees it moments later.
    void startFlush();
    // Flushes and ends the output; safe to call again. A stream's descriptor is closed here (its reader sees
    // the end); a file's stays open, and locked, until the writer is destroyed.
    void close();
    // Deletes the file at path(), ignoring errors.
    void remove();

    // Any thread: a write waiting for a stalled reader gives up at once (ECANCELED), and so does every later
    // one. Used when the capture is stopped.
    void abandon();
    // How long a write waits for a stream's reader to make room, once that reader has been seen reading;
    // before, startTimeout() applies. Setting the write timeout sets both.
    std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }
    std::chrono::milliseconds startTimeout() const { return startTimeout_; }
    void setWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = startTimeout_ = timeout; }
    void setStartTimeout(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

    bool isOpen() const { return open_; }
    // Bytes of packet records written (file and section headers not counted).
    std::uint64_t size() const { return size_; }
    // Packets written.
    std::uint64_t frames() const { return frames_; }
    // Frames accepted earlier that a failed write then took back out of the file (and out of frames()): the
    // ones still in the buffer when it could not leave. Returned once: the caller counts them as dropped.
    std::uint64_t takeFramesTakenBack() { return std::exchange(framesTakenBack_, 0); }
    const std::optional<std::string>& path() const { return path_; }
    std::chrono::system_clock::time_point creationTime() const { return creationTime_; }
    std::int64_t dataLinkType() const { return dataLinkType_; }
    // The first write error (disk full, reader of a pipe gone, reader stalled). Once set the writer writes
    // nothing more, so the file holds exactly what was written before it; the controller ends the capture
    // with this message.
    const std::optional<Error>& writeError() const { return writeError_; }

protected:
    enum class Creation { Exclusive, Replace };

    PallexCaptureFile(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd);
    // Opens path for a new writer; the message is the one the initialisers log.
    static Result<UniqueFd> openPath(const std::string& path, Creation creation, const char* what);
    // Takes over fileHandle for a stream writer; the descriptor is closed on failure.
    static Result<UniqueFd> adoptHandle(int fileHandle, const char* what);

    // Queues one record made of parts. frame: it is a packet, counted in frames() and, with countedBytes, in
    // size(). False after a write error (nothing more is queued).
    bool appendRecord(const iovec* parts, int count, bool frame, std::uint64_t countedBytes);
    // Writes the leading content (file or section header) at once.
    void writeLeadingRecord(const std::uint8_t* bytes, std::size_t length);
    bool writable() const { return open_ && !writeError_; }

    std::optional<std::string> path_;
    std::chrono::system_clock::time_point creationTime_;
    std::int64_t dataLinkType_;
    std::uint64_t size_ = 0;
    std::uint64_t frames_ = 0;
    bool open_ = false;
    std::optional<Error> writeError_;

private:
    void openClassic();
    // Write-behind: waits for the thread, and after a failure cuts the file back as a failed flush would.
    void settleWriteBehind();
    // Writes the parts whole; returns how many bytes went out, and sets writeError_ when not all did.
    std::size_t writeAll(iovec* parts, int count);
    bool waitUntilWritable();
    void setWriteError(int code, const std::string& reason);
    // After a failed write: the file is cut back to committed_ + kept bytes and the records not kept are
    // taken out of the counts.
    void keepWhole(std::size_t keptBytes, std::uint64_t lostFrames, std::uint64_t lostBytes);
    std::string outputDescription() const;

    UniqueFd fd_;
    UniqueFd wake_;  // eventfd: abandon() wakes a writer waiting for a stream's reader
    std::atomic<bool> abandoned_{false};
    std::chrono::milliseconds writeTimeout_ = kDefaultWriteTimeout;
    std::chrono::milliseconds startTimeout_ = kDefaultStartTimeout;
    bool readerSeen_ = false;  // the stream's reader has made room at least once
    FileWriteBehind::Buffer pending_;
    std::unique_ptr<FileWriteBehind> writeBehind_;  // regular files only
    std::uint64_t committed_ = 0;  // bytes of the output known to hold whole records
    std::uint64_t framesTakenBack_ = 0;
};

}  // namespace pallex
