#include "capture/PallexPacket.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "capture/AdaptiveSlicing.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

void* PallexPacket::operator new(std::size_t size, Trailing, std::size_t extra) {
    return ::operator new(size + extra);
}

void PallexPacket::operator delete(void* memory, Trailing, std::size_t) { ::operator delete(memory); }

void PallexPacket::operator delete(void* memory) { ::operator delete(memory); }

PallexPacket::Clock::time_point PallexPacket::now() {
    // The arrival time only feeds the sequencer's hold-back (tenths of a second), so the coarse clock, a few
    // nanoseconds instead of a full clock read per frame, is exact enough.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

PallexPacket::PallexPacket(const PacketHeader& header, const std::uint8_t* data, std::string_view ifname,
                           std::int32_t dlt, Clock::time_point arrivalTime)
    : header_(header),
      dataLength_(header.capturedLength),
      nameLength_(static_cast<std::uint32_t>(ifname.size())),
      dlt_(dlt),
      arrivalTime_(arrivalTime),
      // Unsigned arithmetic: a corrupt header from a stream must not be undefined behaviour.
      timestamp_(static_cast<std::uint64_t>(header.seconds) * 1000000u +
                 static_cast<std::uint64_t>(static_cast<std::int64_t>(header.microseconds))) {
    if (dataLength_ > 0) std::memcpy(bytes(), data, dataLength_);
    char* nameBytes = reinterpret_cast<char*>(bytes() + dataLength_);
    if (!ifname.empty()) std::memcpy(nameBytes, ifname.data(), ifname.size());
    nameBytes[ifname.size()] = '\0';
}

PallexPacket::Ptr PallexPacket::make(const PacketHeader& header, const std::uint8_t* data, const char* ifname,
                                     std::int32_t dlt, Clock::time_point arrivalTime) {
    PacketHeader copy = header;
    if (data == nullptr) copy.capturedLength = 0;
    const std::string_view name = ifname != nullptr ? std::string_view(ifname) : std::string_view();
    const std::size_t extra = copy.capturedLength + name.size() + 1;
    return Ptr(new (Trailing{}, extra) PallexPacket(copy, data, name, dlt, arrivalTime));
}

PallexPacket::Ptr PallexPacket::initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data,
                                                   const char* ifname, std::int32_t dlt,
                                                   Clock::time_point arrivalTime) {
    const PacketHeader copy{static_cast<std::int64_t>(header.ts.tv_sec), static_cast<std::int32_t>(header.ts.tv_usec),
                            header.caplen, header.len};
    return make(copy, data, ifname, dlt, arrivalTime);
}

PallexPacket::Ptr PallexPacket::initWithPcapHeader(const pcap_pkthdr& header, const std::uint8_t* data,
                                                   const char* ifname, std::int32_t dlt) {
    return initWithPcapHeader(header, data, ifname, dlt, now());
}

PallexPacket::Ptr PallexPacket::initWithHeader(const PacketHeader& header, const std::uint8_t* data,
                                               const char* ifname, std::int32_t dlt, Clock::time_point arrivalTime) {
    return make(header, data, ifname, dlt, arrivalTime);
}

PallexPacket::Ptr PallexPacket::initWithHeader(const PacketHeader& header, const std::uint8_t* data,
                                               const char* ifname, std::int32_t dlt) {
    return make(header, data, ifname, dlt, now());
}

void PallexPacket::main() {
    if (isCancelled()) return;
    // Read at every run, so turning slicing on or off takes effect with the next frame.
    static const std::atomic<bool>& slicing =
        Preferences::standard().liveBool(PreferenceKey::EnableAdaptivePacketSlicing);
    if (slicing.load(std::memory_order_relaxed)) {
        header_.capturedLength =
            adaptiveSlicedLength(bytes(), header_.capturedLength, header_.originalLength, dlt_);
    }
    if (delegate_ != nullptr) delegate_->didProcessPacket(*this);
}

}  // namespace pallex
