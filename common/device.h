// The one device I/O layer of every program that opens a volume.
//
// Descriptors returned by dev_open are real descriptors; for a name that the
// simulated tape map lists (common/simtape.h) the calls below play the tape
// driver, for every other name they are the plain system calls.  Programs
// never call read/write/ioctl/close on a volume descriptor directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace qor::dev {

// open(2) for a volume; mode is used when a disk file is created.
[[nodiscard]] int dev_open(const char* name, int flags, mode_t mode = 0);
[[nodiscard]] ssize_t dev_read(int fd, void* buf, std::size_t n);
[[nodiscard]] ssize_t dev_write(int fd, const void* buf, std::size_t n);
// One MTIOCTOP request.
[[nodiscard]] int dev_mtop(int fd, short op, int count);
// MTIOCGET.
[[nodiscard]] int dev_mtget(int fd, mtget& out);
// The block size of a drive in fixed-block mode, which takes only writes of
// whole blocks; 0 for a variable-block drive or anything that is not a tape.
[[nodiscard]] int dev_fixed_block(int fd);
// fstat(2); a simulated drive reports a character device.
[[nodiscard]] int dev_fstat(int fd, struct stat& st);
// lseek(2); a simulated drive answers ESPIPE as a tape does.
[[nodiscard]] off_t dev_lseek(int fd, off_t off, int whence);
int dev_close(int fd);
// Whether the descriptor is a simulated drive.
[[nodiscard]] bool dev_is_simulated(int fd);

// A device list (names separated by white space) as its caller meant it:
// each relative name is taken from `dir`, the caller's working directory,
// since the engines change into the -p directory before the volumes are
// opened.  Absolute names and the names of simulated drives stay as they
// are.  The names come back separated by one blank.
[[nodiscard]] std::string devices_from(std::string_view dir, std::string_view list);

// Owner of a volume descriptor.
class Volume {
public:
    Volume() = default;
    explicit Volume(int fd) noexcept : fd_(fd) {}
    Volume(Volume&& o) noexcept : fd_(o.release()) {}
    Volume& operator=(Volume&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Volume() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) dev_close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace qor::dev
