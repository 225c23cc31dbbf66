/*
 * Creates, opens, removes and re-attributes file system entries by directory descriptor and single
 * name, so that a symbolic link met below the starting directory is not followed. A stored name is
 * first reduced by clean_member_name to a relative path, which walk_parent then follows from a
 * base descriptor one component at a time, yielding the parent descriptor and leaf the other calls
 * take. The system-call wrappers return 0 or an errno, and opened descriptors are handed out only
 * on success. New entries start with restricted or adjusted modes, so apply_attrs or
 * apply_attrs_at has to come after creation and after the data is written.
 */
#include "mtload/safe_tree.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "common/runctl.h"

namespace qor::restore {

namespace {

constexpr mode_t perm_bits = 07777;

// The system call is evaluated as the argument, so errno is still its own when read here.
int err_or_zero(int rc) noexcept { return rc == 0 ? 0 : errno; }

template <class F>
int retry_eintr(F f) noexcept {
    int rc;
    do {
        rc = f();
    } while (rc < 0 && retry_interrupted());
    return rc;
}

timespec at(time_t t) noexcept { return timespec{t, 0}; }

}  // namespace

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// The member is emptied before the call, so a second close returns 0 and can't hit a reused
// number. EINTR counts as success because Linux has released the descriptor by then.
int Fd::close() noexcept {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
}

// "/a//./b" gives "a/b" with status stripped. Any ".." component gives an empty path and dotdot,
// while "/" or "." ends as empty, which overrides stripped.
CleanName clean_member_name(std::string_view name) {
    CleanName out;
    if (!name.empty() && name.front() == '/') out.status = CleanName::stripped;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (part == "..") {
            out.status = CleanName::dotdot;
            out.rel.clear();
            return out;
        }
        if (!part.empty() && part != ".") {
            if (!out.rel.empty()) out.rel += '/';
            out.rel.append(part);
        }
        i = j + 1;
    }
    if (out.rel.empty()) out.status = CleanName::empty;
    return out;
}

