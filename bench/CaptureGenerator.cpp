// Synthetic radiotap captures for the benchmarks. Single-threaded, on the caller's thread. Field layouts
// follow radiotap's natural alignment (offsets counted from the start of the radiotap header).
#include "CaptureGenerator.h"

#include <pcap/pcap.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pallex::bench {
namespace {

constexpr int kDltRadiotap = 127;
constexpr int kSnapshotLength = 65535;
constexpr std::int64_t kFirstSecond = 1700000000;  // a fixed start, so files do not depend on the clock

// SplitMix64: the same sequence for a seed everywhere, which the standard distributions do not promise.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }
    bool percent(std::uint32_t p) { return below(100) < p; }

private:
    std::uint64_t state_;
};

// One frame being assembled; the largest frame is well under its capacity.
class FrameBytes {
public:
    void clear() { size_ = 0; }
    std::uint32_t size() const { return size_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* at(std::uint32_t offset) { return bytes_.data() + offset; }

    void put8(std::uint32_t v) { bytes_[size_++] = static_cast<std::uint8_t>(v); }
    void put16(std::uint32_t v) {
        put8(v);
        put8(v >> 8);
    }
    void put32(std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    }
    void put16be(std::uint32_t v) {
        put8(v >> 8);
        put8(v);
    }
    void put32be(std::uint32_t v) {
        put16be(v >> 16);
        put16be(v & 0xFFFF);
    }
    void put64(std::uint64_t v) {
        put32(static_cast<std::uint32_t>(v));
        put32(static_cast<std::uint32_t>(v >> 32));
    }
    void putBytes(const std::uint8_t* p, std::uint32_t n) {
        std::memcpy(bytes_.data() + size_, p, n);
        size_ += n;
    }
    void putRandom(Random& random, std::uint32_t n) {
        for (std::uint32_t done = 0; done < n; done += 8) {
            const std::uint64_t word = random.next();
            std::memcpy(bytes_.data() + size_ + done, &word, 8);  // may run past n; overwritten or ignored
        }
        size_ += n;
    }
    // Zeros up to a multiple of alignment counted from start.
    void align(std::uint32_t start, std::uint32_t alignment) {
        while ((size_ - start) % alignment != 0) put8(0);
    }

private:
    std::array<std::uint8_t, 4096> bytes_{};
    std::uint32_t size_ = 0;
};

// Radiotap presence bits.
constexpr std::uint32_t kTsft = 1u << 0;
constexpr std::uint32_t kFlags = 1u << 1;
constexpr std::uint32_t kChannel = 1u << 3;
constexpr std::uint32_t kSignal = 1u << 5;
constexpr std::uint32_t kAntenna = 1u << 11;
constexpr std::uint32_t kRxFlags = 1u << 14;
constexpr std::uint32_t kMcs = 1u << 19;
constexpr std::uint32_t kAmpdu = 1u << 20;
constexpr std::uint32_t kVht = 1u << 21;
constexpr std::uint32_t kRadiotapNamespace = 1u << 29;  // the next word restarts at field 0: per-chain fields
constexpr std::uint32_t kExtension = 1u << 31;

constexpr std::uint8_t kFlagFcsAtEnd = 0x10;
constexpr std::uint8_t kFlagDataPad = 0x20;

enum class Layout { Basic, HtTwoChains, VhtThreeChains };

struct Air {
    std::uint64_t tsft;
    std::uint16_t frequency;
    std::int8_t signal;
};

// One presence word for a plain driver; two or three (one per receive chain after the first) for drivers that
// report HT or VHT and per-chain signal.
void putRadiotap(FrameBytes& f, Layout layout, std::uint8_t flags, const Air& air, Random& random) {
    const std::uint32_t start = f.size();
    f.put8(0);   // version
    f.put8(0);   // pad
    f.put16(0);  // length, set below
    constexpr std::uint32_t kCommon = kTsft | kFlags | kChannel | kSignal;
    const std::uint32_t chains = layout == Layout::Basic ? 0 : layout == Layout::HtTwoChains ? 1 : 2;
    switch (layout) {
        case Layout::Basic:
            f.put32(kCommon);
            break;
        case Layout::HtTwoChains:
            f.put32(kCommon | kRxFlags | kMcs | kRadiotapNamespace | kExtension);
            break;
        case Layout::VhtThreeChains:
            f.put32(kCommon | kRxFlags | kAmpdu | kVht | kRadiotapNamespace | kExtension);
            break;
    }
    for (std::uint32_t chain = 0; chain < chains; ++chain) {
        const bool last = chain + 1 == chains;
        f.put32(kSignal | kAntenna | (last ? 0 : kRadiotapNamespace | kExtension));
    }

    f.align(start, 8);
    f.put64(air.tsft);
    f.put8(flags);
    f.align(start, 2);
    f.put16(air.frequency);
    f.put16(air.frequency < 3000 ? 0x00C0 : 0x0140);  // OFDM + 2 GHz or 5 GHz
    f.put8(static_cast<std::uint8_t>(air.signal));
    if (layout != Layout::Basic) {
        f.align(start, 2);
        f.put16(0);  // RX flags
    }
    if (layout == Layout::HtTwoChains) {
        f.put8(0x07);  // MCS known: bandwidth, index, guard interval
        f.put8(random.below(2));
        f.put8(random.below(16));
    }
    if (layout == Layout::VhtThreeChains) {
        f.align(start, 4);
        f.put32(static_cast<std::uint32_t>(air.tsft >> 10));  // A-MPDU reference
        f.put16(0);                                           // A-MPDU flags
        f.put8(0);                                            // delimiter CRC
        f.put8(0);                                            // reserved
        f.align(start, 2);
        f.put16(0x0044);  // VHT known: guard interval, bandwidth
        f.put8(0);        // VHT flags
        f.put8(4);        // 80 MHz
        f.put8((random.below(10) << 4) | 2);
        f.put8(0);
        f.put8(0);
        f.put8(0);
        f.put8(0);        // coding
        f.put8(0);        // group id
        f.put16(0x1234);  // partial AID
    }
    for (std::uint32_t chain = 0; chain < chains; ++chain) {
        f.put8(static_cast<std::uint8_t>(air.signal - static_cast<std::int8_t>(random.below(6))));
        f.put8(chain);
    }
    const std::uint32_t length = f.size() - start;
    f.at(start)[2] = static_cast<std::uint8_t>(length);
    f.at(start)[3] = static_cast<std::uint8_t>(length >> 8);
}

struct Station {
    std::array<std::uint8_t, 6> address;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : random_(seed) {
        for (auto& station : stations_) {
            const std::uint64_t bits = random_.next();
            std::memcpy(station.address.data(), &bits, 6);
            station.address[0] &= 0xFC;  // unicast, globally administered
        }
    }

