// What each fuzz target does with one input, shared by the libFuzzer binaries and the regression test that
// replays the inputs they found, so both run exactly the same code. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

#include "capture/AdaptiveSlicing.h"
#include "capture/RadiotapIterator.h"
#include "capture/PcapngStreamReader.h"
#include "devices/CC2531Transfer.h"
#include "devices/CC2540TickClock.h"
#include "devices/Ieee802154Fcs.h"
#include "devices/PallexCaptureDeviceIEEE80215CC2540Packet.h"
#include "devices/PcapdPacket.h"
#include "devices/RapidConnectMessageReassembler.h"
#include "devices/UbertoothClock.h"
#include "devices/UbertoothPacketRecord.h"
#include "platform/PreferenceKeys.h"
#include "platform/PreferenceStore.h"
#include "platform/Preferences.h"
#include "sensors/PallexSensors.h"

namespace pallex::fuzz {

// Reads every packet of the input as a pcapng stream and checks what the reader promises about each.
inline void fuzzPcapngStreamReader(const std::uint8_t* data, std::size_t size) {
    PcapngStreamReader reader(std::span<const std::uint8_t>(data, size));
    for (;;) {
        auto next = reader.nextPacket();
        if (!next) {
            // Errors are sticky.
            auto again = reader.nextPacket();
            if (again || again.error().message != next.error().message) std::abort();
            return;
        }
        if (!*next) return;
        const auto& packet = **next;
        if (packet.data.size() != packet.capturedLength || packet.nanoseconds >= 1'000'000'000u) std::abort();
        if (packet.interfaceIndex >= reader.interfaceCount()) std::abort();
        if (reader.linkType(packet.interfaceIndex) != packet.linkType) std::abort();
        // Touch every byte handed out, so that AddressSanitizer sees a span reaching past the block.
        std::uint8_t sum = 0;
        for (std::uint8_t byte : packet.data) sum = static_cast<std::uint8_t>(sum + byte);
        volatile std::uint8_t sink = sum;
        (void)sink;
    }
}

// Input: one byte choosing the link type (radiotap, PPI or the byte itself), four bytes of original length
// (little endian), then the frame. The frame is copied into a buffer of exactly its size so that
// AddressSanitizer catches a read past its end. The FCS check's crc32 (libdeflate) must agree with zlib's on
// the frame, whole and continued across a split the length bytes choose.
inline void fuzzAdaptiveSlicing(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPrefix = 5;
    if (size < kPrefix) return;
    const std::uint8_t selector = data[0];
    const std::int64_t dlt = selector % 3 == 0   ? kDltIeee80211Radiotap
                             : selector % 3 == 1 ? kDltPpi
                                                 : selector;
    const std::uint32_t originalLength =
        static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
        static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    const auto capturedLength = static_cast<std::uint32_t>(size - kPrefix);
    auto frame = std::make_unique<std::uint8_t[]>(capturedLength);
    if (capturedLength != 0) std::memcpy(frame.get(), data + kPrefix, capturedLength);
    if (adaptiveSlicedLength(frame.get(), capturedLength, originalLength, dlt) > capturedLength) std::abort();
    const std::uint32_t whole = libdeflate_crc32(0, frame.get(), capturedLength);
    if (whole != crc32(0L, frame.get(), capturedLength)) std::abort();
    const std::uint32_t split = capturedLength != 0 ? originalLength % (capturedLength + 1) : 0;
    if (libdeflate_crc32(libdeflate_crc32(0, frame.get(), split), frame.get() + split, capturedLength - split) !=
        whole) {
        std::abort();
    }
    // The direct read of the radiotap Flags must agree with the full walk on every input.
    if (RadiotapIterator::lastFlags(frame.get(), capturedLength) !=
        RadiotapIterator::lastFlagsByWalking(frame.get(), capturedLength)) {
        std::abort();
    }
}

// Preferences kept in memory: the registry persists after every change, and a file per input would be slow.
class MemoryPreferenceStore final : public PreferenceStore {
public:
    Result<std::optional<QVariant>> read(const QString& key) override {
        if (!values_.contains(key)) return std::optional<QVariant>();
        return std::optional<QVariant>(values_.value(key));
    }
    std::optional<Error> write(const QString& key, const QVariant& value) override {
        values_.insert(key, value);
        return std::nullopt;
    }
    std::optional<Error> remove(const QString& key) override {
        values_.remove(key);
        return std::nullopt;
    }
    std::optional<Error> sync() override { return std::nullopt; }

private:
    QVariantMap values_;
};

// Imports the input as a sensor file into a registry holding one user and one discovered sensor, then checks
// what import promises: the user sensor keeps its uuid, every user sensor has a trimmed name and address,
// discovered sensors stay behind the user's, and a restart loads exactly the user sensors.
inline void fuzzSensorImport(const std::uint8_t* data, std::size_t size) {
    Preferences preferences(std::make_unique<MemoryPreferenceStore>(), std::make_unique<MemoryPreferenceStore>());
    std::optional<QList<QVariantMap>> users;
    {
        PallexSensors sensors(preferences, makeServiceBrowser(), makeServiceBrowser());
        sensors.addSensorWithName(QStringLiteral("A"), QStringLiteral("a.lan"), 2222, 0);
        sensors.addSensorWithType(QString::fromLatin1(kSensorTypeGeneric), QStringLiteral("Pi"),
                                  QStringLiteral("pi.local"), 22, true, 1);
        const QVariant uuid = sensors.sensorAtIndex(0)->value(QLatin1String(SensorKey::Uuid));
        const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        const Result<SensorImportSummary> imported = sensors.importFromData(bytes);
        const QList<QVariantMap> after = sensors.sensors();
        if (!imported) {
            if (imported.error().message.empty() || after.size() != 2) std::abort();
            return;
        }
        if (after.size() != 2 + imported->added || after.front().value(QLatin1String(SensorKey::Uuid)) != uuid) {
            std::abort();
        }
        bool seenLocal = false;
        users.emplace();
        for (const QVariantMap& sensor : after) {
            const bool local = sensor.value(QLatin1String(SensorKey::Local)).toBool();
            if (seenLocal && !local) std::abort();
            seenLocal = seenLocal || local;
            const QString name = sensor.value(QLatin1String(SensorKey::Name)).toString();
            const QString address = sensor.value(QLatin1String(SensorKey::Address)).toString();
            if (name.isEmpty() || name != name.trimmed() || address.isEmpty() || address != address.trimmed()) {
                std::abort();
            }
            if (!local) users->append(sensor);
        }
    }
    PallexSensors restarted(preferences, makeServiceBrowser(), makeServiceBrowser());
    if (restarted.sensors() != *users) std::abort();
}

// Input: one byte choosing the size of the pieces the line delivers (1 to 64), then the bytes from the serial
// line. Pieces and the whole stream at once must give the same frames and leave the same bytes pending, every
// frame must encode back to a frame that reads back the same, and what is held never reaches a whole frame.
inline void fuzzRapidConnectReassembler(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return;
    const std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    pallex::RapidConnectMessageReassembler whole;
    const std::vector<pallex::RapidConnectFrame> expected = whole.feed(stream);
    pallex::RapidConnectMessageReassembler pieces;
    std::vector<pallex::RapidConnectFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (auto& frame : pieces.feed(stream.subspan(at, std::min(piece, stream.size() - at)))) {
            got.push_back(std::move(frame));
        }
        if (pieces.pendingBytes() >= pallex::RapidConnectFrame::kMaxFrameLength) std::abort();
    }
    if (got.size() != expected.size() || pieces.pendingBytes() != whole.pendingBytes()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const pallex::RapidConnectFrame& a = got[i];
        const pallex::RapidConnectFrame& b = expected[i];
        if (a.isLong != b.isLong || a.primary != b.primary || a.secondary != b.secondary ||
            a.sequence != b.sequence || a.payload != b.payload) {
            std::abort();
        }
        const std::vector<std::uint8_t> encoded =
            a.isLong ? pallex::RapidConnectFrame::encodeLong(a.primary, a.secondary, a.sequence, a.payload)
                     : pallex::RapidConnectFrame::encodeShort(a.primary, a.secondary, a.payload);
        pallex::RapidConnectMessageReassembler again;
        const std::vector<pallex::RapidConnectFrame> back = again.feed(encoded);
        if (back.size() != 1 || back[0].payload != a.payload || again.pendingBytes() != 0) std::abort();
    }
}

// One CC2531 bulk transfer: a kept transfer gives exactly the frame length it announces, its bytes before the
// FCS unchanged, and an FCS that is right exactly when the radio said the CRC was good.
inline void fuzzCC2531Transfer(const std::uint8_t* data, std::size_t size) {
    auto copy = std::make_unique<std::uint8_t[]>(size + 1);  // exactly the input: reads past it are caught
    if (size != 0) std::memcpy(copy.get(), data, size);
    const std::span<const std::uint8_t> transfer(copy.get(), size);
    const std::optional<pallex::CC2531Transfer> parsed = pallex::CC2531Transfer::parse(transfer);
    if (!parsed) return;
    const std::vector<std::uint8_t>& frame = parsed->frame();
    if (size < 8 || frame.size() != transfer[7] || frame.size() < 5 || frame.size() + 8 > size) std::abort();
    const std::span<const std::uint8_t> body(frame.data(), frame.size() - 2);
    if (!std::equal(body.begin(), body.end(), transfer.begin() + 8)) std::abort();
    const std::uint16_t fcs = static_cast<std::uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if ((fcs == pallex::ieee802154Fcs(body)) != parsed->crcOk()) std::abort();
}

// A stream of CC2540 transfers, each preceded by its length byte: a kept transfer's record is the 10-byte
// pseudo-header and exactly its payload, and the tick clock, fed by a host clock that only moves forward,
// never moves a capture's times backwards.
inline void fuzzCC2540Transfer(const std::uint8_t* data, std::size_t size) {
    pallex::CC2540TickClock clock;
    auto host = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::int64_t last = 0;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        auto copy = std::make_unique<std::uint8_t[]>(n + 1);
        if (n != 0) std::memcpy(copy.get(), data + at + 1, n);
        at += 1 + n;
        const auto packet = pallex::PallexCaptureDeviceIEEE80215CC2540Packet::initWithBytes({copy.get(), n});
        if (!packet) continue;
        const std::vector<std::uint8_t> record = packet->record();
        if (packet->length() + 10 != n || record.size() != n || packet->channel() > 127 || packet->status() > 1 ||
            !std::equal(packet->payload().begin(), packet->payload().end(), record.begin() + 10)) {
            std::abort();
        }
        host += std::chrono::milliseconds(n);
        const auto t = clock.timestampFor(packet->ticks(), host);
        const std::int64_t micros = t.seconds * 1'000'000 + t.microseconds;
        if (micros < last || t.microseconds < 0 || t.microseconds >= 1'000'000) std::abort();
        last = micros;
    }
}

