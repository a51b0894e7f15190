// Classic pcap, and the output both writers share. Packet-queue worker, except abandon() (any thread).
#include "capture/PallexCaptureFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "capture/LinkType.h"
#include "capture/PallexCaptureNGFile.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {
namespace {

// Records gathered before one write; several full-size frames fit.
constexpr std::size_t kPendingCapacity = 256 * 1024;
// Buffers a file's write-behind thread may hold. Few are needed: what is handed over while the thread is
// behind joins the last one waiting, and a merge of eight sensors counts every megabyte.
constexpr std::size_t kBuffersInFlight = 4;
// Stored in host byte order, so a reader that finds these four bytes reversed knows to swap the
// other header fields too.
constexpr std::uint32_t kClassicMagic = 0xA1B2C3D4;  // microsecond timestamps
// Four 32-bit fields: seconds, microseconds, captured length, original length. They count towards
// size(), so a 100-byte packet adds 116.
constexpr std::size_t kClassicRecordHeader = 16;

bool legacyFormat() {
    return Preferences::standard().boolForKey(PreferenceKey::LegacyCaptureFileFormat);
}

Error unsupportedLinkType(std::int64_t dlt) {
    return Error{EINVAL, "link type " + std::to_string(dlt) + " is not supported"};
}

}  // namespace

// --- Factories ---

Result<PallexCaptureFile::Ptr> PallexCaptureFile::createCaptureFile(const std::string& path,
                                                                    std::int64_t dataLinkType,
                                                                    std::uint32_t snapshotLength) {
    // Read once into a local, so that the function named in an error and the kind of writer made
    // below agree even if the preference changes in between.
    const bool legacy = legacyFormat();
    // Checked before the file is opened, so a refused link type leaves no empty file behind.
    if (!linkTypeForDlt(dataLinkType)) return unsupportedLinkType(dataLinkType);
    Result<UniqueFd> fd =
        openPath(path, Creation::Exclusive, legacy ? "pcap_dump_open()" : "pcap_ng_dump_open()");
    if (!fd) return fd.error();
    if (legacy) {
        Ptr file(new PallexCaptureFile(path, dataLinkType, std::move(*fd)));
        // A header that cannot be written does not fail the factory: the writer is returned all
        // the same, with writeError() set.
        file->openClassic();
        return file;
    }
    return PallexCaptureNGFile::create(path, dataLinkType, std::move(*fd), snapshotLength);
}

PallexCaptureFile::Ptr PallexCaptureFile::createCaptureFileWithPath(const std::string& path,
                                                                    std::int64_t dataLinkType) {
    Result<Ptr> file = createCaptureFile(path, dataLinkType);
    if (!file) {
        logLine(file.error().message);
        return nullptr;
    }
    // The writer is held by a unique_ptr, so it must be moved out of the result; it cannot be
    // copied.
    return std::move(*file);
}

Result<PallexCaptureFile::Ptr> PallexCaptureFile::createCaptureFile(int fileHandle, std::int64_t linkType,
                                                                    std::uint32_t snapshotLength) {
    const bool legacy = legacyFormat();
    if (!linkTypeForDlt(linkType)) {
        // The descriptor belongs to the writer from the moment of the call, and no UniqueFd holds
        // it yet, so it is closed by hand here. Once adoptHandle() has it, the UniqueFd closes it
        // on each failing path.
        if (fileHandle >= 0) ::close(fileHandle);
        return unsupportedLinkType(linkType);
    }
    Result<UniqueFd> fd = adoptHandle(fileHandle, legacy ? "pcap_dump_open()" : "pcap_ng_dump_fopen()");
    if (!fd) return fd.error();
    if (legacy) {
        Ptr file(new PallexCaptureFile(std::nullopt, linkType, std::move(*fd)));
        file->openClassic();
        return file;
    }
    return PallexCaptureNGFile::create(std::nullopt, linkType, std::move(*fd), snapshotLength);
}

