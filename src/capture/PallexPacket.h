// One captured frame on its way from a source to the capture file, and the operation the packet queue runs
// for it. A source creates it on its own thread and hands it over; from then on only the packet-queue worker
// (or the sequencer, before that) touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/InterfaceName.h"
#include "platform/Operation.h"

struct pcap_pkthdr;

namespace pallex {

class PallexPacket;

// The four fields of a capture header, with the platform's widths.
struct PacketHeader {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    std::uint32_t capturedLength = 0;
    std::uint32_t originalLength = 0;
};

class PallexPacketDelegate {
public:
    virtual ~PallexPacketDelegate() = default;
    // Packet-queue worker thread: the processed packet is to be written.
    virtual void didProcessPacket(PallexPacket& packet) = 0;
};

class PallexPacket final : public Operation {
    struct Trailing {};  // tag of the allocation that carries the frame bytes after the object

public:
    using Clock = std::chrono::system_clock;
    // Packets live in one allocation each; deleting through Operation releases it.
    using Ptr = std::unique_ptr<PallexPacket>;

    // Copies the header and capturedLength bytes of data. A source resolves each interface's name once and
    // passes the handle; a plain string is resolved at each call.
    static Ptr initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data, InterfaceName ifname,
                                  std::int32_t dlt, Clock::time_point arrivalTime);
    static Ptr initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data, InterfaceName ifname,
                                  std::int32_t dlt);
    static Ptr initWithHeader(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                              std::int32_t dlt, Clock::time_point arrivalTime);
    static Ptr initWithHeader(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname,
                              std::int32_t dlt);

    // Packet-queue worker: slices when EnableAdaptivePacketSlicing is on, then tells the delegate.
    void main() override;

    const PacketHeader& header() const { return header_; }
    // Exactly the originally captured bytes; slicing lowers header().capturedLength, never this.
    const std::uint8_t* data() const { return bytes(); }
    std::uint32_t dataLength() const { return dataLength_; }
    // The memory the packet occupies, its allocation's whole block: what a queue holding it holds.
    std::size_t allocatedSize() const;
    std::string_view interface() const { return interfaceName_.view(); }
    const char* interfaceCString() const { return interfaceName_.c_str(); }
    InterfaceName interfaceName() const { return interfaceName_; }
    std::int64_t dlt() const { return dlt_; }
    void setDlt(std::int64_t dlt) { dlt_ = dlt; }
    Clock::time_point arrivalTime() const { return arrivalTime_; }
    // Microseconds since the epoch, the sequencing key.
    std::uint64_t timestamp() const { return timestamp_; }
    PallexPacketDelegate* delegate() const { return delegate_; }
    // Not owned: the capture controller outlives every packet it is the delegate of (it drains the queue
    // before it goes).
    void setDelegate(PallexPacketDelegate* delegate) { delegate_ = delegate; }

    // The current time as packets take it when the creator passes none.
    static Clock::time_point now();

    static void* operator new(std::size_t size, Trailing, std::size_t extra);
    static void operator delete(void* memory, Trailing, std::size_t extra);
    static void operator delete(void* memory);

private:
    PallexPacket(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname, std::int32_t dlt,
                 Clock::time_point arrivalTime);
    static Ptr make(const PacketHeader& header, const std::uint8_t* data, InterfaceName ifname, std::int32_t dlt,
                    Clock::time_point arrivalTime);

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }

    PacketHeader header_;
    std::uint32_t dataLength_;
    InterfaceName interfaceName_;
    std::int64_t dlt_;
    Clock::time_point arrivalTime_;
    std::uint64_t timestamp_;
    PallexPacketDelegate* delegate_ = nullptr;
};

}  // namespace pallex