    // Builds the next frame into f and returns its original length (the caller's header takes both).
    std::uint32_t next(FrameBytes& f) {
        f.clear();
        const std::uint32_t kind = random_.below(100);
        const std::uint32_t layoutDraw = random_.below(100);
        const Layout layout = layoutDraw < 40   ? Layout::Basic
                              : layoutDraw < 75 ? Layout::HtTwoChains
                                                : Layout::VhtThreeChains;
        tsft_ += random_.between(5, 300);
        const Air air{tsft_, static_cast<std::uint16_t>(random_.percent(60) ? 5180 : 2437),
                      static_cast<std::int8_t>(-30 - static_cast<int>(random_.below(60)))};
        if (kind < 55) return qosData(f, layout, air);
        if (kind < 90) return control(f, layout, air, kind);
        return beacon(f, layout, air);
    }

    std::uint64_t microseconds() const { return tsft_; }

private:
    const Station& anyStation() {
        return stations_[random_.below(static_cast<std::uint32_t>(stations_.size()))];
    }
    const Station& accessPoint() { return stations_[random_.below(2)]; }
    void putAddress(FrameBytes& f, const Station& s) { f.putBytes(s.address.data(), 6); }
    void putSequence(FrameBytes& f) { f.put16((sequence_++ & 0xFFF) << 4); }

