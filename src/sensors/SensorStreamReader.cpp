// The reader thread and the stream: a classic pcap stream in this machine's byte order (what a sensor's tcpdump
// or dumpcap -P writes) is parsed here, straight from large reads; anything else goes to libpcap through a
// stdio stream of our own. Either way the pipe is read through Stream::read, so a silent pipe can be left at
// once when the capture stops (libpcap's break-loop flag is only looked at between frames).
#include "sensors/SensorStreamReader.h"

#include <poll.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "capture/LinkType.h"
#include "capture/PcapFileReader.h"

namespace pallex {

namespace {

// stdio's buffer: one read takes a good part of what the pipe holds (sensors stream hundreds of MB/s on a LAN).
constexpr std::size_t kStreamBufferBytes = 256 * 1024;

}  // namespace

struct SensorStreamReader::Stream {
    UniqueFd fd;
    UniqueFd wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::atomic<bool> interrupted{false};
    // Bytes read to tell the format, read again first by libpcap's stdio stream.
    std::span<const std::uint8_t> prefix;
    // Reader thread: the frames read and not yet handed over, and the hand-over.
    std::vector<PallexPacket::Ptr> burst;
    std::function<void(std::vector<PallexPacket::Ptr>&)>* handOver = nullptr;
    bool moreReady = false;  // of the burst being handed over

    // more: the burst is full, not the last before a wait or the end.
    void flush(bool more = false) {
        if (burst.empty()) return;
        moreReady = more;
        if (handOver != nullptr && *handOver) (*handOver)(burst);
        burst.clear();
    }

