/*
 * Sends each call on a volume descriptor either to a simulated tape drive or to the kernel,
 * depending on whether one table holds that descriptor. Opening a name the simulated map knows
 * enters its drive there under the drive's own descriptor, and dev_close takes it out. Closing
 * such a descriptor by another route would leave the entry behind, and a file later given the same
 * number would be handled as a tape.
 */
#include "common/device.h"

#include "common/numbers.h"
#include "common/paths.h"
#include "common/simtape.h"
#include "common/runctl.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qor::dev {

namespace {

// The simulated drives this process has open, by descriptor.
std::map<int, std::unique_ptr<simtape::Drive>>& drives() {
    static std::map<int, std::unique_ptr<simtape::Drive>> table;
    return table;
}

simtape::Drive* sim(int fd) {
    auto it = drives().find(fd);
    return it == drives().end() ? nullptr : it->second.get();
}

}  // namespace

int dev_open(const char* name, int flags, mode_t mode) {
    if (auto cfg = simtape::lookup(name)) {
        auto d = simtape::Drive::open(*cfg, flags);
        if (!d) return -1;
        // Read before the move below, after which d no longer holds the drive.
        int fd = d->fd();
        drives()[fd] = std::make_unique<simtape::Drive>(std::move(*d));
        return fd;
    }
    int fd;
    do fd = ::open(name, flags, mode);
    while (fd < 0 && retry_interrupted());
    return fd;
}

ssize_t dev_read(int fd, void* buf, std::size_t n) {
    if (auto* d = sim(fd)) return d->read(buf, n);
    return ::read(fd, buf, n);
}

ssize_t dev_write(int fd, const void* buf, std::size_t n) {
    if (auto* d = sim(fd)) return d->write(buf, n);
    return ::write(fd, buf, n);
}

int dev_mtop(int fd, short op, int count) {
    mtop req{};
    req.mt_op = op;
    req.mt_count = count;
    if (auto* d = sim(fd)) return d->op(req);
    return ::ioctl(fd, MTIOCTOP, &req);
}

int dev_mtget(int fd, mtget& out) {
    if (auto* d = sim(fd)) return d->status(out);
    return ::ioctl(fd, MTIOCGET, &out);
}

int dev_fixed_block(int fd) {
    mtget st{};
    // A failed status request, as on a disk file, counts as no fixed block size.
    if (dev_mtget(fd, st) != 0) return 0;
    return static_cast<int>((st.mt_dsreg & MT_ST_BLKSIZE_MASK) >> MT_ST_BLKSIZE_SHIFT);
}

int dev_fstat(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) return -1;
    if (sim(fd)) {
        st.st_mode = S_IFCHR | 0660;
        st.st_size = 0;
    }
    return 0;
}

off_t dev_lseek(int fd, off_t off, int whence) {
    if (sim(fd)) {
        errno = ESPIPE;
        return -1;
    }
    return ::lseek(fd, off, whence);
}

int dev_close(int fd) {
    auto it = drives().find(fd);
    if (it == drives().end()) return ::close(fd);
    int r = it->second->close();
    // The entry goes even when the close failed, since the number may be given out again; r is
    // taken first because erasing destroys the drive.
    drives().erase(it);
    return r;
}

bool dev_is_simulated(int fd) { return sim(fd) != nullptr; }

std::string devices_from(std::string_view dir, std::string_view list) {
    std::string out, name;
    std::int32_t at = 0;
    while (getarg(list, at, name) > 0) {
        if (!out.empty()) out += ' ';
        // A simulated name must stay unchanged, or dev_open would no longer find it in the map.
        out += simtape::lookup(name) ? name : path_from(dir, name);
    }
    return out;
}

}  // namespace qor::dev
