#include "capture/PallexCaptureFile.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "capture/PallexCaptureNGFile.h"
#include "platform/Log.h"
#include "platform/PreferenceKeys.h"
#include "platform/Preferences.h"

namespace pallex {

void PallexCaptureFile::PcapCloser::operator()(pcap_t* device) const { pcap_close(device); }
void PallexCaptureFile::DumperCloser::operator()(pcap_dumper_t* dumper) const { pcap_dump_close(dumper); }

PallexCaptureFile::Ptr PallexCaptureFile::createCaptureFileWithPath(const std::string& path,
                                                                    std::int64_t dataLinkType) {
    if (Preferences::standard().boolForKey(PreferenceKey::LegacyCaptureFileFormat)) {
        return initWithPath(path, dataLinkType);
    }
    return PallexCaptureNGFile::initWithPath(path, dataLinkType);
}

Result<PallexCaptureFile::Ptr> PallexCaptureFile::createCaptureFile(const std::string& path,
                                                                      std::int64_t dataLinkType) {
    errno = 0;
    Ptr file = createCaptureFileWithPath(path, dataLinkType);
    if (file) return file;
    const int code = errno != 0 ? errno : EIO;
    return Error{code, "Cannot create " + path + ": " + std::strerror(code)};
}

PallexCaptureFile::Ptr PallexCaptureFile::createCaptureFileWithFileHandle(int fileHandle, std::int64_t linkType) {
    if (Preferences::standard().boolForKey(PreferenceKey::LegacyCaptureFileFormat)) {
        return initWithFileHandle(fileHandle, linkType);
    }
    return PallexCaptureNGFile::initWithFileHandle(fileHandle, linkType);
}

PallexCaptureFile::PallexCaptureFile(std::optional<std::string> path, std::int64_t dataLinkType)
    : path_(std::move(path)), creationTime_(std::chrono::system_clock::now()), dataLinkType_(dataLinkType) {}

PallexCaptureFile::~PallexCaptureFile() {
    // Only the classic writer's own handles; a subclass closes its output in its own destructor.
    if (dumpfile_) PallexCaptureFile::close();
}

PallexCaptureFile::Ptr PallexCaptureFile::initWithPath(const std::string& path, std::int64_t dataLinkType) {
    Ptr file(new PallexCaptureFile(path, dataLinkType));
    if (!file->openClassic(-1)) return nullptr;
    return file;
}

PallexCaptureFile::Ptr PallexCaptureFile::initWithFileHandle(int fileHandle, std::int64_t linkDataType) {
    Ptr file(new PallexCaptureFile(std::nullopt, linkDataType));
    if (!file->openClassic(fileHandle)) return nullptr;
    return file;
}

bool PallexCaptureFile::openClassic(int fileHandle) {
    device_.reset(pcap_open_dead(static_cast<int>(dataLinkType_), static_cast<int>(kSnapshotLength)));
    if (!device_) {
        if (path_) {
            logFormat("pcap_open_dead() failed for file %s", path_->c_str());
        } else {
            logFormat("pcap_open_dead() failed for file handle %d", fileHandle);
            ::close(fileHandle);
        }
        return false;
    }
    if (path_) {
        // libpcap reads "-" as standard output; a file of that name is meant here.
        const std::string target = *path_ == "-" ? "./-" : *path_;
        dumpfile_.reset(pcap_dump_open(device_.get(), target.c_str()));
        if (!dumpfile_) {
            logFormat("pcap_dump_open() failed for file %s: %s", path_->c_str(), pcap_geterr(device_.get()));
            return false;
        }
    } else {
        FILE* stream = fileHandle >= 0 ? fdopen(fileHandle, "w") : nullptr;
        if (stream == nullptr) {
            const int error = fileHandle >= 0 ? errno : EBADF;
            logFormat("pcap_dump_open() failed for file handle %d: %s", fileHandle, std::strerror(error));
            if (fileHandle >= 0) ::close(fileHandle);
            return false;
        }
        dumpfile_.reset(pcap_dump_fopen(device_.get(), stream));
        if (!dumpfile_) {
            logFormat("pcap_dump_open() failed for file handle %d: %s", fileHandle, pcap_geterr(device_.get()));
            std::fclose(stream);
            return false;
        }
    }
    // The file header goes out now, so even a capture that ends without packets leaves a valid file.
    if (pcap_dump_flush(dumpfile_.get()) != 0) setWriteError(errno != 0 ? errno : EIO);
    open_ = true;
    return true;
}

void PallexCaptureFile::dumpWithHeader(const PacketHeader& header, const std::uint8_t* data, const char*,
                                       std::int32_t) {
    if (!open_ || writeError_ || !dumpfile_) return;
    pcap_pkthdr record{};
    record.ts.tv_sec = static_cast<time_t>(header.seconds);
    record.ts.tv_usec = static_cast<suseconds_t>(header.microseconds);
    record.caplen = header.capturedLength;
    record.len = header.originalLength;
    pcap_dump(reinterpret_cast<u_char*>(dumpfile_.get()), &record, data);
    // The stream keeps its error flag; checking it here costs a load and stops us at the first failed write.
    if (std::ferror(pcap_dump_file(dumpfile_.get()))) {
        setWriteError(errno != 0 ? errno : EIO);
        return;
    }
    size_ += header.capturedLength + 16;
    frames_ += 1;
}

void PallexCaptureFile::flush() {
    if (!open_ || writeError_ || !dumpfile_) return;
    if (pcap_dump_flush(dumpfile_.get()) != 0) setWriteError(errno != 0 ? errno : EIO);
}

void PallexCaptureFile::close() {
    if (!open_) return;
    open_ = false;
    if (dumpfile_) {
        if (!writeError_ && pcap_dump_flush(dumpfile_.get()) != 0) setWriteError(errno != 0 ? errno : EIO);
        dumpfile_.reset();
    }
    device_.reset();
}

void PallexCaptureFile::remove() {
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
}

std::string PallexCaptureFile::outputDescription() const {
    return path_ ? "the capture file " + *path_ : std::string("the capture stream");
}

void PallexCaptureFile::setWriteError(int code) {
    if (writeError_) return;
    writeError_ = Error{code, "Writing to " + outputDescription() + " failed: " + std::strerror(code)};
    logLine(writeError_->message);
}

}  // namespace pallex