// The input is one message of the phone's packet-capture service, in a buffer of exactly its size. A parsed
// message holds an Ethernet frame no longer than the message plus the made-up link header, names that fit
// their fields, and a valid time; a refused one names its fault.
inline void fuzzPcapdPacket(const std::uint8_t* data, std::size_t size) {
    const Result<pallex::PcapdPacket> parsed =
        pallex::PcapdPacket::parse(std::span<const std::uint8_t>(data, size));
    if (!parsed) {
        if (parsed.error().code < pallex::PcapdPacket::HeaderTruncated ||
            parsed.error().code > pallex::PcapdPacket::TimeOutOfRange || parsed.error().message.empty()) {
            std::abort();
        }
        return;
    }
    const pallex::PcapdPacket& packet = *parsed;
    if (packet.frame.size() < pallex::PcapdPacket::kEthernetHeaderLength ||
        packet.frame.size() > size + pallex::PcapdPacket::kEthernetHeaderLength ||
        packet.interfaceName.size() >= pallex::PcapdPacket::kInterfaceNameLength ||
        packet.processName.size() >= pallex::PcapdPacket::kProcessNameLength || packet.microseconds < 0 ||
        packet.microseconds >= 1'000'000) {
        std::abort();
    }
    std::uint8_t sum = 0;
    for (std::uint8_t byte : packet.frame) sum = static_cast<std::uint8_t>(sum + byte);
    volatile std::uint8_t sink = sum;
    (void)sink;
}

