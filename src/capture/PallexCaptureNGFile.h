// The pcapng writer: a Section Header Block at once, an Interface Description Block lazily before the first
// packet of each interface name, an Enhanced Packet Block per packet. Same threading as PallexCaptureFile.
//
// Blocks are assembled in a pending buffer and leave in one write when the buffer would overflow and on
// flush(), which the packet queue calls each time it runs empty. So frames that were already waiting in the
// queue go out together, and none that the queue has finished with stays behind while the capture is idle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/PallexCaptureFile.h"
#include "platform/UniqueFd.h"

namespace pallex {

class PallexCaptureNGFile final : public PallexCaptureFile {
public:
    // The largest block assembled: snapshot length plus room for headers and options.
    static constexpr std::size_t kBlockBufferSize = 65535 + 4096;

    static Ptr initWithPath(const std::string& path, std::int64_t dataLinkType);
    static Ptr initWithFileHandle(int fileHandle, std::int64_t dataLinkType);

    ~PallexCaptureNGFile() override;

    void dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, const char* ifname,
                        std::int32_t dlt) override;
    void flush() override;
    void close() override;

    // The section header's texts, computed once per process.
    static const std::string& hardwareText();
    static const std::string& osText();

private:
    struct Interface {
        std::string name;
        std::int64_t dlt;
        std::uint32_t id;
    };

    PallexCaptureNGFile(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd);
    void writeSectionHeader();
    const Interface& interfaceFor(const char* ifname, std::int32_t dlt);
    std::uint8_t* reserve(std::size_t length);
    bool writeAll(const std::uint8_t* bytes, std::size_t length);

    UniqueFd fd_;
    std::vector<Interface> interfaces_;
    std::size_t lastInterface_ = 0;  // most packets come from the interface of the one before
    std::unique_ptr<std::uint8_t[]> pending_;
    std::size_t pendingLength_ = 0;
};

}  // namespace pallex