PallexCaptureFile::Ptr PallexCaptureFile::createCaptureFileWithFileHandle(int fileHandle,
                                                                          std::int64_t linkType) {
    Result<Ptr> file = createCaptureFile(fileHandle, linkType);
    if (!file) {
        logLine(file.error().message);
        return nullptr;
    }
    return std::move(*file);
}

// Does not consult the format preference: the result is classic pcap either way.
PallexCaptureFile::Ptr PallexCaptureFile::initWithPath(const std::string& path, std::int64_t dataLinkType) {
    // Must come before openPath(), which truncates: a refused link type then leaves an existing
    // file as it was.
    if (!linkTypeForDlt(dataLinkType)) {
        logLine(unsupportedLinkType(dataLinkType).message);
        return nullptr;
    }
    Result<UniqueFd> fd = openPath(path, Creation::Replace, "pcap_dump_open()");
    if (!fd) {
        logLine(fd.error().message);
        return nullptr;
    }
    Ptr file(new PallexCaptureFile(path, dataLinkType, std::move(*fd)));
    file->openClassic();
    return file;
}

PallexCaptureFile::Ptr PallexCaptureFile::initWithFileHandle(int fileHandle, std::int64_t linkDataType) {
    if (!linkTypeForDlt(linkDataType)) {
        if (fileHandle >= 0) ::close(fileHandle);
        logLine(unsupportedLinkType(linkDataType).message);
        return nullptr;
    }
    Result<UniqueFd> fd = adoptHandle(fileHandle, "pcap_dump_open()");
    if (!fd) {
        logLine(fd.error().message);
        return nullptr;
    }
    Ptr file(new PallexCaptureFile(std::nullopt, linkDataType, std::move(*fd)));
    file->openClassic();
    return file;
}

Result<UniqueFd> PallexCaptureFile::openPath(const std::string& path, Creation creation, const char* what) {
    // Exclusive fails with EEXIST when the path exists. O_CLOEXEC matters for the lock as well: a
    // program started by this process would otherwise inherit the descriptor and could keep the
    // lock held after the writer is gone.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (creation == Creation::Exclusive ? O_EXCL : O_TRUNC);
    // 0666 is still narrowed by the process umask; 0600 keeps a capture private whatever a common
    // umask allows.
    UniqueFd fd(::open(path.c_str(), flags, creation == Creation::Exclusive ? 0600 : 0666));
    int error = fd.valid() ? 0 : errno;
    // Held until the writer is destroyed: a scan of the cache folder tells a running capture's file from one
    // left behind by a crash. Never contended on a file just created, so it does not wait.
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved before unlink() can overwrite errno.
        error = errno;
        // Only an exclusively created file is sure to be this call's own. With Replace the path
        // may name a file that was there before, so it stays.
        if (creation == Creation::Exclusive) ::unlink(path.c_str());
    }
    if (error != 0) {
        return Error{error, std::string(what) + " failed for file " + path + ": " + path + ": " +
                                std::strerror(error)};
    }
    return fd;
}

Result<UniqueFd> PallexCaptureFile::adoptHandle(int fileHandle, const char* what) {
    // Ownership starts here, so each return below closes the descriptor unless it is moved to the
    // caller.
    UniqueFd fd(fileHandle);
    const int flags = fd.valid() ? ::fcntl(fd.get(), F_GETFL) : -1;
    // The access mode is a field, not a set of bits (O_RDONLY is 0 on Linux), so it is masked out
    // and compared. Write-only and read-write descriptors pass.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        // errno means something only if fcntl() ran and failed; an invalid or read-only handle is
        // reported as EBADF.
        const int error = flags < 0 && fd.valid() ? errno : EBADF;
        return Error{error, std::string(what) + " failed for file handle " + std::to_string(fileHandle) +
                                ": " + std::strerror(error)};
    }
    // A reader that stops reading must not hold the packet queue: writes wait in poll() with a deadline.
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    return fd;
}

// --- Writer ---