    // On-air length (802.11 header + body + FCS when present) from a mix of short (acks, DNS), medium and
    // full-size frames.
    std::uint32_t dataLength() {
        const std::uint32_t draw = random_.below(100);
        if (draw < 35) return random_.between(60, 160);
        if (draw < 55) return random_.between(161, 1399);
        return random_.between(1400, 1500);
    }

    // A CCMP header before ciphertext, or LLC/SNAP, IPv4 and UDP (to an unassigned port) before payload, so
    // that analysers see well-formed frames; the rest of the body is random.
    static constexpr std::uint32_t kPlainHeaders = 8 + 20 + 8;
    void putCcmpHeader(FrameBytes& f) {
        const std::uint64_t packetNumber = ++packetNumber_;
        f.put16(static_cast<std::uint32_t>(packetNumber & 0xFFFF));
        f.put8(0);
        f.put8(0x20);  // key 0, extended IV
        f.put32(static_cast<std::uint32_t>(packetNumber >> 16));
    }
    void putPlainHeaders(FrameBytes& f, std::uint32_t bodyLength) {
        static constexpr std::uint8_t kLlcSnapIpv4[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        f.putBytes(kLlcSnapIpv4, sizeof kLlcSnapIpv4);
        const std::uint32_t ipLength = bodyLength - 8;
        f.put8(0x45);
        f.put8(0);
        f.put16be(ipLength);
        f.put16be(random_.below(0x10000));  // identification
        f.put16be(0x4000);                  // don't fragment
        f.put8(64);                         // TTL
        f.put8(17);                         // UDP
        f.put16(0);                         // checksum not set
        f.put32be(0x0A000000 | random_.below(256));
        f.put32be(0x0A000000 | random_.below(256));
        f.put16be(42000);
        f.put16be(42000);
        f.put16be(ipLength - 20);
        f.put16(0);  // no UDP checksum
    }

    std::uint32_t qosData(FrameBytes& f, Layout layout, const Air& air) {
        const bool fcs = random_.percent(50);
        const bool pad = random_.percent(25);
        const std::uint32_t onAir = dataLength();
        const std::uint8_t flags =
            static_cast<std::uint8_t>((fcs ? kFlagFcsAtEnd : 0) | (pad ? kFlagDataPad : 0));
        putRadiotap(f, layout, flags, air, random_);

        const std::uint32_t header = f.size();
        constexpr std::uint32_t kHeaderLength = 26;
        const std::uint32_t bodyLength = onAir - kHeaderLength - (fcs ? 4 : 0);
        const bool toAp = random_.percent(50);
        // Bodies too short for the plain headers below are sent encrypted.
        const bool isProtected = random_.percent(60) || bodyLength < kPlainHeaders;
        f.put8(0x88);  // QoS data
        f.put8((toAp ? 0x01 : 0x02) | (isProtected ? 0x40 : 0));
        f.put16(random_.between(40, 320));
        const Station& ap = accessPoint();
        const Station& station = anyStation();
        putAddress(f, toAp ? ap : station);
        putAddress(f, toAp ? station : ap);
        putAddress(f, ap);
        putSequence(f);
        f.put16(random_.below(8));  // QoS control: TID
        if (pad) f.put16(0);        // not covered by the FCS

        const std::uint32_t body = f.size();
        if (isProtected) {
            putCcmpHeader(f);
        } else {
            putPlainHeaders(f, bodyLength);
        }
        f.putRandom(random_, bodyLength - (f.size() - body));
        if (fcs) {
            uLong crc = crc32(0L, f.at(header), kHeaderLength);
            crc = crc32(crc, f.at(body), bodyLength);
            f.put32(static_cast<std::uint32_t>(crc));
        }
        return f.size();
    }

    // kind is 55-89: ACK most often, then RTS and CTS.
    std::uint32_t control(FrameBytes& f, Layout layout, const Air& air, std::uint32_t kind) {
        putRadiotap(f, layout, 0, air, random_);
        const std::uint8_t subtype = kind < 75 ? 0xD4 : kind < 83 ? 0xB4 : 0xC4;  // ACK, RTS, CTS
        f.put8(subtype);
        f.put8(0);
        f.put16(subtype == 0xD4 ? 0 : random_.between(100, 3000));
        putAddress(f, anyStation());
        if (subtype == 0xB4) putAddress(f, anyStation());
        return f.size();
    }

    std::uint32_t beacon(FrameBytes& f, Layout layout, const Air& air) {
        putRadiotap(f, layout, 0, air, random_);
        const std::uint32_t header = f.size();
        const std::uint32_t target = random_.between(200, 300);
        const Station& ap = accessPoint();
        f.put8(0x80);
        f.put8(0);
        f.put16(0);
        static constexpr std::uint8_t kBroadcast[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.putBytes(kBroadcast, 6);
        putAddress(f, ap);
        putAddress(f, ap);
        putSequence(f);
        f.put64(air.tsft);
        f.put16(100);     // beacon interval
        f.put16(0x0411);  // ESS, privacy, short slot time

        const std::uint32_t ssidLength = random_.between(4, 16);
        f.put8(0);
        f.put8(ssidLength);
        for (std::uint32_t i = 0; i < ssidLength; ++i) f.put8('a' + random_.below(26));
        static constexpr std::uint8_t kRates[] = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        static constexpr std::uint8_t kDsAndTim[] = {3, 1, 6, 5, 4, 0, 1, 0, 0};
        static constexpr std::uint8_t kRsnCcmpPsk[] = {48,   20,   1,    0,    0x00, 0x0F, 0xAC, 4,
                                                       1,    0,    0x00, 0x0F, 0xAC, 4,    1,    0,
                                                       0x00, 0x0F, 0xAC, 2,    0x0C, 0x00};
        f.putBytes(kRates, sizeof kRates);
        f.putBytes(kDsAndTim, sizeof kDsAndTim);
        f.putBytes(kRsnCcmpPsk, sizeof kRsnCcmpPsk);
        f.put8(45);  // HT capabilities
        f.put8(26);
        f.putRandom(random_, 26);
        f.put8(61);  // HT operation
        f.put8(22);
        f.putRandom(random_, 22);
        // A vendor element brings the frame to its target length, as WPS and vendor elements do on air.
        const std::uint32_t used = f.size() - header + 2;
        const std::uint32_t vendorLength = target > used + 4 ? target - used : 4;
        f.put8(221);
        f.put8(vendorLength);
        f.put8(0x02);  // a locally administered OUI: no analyser interprets the contents
        f.put8(0x00);
        f.put8(0x00);
        f.putRandom(random_, vendorLength - 3);
        return f.size();
    }

    Random random_;
    std::array<Station, 16> stations_{};
    std::uint64_t tsft_ = 0;
    std::uint64_t packetNumber_ = 0;
    std::uint32_t sequence_ = 0;
};

}  // namespace

std::optional<Error> generateCapture(const std::string& path, std::uint64_t frames, std::uint64_t seed) {
    std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(kDltRadiotap, kSnapshotLength),
                                                        &pcap_close);
    if (!dead) return Error{ENOMEM, "pcap_open_dead failed"};
    std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> out(pcap_dump_open(dead.get(), path.c_str()),
                                                                   &pcap_dump_close);
    if (!out) return Error{EIO, pcap_geterr(dead.get())};

    Generator generator(seed);
    FrameBytes frame;
    for (std::uint64_t i = 0; i < frames; ++i) {
        pcap_pkthdr header{};
        header.len = generator.next(frame);
        header.caplen = frame.size();
        // Monotonic: the capture clock is the TSFT counter, which only moves forward.
        const std::uint64_t microseconds = generator.microseconds();
        header.ts.tv_sec =
            static_cast<time_t>(kFirstSecond + static_cast<std::int64_t>(microseconds / 1000000));
        header.ts.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
        pcap_dump(reinterpret_cast<u_char*>(out.get()), &header, frame.data());
    }
    if (pcap_dump_flush(out.get()) != 0 || std::ferror(pcap_dump_file(out.get())) != 0) {
        return Error{errno, "writing " + path + ": " + std::strerror(errno)};
    }
    return std::nullopt;
}

}  // namespace pallex::bench
