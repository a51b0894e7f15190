// Capture file writers. PallexCaptureFile writes classic pcap through libpcap; its subclass PallexCaptureNGFile
// (PallexCaptureNGFile.h) writes pcapng. The capture controller creates and closes a writer on its own thread
// and writes to it only from the packet-queue worker, after waiting for that queue to drain; writers have no
// locks of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/PallexPacket.h"
#include "platform/Result.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace pallex {

class PallexCaptureFile {
public:
    using Ptr = std::unique_ptr<PallexCaptureFile>;
    static constexpr std::uint32_t kSnapshotLength = 65535;

    // The format follows LegacyCaptureFileFormat, read at each call: set → classic pcap, else pcapng.
    // Returns no writer (and logs why) when the output cannot be opened.
    static Ptr createCaptureFileWithPath(const std::string& path, std::int64_t dataLinkType);
    // Takes over the descriptor (the write end of a pipe into a live analyser, for instance): the writer closes
    // it on close(), and also when it cannot be created.
    static Ptr createCaptureFileWithFileHandle(int fileHandle, std::int64_t linkType);

    // The same, saying why when the output cannot be created (EEXIST when the path is taken).
    static Result<Ptr> createCaptureFile(const std::string& path, std::int64_t dataLinkType);

    // Classic pcap writers.
    static Ptr initWithPath(const std::string& path, std::int64_t dataLinkType);
    static Ptr initWithFileHandle(int fileHandle, std::int64_t linkDataType);

    virtual ~PallexCaptureFile();
    PallexCaptureFile(const PallexCaptureFile&) = delete;
    PallexCaptureFile& operator=(const PallexCaptureFile&) = delete;

    // Writes one packet: capturedLength bytes of data. Does nothing once closed or after a write error.
    // Classic files ignore ifname and dlt: every record is filed under the file's link type.
    virtual void dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, const char* ifname,
                                std::int32_t dlt);
    void dumpPacket(const PallexPacket& packet) {
        dumpWithHeader(packet.header(), packet.data(), packet.interfaceCString(),
                       static_cast<std::int32_t>(packet.dlt()));
    }

    // Pushes out what the writer holds back so that a reader at the other end sees it. The packet queue calls
    // this whenever it runs empty.
    virtual void flush();
    // Flushes and closes the output; safe to call again.
    virtual void close();
    // Any thread: a write waiting for a stalled reader gives up at once.
    virtual void abandon() {}
    // Deletes the file at path(), ignoring errors.
    void remove();

    bool isOpen() const { return open_; }
    // Bytes of packet records written (file and section headers not counted).
    std::uint64_t size() const { return size_; }
    // Packets handed to the open writer.
    std::uint64_t frames() const { return frames_; }
    const std::optional<std::string>& path() const { return path_; }
    std::chrono::system_clock::time_point creationTime() const { return creationTime_; }
    std::int64_t dataLinkType() const { return dataLinkType_; }
    // The first write error (disk full, reader of a pipe gone). Once set the writer writes nothing more, so the
    // file holds exactly what was written before it; the controller ends the capture with this message.
    const std::optional<Error>& writeError() const { return writeError_; }

protected:
    PallexCaptureFile(std::optional<std::string> path, std::int64_t dataLinkType);
    void setWriteError(int code);
    std::string outputDescription() const;

    std::optional<std::string> path_;
    std::chrono::system_clock::time_point creationTime_;
    std::int64_t dataLinkType_;
    std::uint64_t size_ = 0;
    std::uint64_t frames_ = 0;
    bool open_ = false;
    std::optional<Error> writeError_;

private:
    struct PcapCloser {
        void operator()(pcap_t* device) const;
    };
    struct DumperCloser {
        void operator()(pcap_dumper_t* dumper) const;
    };
    bool openClassic(int fileHandle);

    std::unique_ptr<pcap_t, PcapCloser> device_;
    std::unique_ptr<pcap_dumper_t, DumperCloser> dumpfile_;
};

}  // namespace pallex