    // stdio's read call: waits for the pipe or the wake-up; a wake-up reads as the end of the stream. Before
    // it waits, the frames read so far go on: nothing sits in the burst while the stream is quiet.
    static ssize_t read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<Stream*>(cookie);
        if (!self->prefix.empty()) {
            const std::size_t take = std::min(size, self->prefix.size());
            std::memcpy(buffer, self->prefix.data(), take);
            self->prefix = self->prefix.subspan(take);
            return static_cast<ssize_t>(take);
        }
        for (;;) {
            if (self->interrupted.load(std::memory_order_acquire)) return 0;
            pollfd fds[2] = {{self->fd.get(), POLLIN, 0}, {self->wake.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, 0);
            if (ready == 0) {
                self->flush();
                ready = ::poll(fds, 2, -1);
            }
            if (ready < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (fds[1].revents != 0) return 0;
            const ssize_t got = ::read(self->fd.get(), buffer, size);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return got;
        }
    }
    static int close(void*) { return 0; }  // the descriptors belong to the Stream
};

SensorStreamReader::SensorStreamReader(std::string threadName, InterfaceName interfaceName)
    : threadName_(std::move(threadName)), interfaceName_(interfaceName) {}

SensorStreamReader::~SensorStreamReader() {
    interrupt();
    join();
}

void SensorStreamReader::start(UniqueFd stream, Handlers handlers) {
    if (thread_) return;
    stream_ = std::make_unique<Stream>();
    stream_->fd = std::move(stream);
    thread_.emplace(threadName_, [this, handlers = std::move(handlers)](std::stop_token) mutable {
        readLoop(handlers);
    });
}

bool SensorStreamReader::moreReady() const {
    return stream_ && stream_->moreReady;
}

void SensorStreamReader::interrupt() {
    if (!stream_) return;
    stream_->interrupted.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (stream_->wake.valid()) (void)!::write(stream_->wake.get(), &one, sizeof one);
}

void SensorStreamReader::join() {
    if (thread_) thread_->join();
}

void SensorStreamReader::readLoop(Handlers& handlers) {
    Stream& stream = *stream_;
    stream.handOver = &handlers.packets;
    stream.burst.reserve(kBurst);
    if (!stream.fd.valid() || !stream.wake.valid()) {
        handlers.ended(Error{EBADF, "The sensor's stream could not be read."});
        return;
    }
    // The file header tells the format. A stream that ends or fails before a whole header is libpcap's to
    // judge, as is any other format; it knows from the magic number alone, so nothing more is awaited first.
    std::array<std::uint8_t, 24> header{};
    std::size_t got = 0;
    const auto readUpTo = [&](std::size_t count) {
        while (got < count) {
            const ssize_t read = Stream::read(&stream, reinterpret_cast<char*>(header.data() + got), count - got);
            if (read <= 0) return;
            got += static_cast<std::size_t>(read);
        }
    };
    readUpTo(4);
    std::uint32_t magic = 0;
    std::memcpy(&magic, header.data(), sizeof magic);
    if (got == 4 && (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d)) readUpTo(header.size());
    const std::span<const std::uint8_t> prefix(header.data(), got);
    if (got == header.size()) {
        PcapFileReader reader(
            [&stream](std::uint8_t* buffer, std::size_t size) {
                return Stream::read(&stream, reinterpret_cast<char*>(buffer), size);
            },
            prefix);
        if (const Result<bool> opened = reader.open(); opened && *opened) {
            // The low 26 bits name the link type, as a LINKTYPE value; the frames are handed on with its DLT,
            // as libpcap gives it.
            std::uint32_t linkType = 0;
            std::memcpy(&linkType, header.data() + 20, sizeof linkType);
            readPcap(reader, static_cast<int>(dltForLinkType(linkType & 0x03FFFFFF)), handlers);
            return;
        }
    }
    stream.prefix = prefix;
    readWithLibpcap(handlers);
}

// Reader thread.
void SensorStreamReader::readPcap(PcapFileReader& reader, int linkType, Handlers& handlers) {
    Stream& stream = *stream_;
    handlers.opened(linkType);
    std::optional<Error> failure;
    std::uint64_t frames = 0;
    // A burst's frames were read within moments of each other: they share the arrival time, which only
    // feeds the merge delay (tenths of a second).
    PallexPacket::Clock::time_point arrival;
    for (;;) {
        Result<std::optional<PcapFileReader::Packet>> next = reader.nextPacket();
        if (next && next->has_value()) {
            const PcapFileReader::Packet& packet = **next;
            frames_.store(++frames, std::memory_order_relaxed);  // this thread alone counts: no locked add
            if (stream.burst.empty()) arrival = PallexPacket::now();
            stream.burst.push_back(
                PallexPacket::initWithHeader(packet.header, packet.data.data(), interfaceName_, linkType, arrival));
            if (stream.burst.size() >= kBurst) stream.flush(true);
            continue;
        }
        // A frame cut short by the stop is the end, not a fault. A break is told to the owner, which knows
        // whether its sensor was being stopped (the stream is then cut wherever it was) and says it once.
        if (!next && !stream.interrupted.load(std::memory_order_acquire))
            failure = Error{next.error().code, "The sensor's stream broke off: " + next.error().message};
        break;
    }
    stream.flush();
    handlers.ended(std::move(failure));
}

// Reader thread.
void SensorStreamReader::readWithLibpcap(Handlers& handlers) {
    Stream& stream = *stream_;
    FILE* file = ::fopencookie(&stream, "r", cookie_io_functions_t{&Stream::read, nullptr, nullptr, &Stream::close});
    if (file == nullptr) {
        const int error = errno;
        handlers.ended(Error{error, std::string("The sensor's stream could not be read: ") + std::strerror(error)});
        return;
    }
    // This thread alone reads the stream, so stdio's lock around every call buys nothing.
    ::__fsetlocking(file, FSETLOCKING_BYCALLER);
    // Declared after the stream is made, so it outlives it (pcap_close or fclose closes the stream).
    const auto buffer = std::make_unique<char[]>(kStreamBufferBytes);
    ::setvbuf(file, buffer.get(), _IOFBF, kStreamBufferBytes);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = ::pcap_fopen_offline(file, errbuf);
    if (pcap == nullptr) {
        std::fclose(file);
        if (stream.interrupted.load(std::memory_order_acquire)) {
            handlers.ended(std::nullopt);  // stopped before the sensor sent anything
            return;
        }
        handlers.ended(Error{0, std::string("The sensor did not send a capture: ") + errbuf});
        return;
    }
    const int linkType = ::pcap_datalink(pcap);
    handlers.opened(linkType);
    std::optional<Error> failure;
    std::uint64_t frames = 0;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int status = ::pcap_next_ex(pcap, &header, &data);
        if (status == 1) {
            frames_.store(++frames, std::memory_order_relaxed);
            stream.burst.push_back(PallexPacket::initWithPcapHeader(*header, data, interfaceName_, linkType));
            if (stream.burst.size() >= kBurst) stream.flush(true);
            continue;
        }
        // As above: a cut made by the stop is no fault.
        if (status == -1 && !stream.interrupted.load(std::memory_order_acquire)) {
            failure = Error{0, std::string("The sensor's stream broke off: ") + ::pcap_geterr(pcap)};
        }
        break;
    }
    stream.flush();
    ::pcap_close(pcap);  // closes the stdio stream, not the descriptors
    handlers.ended(std::move(failure));
}

}  // namespace pallex
