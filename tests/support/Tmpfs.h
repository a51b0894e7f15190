// A small tmpfs mounted for one test, to make real full disks, exhausted inodes and read-only file systems.
// Tests run as root; where mounting is refused the test is skipped. Test main thread only.
#pragma once

#include <sys/mount.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <string>

namespace pallex::test {

class Tmpfs {
public:
    // size: bytes of the file system; inodes: how many files and folders it can hold (0: the default).
    Tmpfs(const QString& path, std::uint64_t size, std::uint64_t inodes = 0) : path_(path) {
        QDir().mkpath(path_);
        std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
        if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~Tmpfs() {
        if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const QString& path() const { return path_; }
    // Remounts read-only (or back read-write).
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", flags, nullptr) == 0;
    }

private:
    QString path_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace pallex::test
