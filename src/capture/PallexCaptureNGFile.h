// The pcapng writer: a Section Header Block at once, an Interface Description Block lazily before the first
// packet of each interface name, an Enhanced Packet Block per packet. Same threading and output as
// PallexCaptureFile; frames are written whole whatever their length.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/PallexCaptureFile.h"

namespace pallex {

class PallexCaptureNGFile final : public PallexCaptureFile {
public:
    // Replace a file that exists (fixtures, tools); captures use PallexCaptureFile::createCaptureFile.
    static Ptr initWithPath(const std::string& path, std::int64_t dataLinkType);
    static Ptr initWithFileHandle(int fileHandle, std::int64_t dataLinkType);
    // A writer on an output already opened; snapshotLength goes into the interface descriptions (0: none).
    static Ptr create(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd,
                      std::uint32_t snapshotLength);

    void dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                        std::int32_t dlt) override;

    // The section header's texts, computed once per process.
    static const std::string& hardwareText();
    static const std::string& osText();

private:
    struct Interface {
        InterfaceName name;
        std::int64_t dlt;
        std::uint32_t id;
    };

    PallexCaptureNGFile(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd,
                        std::uint32_t snapshotLength);
    void writeSectionHeader();
    // Null when the description could not be written (a write error).
    const Interface* interfaceFor(InterfaceName ifname, std::int32_t dlt);

    std::uint32_t snapshotLength_;
    std::vector<Interface> interfaces_;
    std::size_t lastInterface_ = 0;  // most packets come from the interface of the one before
};

}  // namespace pallex