PallexCaptureFile::PallexCaptureFile(std::optional<std::string> path, std::int64_t dataLinkType, UniqueFd fd)
    : path_(std::move(path)),
      creationTime_(std::chrono::system_clock::now()),
      dataLinkType_(dataLinkType),
      open_(true),
      fd_(std::move(fd)) {
    // Only a writer made from a handle can be woken by abandon(). If eventfd() fails, wake_ stays
    // invalid and a waiting write notices abandon() when its poll() next returns.
    if (!path_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct stat status {};
    // The descriptor decides, not how it was obtained: a handle to a regular file gets a
    // write-behind thread, and a path that names a device does not.
    if (::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode)) {
        writeBehind_ = std::make_unique<FileWriteBehind>(fd_.get(), kPendingCapacity, kBuffersInFlight);
    }
    // The size of bytes is the fixed capacity; pending_.length says how much of it is in use.
    pending_.bytes.resize(kPendingCapacity);
}

PallexCaptureFile::~PallexCaptureFile() {
    // Reached after a derived writer's own members are gone, which works because close() and what
    // it calls are not virtual and use only this class's state.
    close();
}

void PallexCaptureFile::openClassic() {
    // The header libpcap writes: version 2.4, no time-zone offset or accuracy, host byte order.
    std::uint8_t header[24] = {};
    // Fields are copied to fixed offsets: magic 0, major 4, minor 6, snapshot length 16, link type
    // 20. Bytes 8 to 15 stay zero.
    const std::uint32_t magic = kClassicMagic;
    const std::uint16_t major = 2, minor = 4;
    const std::uint32_t snapLength = kClassicSnapshotLength;
    // The factories have already refused link types without a mapping, so the fallback 0 is not
    // reached through them. DLT 12, for example, is stored as 101.
    const std::uint32_t linkType = linkTypeForDlt(dataLinkType_).value_or(0);
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &major, 2);
    std::memcpy(header + 6, &minor, 2);
    std::memcpy(header + 16, &snapLength, 4);
    std::memcpy(header + 20, &linkType, 4);
    writeLeadingRecord(header, sizeof header);
}

void PallexCaptureFile::dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, InterfaceName,
                                       std::int32_t) {
    if (!writable()) return;
    // A null data pointer gives a record without bytes that still states the original length. A
    // 300000-byte capture is cut to 262144.
    const std::uint32_t captured =
        data != nullptr ? std::min(header.capturedLength, kClassicSnapshotLength) : 0;
    std::uint32_t record[4];
    record[0] = static_cast<std::uint32_t>(header.seconds);
    record[1] = static_cast<std::uint32_t>(header.microseconds);
    record[2] = captured;
    record[3] = header.originalLength;
    const iovec parts[2] = {{record, sizeof record}, {const_cast<std::uint8_t*>(data), captured}};
    appendRecord(parts, 2, true, captured + kClassicRecordHeader);
}

void PallexCaptureFile::writeLeadingRecord(const std::uint8_t* bytes, std::size_t length) {
    const iovec part{const_cast<std::uint8_t*>(bytes), length};
    // Written at once, so that even a capture that ends without packets leaves a valid file.
    if (appendRecord(&part, 1, false, 0)) flush();
}