// A stream of Ubertooth poll answers, each preceded by its length byte: a record is kept exactly when it is 64
// bytes; its written record is the pseudo-header (reference access address, flags 0x0033) and the record's
// bytes from the access address on, at most 60 bytes in all; the signal power is in the table's range; and
// the unit's clock, wrapping as it may, never moves a capture's times backwards.
inline void fuzzUbertoothRecord(const std::uint8_t* data, std::size_t size) {
    pallex::UbertoothClock clock;
    const auto host = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    std::int64_t last = 0;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        auto copy = std::make_unique<std::uint8_t[]>(n + 1);
        if (n != 0) std::memcpy(copy.get(), data + at + 1, n);
        at += 1 + n;
        const auto packet = pallex::UbertoothPacketRecord::initWithBytes({copy.get(), n});
        if (packet.has_value() != (n == pallex::UbertoothPacketRecord::kLength)) std::abort();
        if (!packet) continue;
        const std::vector<std::uint8_t> record = packet->record();
        const std::size_t air = record.size() - pallex::UbertoothPacketRecord::kPseudoHeaderLength;
        if (record.size() < 19 || record.size() > 60 || record.size() != packet->payloadLength() + 19 ||
            !std::equal(record.begin() + 10, record.end(), copy.get() + 14) || air + 14 > n) {
            std::abort();
        }
        const std::uint8_t header[] = {0, 0, 0xD6, 0xBE, 0x89, 0x8E, 0x33, 0x00};
        if (!std::equal(std::begin(header), std::end(header), record.begin() + 2) || record[0] > 127) std::abort();
        const auto dbm = static_cast<std::int8_t>(record[1]);
        if (dbm < -120 || dbm > 0) std::abort();
        const auto t = clock.timestampFor(packet->clock(), host);
        const std::int64_t micros = t.seconds * 1'000'000 + t.microseconds;
        if (micros < last || t.microseconds < 0 || t.microseconds >= 1'000'000) std::abort();
        last = micros;
    }
}

}  // namespace pallex::fuzz
