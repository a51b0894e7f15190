// The reader thread and the stream under libpcap: a stdio stream of our own over the pipe, so a silent pipe can
// be left at once when the capture stops (libpcap's break-loop flag is only looked at between frames).
#include "sensors/SensorStreamReader.h"

#include <poll.h>
#include <pcap/pcap.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Log.h"

namespace pallex {

namespace {

// stdio's buffer: one read takes a good part of what the pipe holds (sensors stream hundreds of MB/s on a LAN).
constexpr std::size_t kStreamBufferBytes = 256 * 1024;

}  // namespace

struct SensorStreamReader::Stream {
    UniqueFd fd;
    UniqueFd wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::atomic<bool> interrupted{false};
    // Reader thread: the frames read and not yet handed over, and the hand-over.
    std::vector<PallexPacket::Ptr> burst;
    std::function<void(std::vector<PallexPacket::Ptr>&)>* handOver = nullptr;

    void flush() {
        if (burst.empty()) return;
        if (handOver != nullptr && *handOver) (*handOver)(burst);
        burst.clear();
    }

    // stdio's read call: waits for the pipe or the wake-up; a wake-up reads as the end of the stream. Before
    // it waits, the frames read so far go on: nothing sits in the burst while the stream is quiet.
    static ssize_t read(void* cookie, char* buffer, size_t size) {
        auto* self = static_cast<Stream*>(cookie);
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
    FILE* file = ::fopencookie(&stream, "r", cookie_io_functions_t{&Stream::read, nullptr, nullptr, &Stream::close});
    if (file == nullptr) {
        const int error = errno;
        logFormat("fdopen() failed: %s", std::strerror(error));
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
        logFormat("pcap_fopen_offline() failed: %s", errbuf);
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
            frames_.store(++frames, std::memory_order_relaxed);  // this thread alone counts: no locked add
            stream.burst.push_back(PallexPacket::initWithPcapHeader(*header, data, interfaceName_, linkType));
            if (stream.burst.size() >= kBurst) stream.flush();
            continue;
        }
        // A frame cut short by the stop is the end, not a fault. A break is told to the owner, which knows
        // whether its sensor was being stopped (the stream is then cut wherever it was) and says it once.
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