// Each record passes through here, so output order is call order. A packet is counted on entry and
// taken out again by refuse() if it cannot be queued; leading records and interface descriptions
// pass frame as false and touch neither count.
bool PallexCaptureFile::appendRecord(const iovec* parts, int count, bool frame, std::uint64_t countedBytes) {
    if (!writable()) return false;
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    if (frame) {
        frames_ += 1;
        size_ += countedBytes;
    }
    // Undoes only this record's own count. It leaves framesTakenBack_ alone, because that covers
    // packets accepted by earlier calls.
    const auto refuse = [&] {
        if (frame) {
            frames_ -= 1;
            size_ -= countedBytes;
        }
        return false;
    };
    // Capacity is 262144 bytes. A classic packet of 262128 bytes plus its 16-byte header just
    // fits; one of 262144 makes 262160 and takes this path.
    if (total > pending_.bytes.size()) {
        // The rare frame larger than the buffer goes out on its own, straight from where it lies, after
        // everything before it.
        flush();
        // flush() has waited for the write-behind thread, so committed_ is up to date and the
        // direct write below cannot overtake an earlier buffer.
        if (writeError_) return refuse();
        // writeAll() advances the entries as bytes go out, so it gets a copy and the caller's
        // array stays intact.
        std::vector<iovec> copy(parts, parts + count);
        const std::size_t written = writeAll(copy.data(), count);
        if (written == total) {
            committed_ += total;
            return true;
        }
        // This frame is refused like any other after a failure, not taken back: its caller counts it.
        refuse();
        // Nothing is added or taken back; the call only cuts a regular file to committed_,
        // removing the part of this record that did go out.
        keepWhole(0, 0, 0);
        return false;
    }
    if (pending_.length + total > pending_.bytes.size()) {
        // With 262000 bytes pending, a 200-byte record would end at 262200, past the capacity, so
        // the buffer leaves first. The copy below does not check the room again: it relies on
        // startFlush() having emptied the buffer or set writeError_.
        startFlush();
        if (writeError_) return refuse();
    }
    std::uint8_t* p = pending_.bytes.data() + pending_.length;
    for (int i = 0; i < count; ++i) {
        // A packet without data may have a null base pointer, which memcpy must not get even for
        // zero bytes.
        if (parts[i].iov_len > 0) std::memcpy(p, parts[i].iov_base, parts[i].iov_len);
        p += parts[i].iov_len;
    }
    pending_.length += total;
    // Length was advanced first, so the record notes its end offset: records of 100 and 60 bytes
    // are noted as 100 and 160. After a short write these offsets tell which records went out
    // whole.
    pending_.records.push_back(FileWriteBehind::Record{pending_.length, frame, countedBytes});
    return true;
}

void PallexCaptureFile::flush() {
    // Without a write-behind thread startFlush() itself writes before it returns, so there is
    // nothing to wait for. After close() the same branch finds an empty buffer or no descriptor
    // and does nothing.
    if (!writeBehind_) {
        startFlush();
        return;
    }
    if (writeError_) return;
    writeBehind_->write(pending_);
    settleWriteBehind();
}

void PallexCaptureFile::startFlush() {
    if (writeError_ || !fd_.valid()) return;
    if (writeBehind_) {
        writeBehind_->write(pending_);
        // Settling waits for the thread, so it is done here only once a failure is known;
        // otherwise the packet queue would be held up by the disk.
        if (writeBehind_->failed()) settleWriteBehind();
        return;
    }
    if (pending_.length == 0) return;
    const std::size_t length = std::exchange(pending_.length, 0);
    iovec part{pending_.bytes.data(), length};
    const std::size_t written = writeAll(&part, 1);
    if (written == length) {
        committed_ += length;
        pending_.records.clear();
        return;
    }
    // Keep the records that reached the output whole; the rest never happened.
    const FileWriteBehind::Settled whole = FileWriteBehind::wholeRecords(pending_.records, written);
    pending_.records.clear();
    // With 10000 bytes committed and whole records up to offset 116 of this buffer, committed_
    // becomes 10116 and a regular file is cut to that length.
    keepWhole(whole.writtenBytes, whole.lostFrames, whole.lostBytes);
}

void PallexCaptureFile::settleWriteBehind() {
    const FileWriteBehind::Settled settled = writeBehind_->settle();
    // Added before the error check, because buffers written ahead of the failure count as well.
    committed_ += settled.writtenBytes;
    if (!settled.error) return;
    setWriteError(*settled.error, std::strerror(*settled.error));
    // What is still pending here never reaches the file either.
    const FileWriteBehind::Settled pending = FileWriteBehind::wholeRecords(pending_.records, 0);
    pending_.length = 0;
    pending_.records.clear();
    // Zero kept bytes, since the written ones were added to committed_ above. Both groups of lost
    // records, those handed over and those still pending, leave the counts together.
    keepWhole(0, settled.lostFrames + pending.lostFrames, settled.lostBytes + pending.lostBytes);
}

