/*
 * Opens files for the rest of the program, leaving it to the kernel to settle whether a name
 * exists: creation uses O_EXCL, and ownership is read with fstat from the descriptor already open.
 * Each function hands back a descriptor that the caller must close, or -1 with errno giving the
 * reason.
 */
#include "common/safefile.h"
#include "common/runctl.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor {

int excl_create(const char* path, int flags, mode_t mode) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) return -1;
    }
    int fd;
    do {
        // If the name comes back after the unlink, O_EXCL fails with EEXIST instead of opening
        // what is there.
        fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    } while (fd < 0 && retry_interrupted());
    if (fd >= 0) (void)fchmod(fd, mode);  // the umask must not weaken or widen it
    return fd;
}

int open_or_create(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            (void)fchmod(fd, mode);
            return fd;
        }
        if (retry_interrupted()) continue;
        if (errno != EEXIST) return -1;
        fd = open(path, flags & ~(O_CREAT | O_EXCL));
        if (fd >= 0) return fd;
        // Removed between the two opens: make it after all.
        if (errno != EINTR && errno != ENOENT) return -1;
    }
}

int open_run_output(const char* path) { return open_or_create(path, O_WRONLY | O_APPEND, 0644); }

int open_trusted(const char* path, int flags, uid_t owner) {
    int fd;
    do {
        fd = open(path, flags | O_NOFOLLOW | O_NOCTTY);
    } while (fd < 0 && retry_interrupted());
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may change errno, so the fstat error is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Checking the descriptor, not the path, ensures that the file examined is the one returned.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner)) {
        close(fd);
        errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace qor