bool is_one_component(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Every requested step is tried even after a failure, and the first error is returned. Owner goes
// before mode because a change of owner can clear the set-user-ID and set-group-ID bits.
int apply_attrs(int fd, const Attrs& a, unsigned what) noexcept {
    int first = 0;
    auto note = [&](int rc) {
        if (rc != 0 && first == 0) first = errno;
    };
    if (what & apply_owner) note(fchown(fd, a.uid, a.gid));
    if (what & apply_mode) note(fchmod(fd, a.mode & perm_bits));
    if (what & apply_times) {
        timespec ts[2] = {at(a.atime), at(a.mtime)};
        note(futimens(fd, ts));
    }
    return first;
}

int apply_attrs_at(int dir, const char* leaf, const Attrs& a, unsigned what) noexcept {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    int first = 0;
    auto note = [&](int rc) {
        if (rc != 0 && first == 0) first = errno;
    };
    timespec ts[2] = {at(a.atime), at(a.mtime)};
    if (S_ISLNK(st.st_mode)) {
        // The link itself: its owner and times; a link has no mode of its own.
        if (what & apply_owner) note(fchownat(dir, leaf, a.uid, a.gid, AT_SYMLINK_NOFOLLOW));
        if (what & apply_times) note(utimensat(dir, leaf, ts, AT_SYMLINK_NOFOLLOW));
        return first;
    }
    // A path descriptor pins the node without opening a device or FIFO.
    Fd node(openat(dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return errno;
    // fchmod and futimens refuse a path descriptor, so mode and times go through its /proc entry,
    // which needs /proc mounted. Following that entry reaches the pinned node, even if the name
    // has since been replaced.
    std::string self = "/proc/self/fd/" + std::to_string(node.get());
    if (what & apply_owner) note(fchownat(node.get(), "", a.uid, a.gid, AT_EMPTY_PATH));
    if (what & apply_mode) note(chmod(self.c_str(), a.mode & perm_bits));
    if (what & apply_times) note(utimensat(AT_FDCWD, self.c_str(), ts, 0));
    return first;
}

// Unlike enter_dir, this follows symbolic links in the path, the last component included.
int open_target(const std::string& path, Fd& out) noexcept {
    int fd = retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int enter_dir(int dir, const char* leaf, Fd& out) noexcept {
    int fd = retry_eintr([&] { return openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

int make_dir(int dir, const char* leaf, mode_t mode, bool replace, Fd& out, bool& existed) noexcept {
    existed = false;
    // Owner access is forced on so that entries can be created inside, and the set-ID bits are
    // held back: 02555 becomes 0755 here, before the umask.
    const mode_t initial = (mode & perm_bits & ~mode_t{S_ISUID | S_ISGID}) | S_IRWXU;
    if (mkdirat(dir, leaf, initial) != 0) {
        if (errno != EEXIST) return errno;
        int e = enter_dir(dir, leaf, out);
        if (e == 0) {
            existed = true;
            return 0;
        }
        // Either error can mean a symbolic link, even one to a directory, or another
        // non-directory. With replace set it is unlinked and a new directory takes its place; an
        // existing real directory is kept with its mode.
        if (e != ENOTDIR && e != ELOOP) return e;
        if (!replace) return EEXIST;
        if (unlinkat(dir, leaf, 0) != 0) return errno;
        if (mkdirat(dir, leaf, initial) != 0) return errno;
    }
    return enter_dir(dir, leaf, out);
}

// For "a/b/c" this enters a and b, then returns b as parent and "c" as leaf; for "c" alone the
// parent is a duplicate of base. The leaf itself is not looked up. Directories made before a later
// failure stay.
int walk_parent(int base, std::string_view rel, bool make, bool replace, Fd& parent, std::string& leaf) {
    if (rel.empty()) return EINVAL;
    // Duplicated so that the walk can close its current directory without closing the caller's
    // base.
    Fd cur(fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!cur) return errno;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) {
            leaf.assign(rel.substr(i));
            parent = std::move(cur);
            return is_one_component(leaf) ? 0 : EINVAL;
        }
        std::string part(rel.substr(i, j - i));
        if (!is_one_component(part)) return EINVAL;
        Fd next;
        int e = enter_dir(cur.get(), part.c_str(), next);
        // make covers only missing components; replace alone is enough to swap a non-directory for
        // a new directory.
        if (e == ENOENT && make) {
            bool existed;
            e = make_dir(cur.get(), part.c_str(), 0755, replace, next, existed);
        } else if ((e == ENOTDIR || e == ELOOP) && replace) {
            bool existed;
            e = make_dir(cur.get(), part.c_str(), 0755, true, next, existed);
        }
        if (e != 0) return e;
        cur = std::move(next);
        i = j + 1;
    }
}

// An existing entry, even a dangling link, fails with EEXIST, so a replacement needs remove_entry
// first. Access is limited to the owner until the attributes are applied.
int create_file(int dir, const char* leaf, Fd& out) noexcept {
    int fd = retry_eintr(
        [&] { return openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR); });
    if (fd < 0) return errno;
    out.reset(fd);
    return 0;
}

// Existing contents are kept, as nothing truncates them. O_NONBLOCK keeps the open from waiting on
// a special file before the type check rejects it, and is cleared again for regular files.
int open_file_rw(int dir, const char* leaf, Fd& out) noexcept {
    int fd = retry_eintr(
        [&] { return openat(dir, leaf, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR); });
    if (fd < 0) return errno;
    Fd f(fd);
    struct stat st;
    if (fstat(f.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    int fl = fcntl(f.get(), F_GETFL);
    if (fl >= 0) (void)fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
    out = std::move(f);
    return 0;
}

int open_device(int dir, const char* leaf, Fd& out) noexcept {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Checked before opening, since a write-only open of a FIFO would wait for a reader, and again
    // on the descriptor because the name may have changed in between.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return ENODEV;
    int fd = retry_eintr([&] { return openat(dir, leaf, O_WRONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno;
    Fd f(fd);
    if (fstat(f.get(), &st) != 0) return errno;
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return ENODEV;
    out = std::move(f);
    return 0;
}

int remove_entry(int dir, const char* leaf) noexcept {
    if (unlinkat(dir, leaf, 0) == 0) return 0;
    // Linux reports EISDIR for a directory and POSIX allows EPERM, which can also be a real
    // refusal. If the second try says ENOTDIR, the first error is the true one. A directory goes
    // only when empty.
    if (errno != EISDIR && errno != EPERM) return errno;
    int first = errno;
    if (unlinkat(dir, leaf, AT_REMOVEDIR) == 0) return 0;
    return errno == ENOTDIR ? first : errno;
}

int stat_at(int dir, const char* leaf, struct stat& st) noexcept {
    return err_or_zero(fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW));
}

int make_symlink(const std::string& text, int dir, const char* leaf) noexcept {
    return err_or_zero(symlinkat(text.c_str(), dir, leaf));
}

int make_hard_link(int from_dir, const char* from_leaf, int dir, const char* leaf) noexcept {
    // Flags 0: a symlink at the source is linked itself, never its target.
    return err_or_zero(linkat(from_dir, from_leaf, dir, leaf, 0));
}

// Only the type bits of mode are kept: a FIFO with 0666 is made with 0600.
int make_node(int dir, const char* leaf, mode_t mode, dev_t dev) noexcept {
    return err_or_zero(mknodat(dir, leaf, (mode & S_IFMT) | S_IRUSR | S_IWUSR, dev));
}

}  // namespace qor::restore