void PallexCaptureFile::keepWhole(std::size_t keptBytes, std::uint64_t lostFrames, std::uint64_t lostBytes) {
    committed_ += keptBytes;
    frames_ -= lostFrames;
    framesTakenBack_ += lostFrames;
    // lostBytes is in the unit of size(), packet records only, while committed_ covers all output
    // including headers. The two totals are therefore not interchangeable.
    size_ -= lostBytes;
    struct stat status {};
    // A stream cannot take back what it sent; a file can, so that it ends on a whole record.
    if (::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode)) {
        while (::ftruncate(fd_.get(), static_cast<off_t>(committed_)) != 0 && errno == EINTR) {
        }
    }
}

// Returns less than the full length only after writeError_ has been set, here or in
// waitUntilWritable(); callers rely on that to treat a short count as final.
std::size_t PallexCaptureFile::writeAll(iovec* parts, int count) {
    std::size_t done = 0;
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        const ssize_t n = ::writev(fd_.get(), parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // True means try the same parts again; nothing has been consumed since the last
                // successful writev().
                if (waitUntilWritable()) continue;
                return done;
            }
            setWriteError(errno, std::strerror(errno));
            return done;
        }
        done += static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // Drops the parts that went out whole and moves into the one cut short. With parts of 16
        // and 100 bytes and 50 written, the first is dropped, 34 remain, and the second resumes at
        // byte 34 with 66 left.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return done;
}

// A stream whose reader has not made room: wait for it up to the deadline, or until abandon().
bool PallexCaptureFile::waitUntilWritable() {
    // readerSeen_ is set only by a wait that succeeded, so the first wait gets the start timeout
    // even if earlier writes fitted straight into the pipe.
    const std::chrono::milliseconds timeout = readerSeen_ ? writeTimeout_ : startTimeout_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked on each pass, so both a wake-up during poll() and an abandon() made before the
        // wait end it here.
        if (abandoned_.load()) {
            setWriteError(ECANCELED, "the capture was stopped while it waited for the reader");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const long long ms = timeout.count();
            setWriteError(ETIMEDOUT,
                          "nothing was read from it for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                            : std::to_string(ms) + " ms"));
            return false;
        }
        pollfd waitFor[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        // The remaining time was rounded down to whole milliseconds, so one is added: with 1.7 ms
        // left, poll() waits 2 and does not return just short of the deadline.
        const int ready = ::poll(waitFor, wake_.valid() ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            setWriteError(errno, std::strerror(errno));
            return false;
        }
        // POLLERR/POLLHUP: the next write reports what happened (EPIPE).
        if (ready > 0 && waitFor[0].revents != 0) {
            readerSeen_ = true;
            return true;
        }
    }
}

void PallexCaptureFile::abandon() {
    // Set before the wake-up, so the woken writer finds it on its next pass. The event is never
    // read back, so the descriptor stays readable for later waits.
    abandoned_.store(true);
    if (wake_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }
}

void PallexCaptureFile::close() {
    if (!open_) return;
    // Must run while the descriptor and the write-behind thread still exist; a failure here is
    // kept in writeError() for the caller to see after close().
    flush();
    open_ = false;
    // The thread was given the bare descriptor number, so it has to go before that descriptor is
    // closed.
    writeBehind_.reset();
    pending_ = {};
    // For a pipe, closing is how the reader at the other end sees the end of the stream. A file keeps its
    // descriptor, and with it its lock, until the writer goes.
    if (!path_ && fd_.valid() && ::close(fd_.release()) != 0 && errno != EINTR && !writeError_) {
        setWriteError(errno, std::strerror(errno));
    }
}

void PallexCaptureFile::remove() {
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
}

std::string PallexCaptureFile::outputDescription() const {
    return path_ ? "the capture file " + *path_ : std::string("the capture stream");
}

void PallexCaptureFile::setWriteError(int code, const std::string& reason) {
    // The first error wins: later failures are usually consequences of it, and the log gets one
    // line per writer.
    if (writeError_) return;
    writeError_ = Error{code, "Writing to " + outputDescription() + " failed: " + reason};
    logLine(writeError_->message);
}

}  // namespace pallex
