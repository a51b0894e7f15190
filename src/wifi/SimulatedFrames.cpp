// Frame building for the simulated radio. Pure: any thread (the radio's generator thread).
#include "wifi/SimulatedFrames.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "capture/RadiotapIterator.h"

namespace pallex::simulated {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put8(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
}
void putLe16(Bytes& b, unsigned v) {
    put8(b, v & 0xFFu);
    put8(b, (v >> 8) & 0xFFu);
}
void putLe32(Bytes& b, std::uint32_t v) {
    putLe16(b, v & 0xFFFFu);
    putLe16(b, v >> 16);
}
void putLe64(Bytes& b, std::uint64_t v) {
    putLe32(b, static_cast<std::uint32_t>(v));
    putLe32(b, static_cast<std::uint32_t>(v >> 32));
}
void putMac(Bytes& b, const MacAddress& mac) {
    b.insert(b.end(), mac.begin(), mac.end());
}

// The radiotap fields every frame carries, in the layout mac80211 writes them.
constexpr std::uint32_t kPresentFields = 1u << RadiotapIterator::kTsft | 1u << RadiotapIterator::kFlags |
                                         1u << RadiotapIterator::kRate | 1u << RadiotapIterator::kChannel |
                                         1u << RadiotapIterator::kDbmAntennaSignal |
                                         1u << RadiotapIterator::kRxFlags;
// Channel flags as mac80211 sets them: 5 and 6 GHz are both reported as 5 GHz OFDM.
constexpr unsigned kChannelCck = 0x0020;
constexpr unsigned kChannelOfdm = 0x0040;
constexpr unsigned kChannel2GHz = 0x0080;
constexpr unsigned kChannel5GHz = 0x0100;

// rateHalfMbps: the legacy rate in units of 500 kb/s.
void appendRadiotap(Bytes& b, const Reception& r, unsigned rateHalfMbps) {
    put8(b, 0);  // version
    put8(b, 0);  // pad
    putLe16(b, kRadiotapLength);
    putLe32(b, kPresentFields);
    putLe64(b, r.tsft);  // offset 8, 8-aligned
    put8(b, RadiotapIterator::kFlagFcsAtEnd);
    put8(b, rateHalfMbps);
    // 1, 2, 5.5 and 11 Mb/s are DSSS/CCK rates; everything else is OFDM.
    const bool cck = rateHalfMbps == 2 || rateHalfMbps == 4 || rateHalfMbps == 11 || rateHalfMbps == 22;
    const unsigned channelFlags = r.band == WiFiBand::Band2GHz
                                      ? kChannel2GHz | (cck ? kChannelCck : kChannelOfdm)
                                      : kChannel5GHz | kChannelOfdm;
    putLe16(b, static_cast<unsigned>(r.frequency));
    putLe16(b, channelFlags);
    put8(b, static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(r.signalDbm, -127, 0))));
    put8(b, 0);     // alignment of the RX flags
    putLe16(b, 0);  // RX flags
    static_assert(kRadiotapLength == 26);
}

void appendFcs(Bytes& b, std::size_t frameStart) {
    const auto* frame = b.data() + frameStart;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), frame, static_cast<uInt>(b.size() - frameStart));
    putLe32(b, static_cast<std::uint32_t>(crc));
}

void putElement(Bytes& b, unsigned id, const std::uint8_t* data, std::size_t length) {
    put8(b, id);
    put8(b, static_cast<unsigned>(length));
    b.insert(b.end(), data, data + length);
}

// A cheap, deterministic filler for ciphertext: it only has to look random.
std::uint64_t nextXorshift(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

void appendBeacon(Bytes& out, const Reception& reception, const SimulatedAccessPoint& ap,
                  std::uint16_t sequenceNumber, std::uint64_t accessPointTsf) {
    const bool is2GHz = ap.channel.channelBand == WiFiBand::Band2GHz;
    // Beacons go out at the lowest mandatory rate: 1 Mb/s (DSSS) in 2.4 GHz, 6 Mb/s (OFDM) elsewhere.
    appendRadiotap(out, reception, is2GHz ? 2 : 12);
    const std::size_t frameStart = out.size();
    putLe16(out, 0x0080);  // management, beacon
    putLe16(out, 0);       // duration
    putMac(out, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    putMac(out, ap.bssid);
    putMac(out, ap.bssid);
    putLe16(out, static_cast<unsigned>(sequenceNumber & 0x0FFFu) << 4);
    putLe64(out, accessPointTsf);
    putLe16(out, static_cast<unsigned>(ap.beaconIntervalTU));
    // ESS and privacy; short preamble and short slot time only mean something in 2.4 GHz.
    putLe16(out, is2GHz ? 0x0431u : 0x0011u);

    const std::string_view ssid = std::string_view(ap.ssid).substr(0, 32);
    putElement(out, 0, reinterpret_cast<const std::uint8_t*>(ssid.data()), ssid.size());
    static constexpr std::uint8_t kRates2GHz[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    static constexpr std::uint8_t kRatesOfdm[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    putElement(out, 1, is2GHz ? kRates2GHz : kRatesOfdm, 8);
    const std::uint8_t dsChannel = static_cast<std::uint8_t>(ap.channel.channelNumber);
    putElement(out, 3, &dsChannel, 1);
    static constexpr std::uint8_t kTim[] = {0x00, 0x01, 0x00, 0x00};  // DTIM count, period, control, bitmap
    putElement(out, 5, kTim, sizeof kTim);
    // RSN: version 1, group CCMP, one pairwise CCMP, one AKM PSK, no capabilities.
    static constexpr std::uint8_t kRsn[] = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                                            0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
    putElement(out, 48, kRsn, sizeof kRsn);
    appendFcs(out, frameStart);
}

void appendQosData(Bytes& out, const Reception& reception, const SimulatedAccessPoint& ap,
                   const MacAddress& station, std::uint16_t sequenceNumber, std::uint64_t packetNumber) {
    appendRadiotap(out, reception, 48);  // 24 Mb/s OFDM
    const std::size_t frameStart = out.size();
    putLe16(out, 0x4288);  // data, QoS data; flags: from DS, protected
    putLe16(out, 44);      // duration, µs
    putMac(out, station);
    putMac(out, ap.bssid);
    putMac(out, ap.bssid);  // source: the access point's own bridge
    putLe16(out, static_cast<unsigned>(sequenceNumber & 0x0FFFu) << 4);
    putLe16(out, 0);  // QoS control: TID 0
    // CCMP header: PN0 PN1, reserved, key ID 0 with the extended IV bit, PN2 … PN5.
    put8(out, packetNumber & 0xFFu);
    put8(out, (packetNumber >> 8) & 0xFFu);
    put8(out, 0);
    put8(out, 0x20);
    for (int shift = 16; shift <= 40; shift += 8) put8(out, (packetNumber >> shift) & 0xFFu);
    const std::size_t bodyLength = static_cast<std::size_t>(std::max(ap.dataFrameBodyLength, 16));
    std::uint64_t state = packetNumber * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 8; i < bodyLength; i += 8) {
        const std::uint64_t word = nextXorshift(state);
        for (std::size_t k = 0; k < 8 && i + k < bodyLength; ++k) put8(out, (word >> (8 * k)) & 0xFFu);
    }
    appendFcs(out, frameStart);
}

}  // namespace pallex::simulated
