// Creating restored entries below a target directory without ever leaving it.
//
// Every entry is made relative to a directory descriptor that was itself
// entered with O_DIRECTORY|O_NOFOLLOW, one component at a time, so neither a
// symlink planted below the target nor a name from the volume can redirect a
// write outside it.  Owners, modes and times are set on descriptors.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace qor::restore {

// Owns one descriptor.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;
    // Closes now and reports the close's own result (0 or errno).
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

// A member name made safe for use below the target directory.
struct CleanName {
    enum Status {
        ok,
        stripped,  // a leading '/' was removed
        dotdot,    // a '..' component: refused
        empty,     // nothing left: the target directory itself
    };
    Status status = ok;
    std::string rel;  // components joined by '/', without '.', '..' or empty ones
};
[[nodiscard]] CleanName clean_member_name(std::string_view name);

// True for a name that is exactly one usable component (a walked entry's name).
[[nodiscard]] bool is_one_component(std::string_view name) noexcept;

struct Attrs {
    mode_t mode = 0;  // permission and set-id bits (the type bits are ignored)
    uid_t uid = 0;
    gid_t gid = 0;
    time_t atime = 0;
    time_t mtime = 0;
};

enum Apply : unsigned { apply_owner = 1, apply_mode = 2, apply_times = 4, apply_all = 7 };

// Owner first, then the mode (changing the owner clears set-id bits), then
// the times.  Returns 0 or the errno of the first step that failed (the
// later steps are still tried).
[[nodiscard]] int apply_attrs(int fd, const Attrs& a, unsigned what) noexcept;

// The same for an entry that is not opened for I/O (symlink, device node,
// FIFO): `leaf` is one component in `dir`, and a symlink there is never
// followed; for a symlink only the owner and the times apply.
[[nodiscard]] int apply_attrs_at(int dir, const char* leaf, const Attrs& a, unsigned what) noexcept;

// Opens the target directory itself (following links in the path the
// operator gave, which is the operator's choice).  Returns 0 or errno.
[[nodiscard]] int open_target(const std::string& path, Fd& out) noexcept;

// Enters an existing directory `leaf` of `dir`; a symlink is refused (ELOOP
// or ENOTDIR).  Returns 0 or errno.
[[nodiscard]] int enter_dir(int dir, const char* leaf, Fd& out) noexcept;

// Makes directory `leaf` in `dir` and enters it.  It is created writable by
// its owner so that its contents can be restored; the recorded mode is set
// when the directory is finished.  An existing directory is entered and
// `existed` set; an existing non-directory is removed first when `replace`,
// else EEXIST.  Returns 0 or errno.
[[nodiscard]] int make_dir(int dir, const char* leaf, mode_t mode, bool replace, Fd& out, bool& existed) noexcept;

// Resolves `rel` (a cleaned relative name) below `base`: every component but
// the last is entered without following links; missing ones are made (mode
// 0755) when `make`, and an existing non-directory among them is replaced
// when `replace`.  `leaf` receives the last component.  An empty `rel` gives
// EINVAL.  Returns 0 or errno.
[[nodiscard]] int walk_parent(int base, std::string_view rel, bool make, bool replace, Fd& parent,
                              std::string& leaf);

// A new regular file (must not exist), opened for writing, mode 0600 until
// its attributes are applied.  Returns 0 or errno.
[[nodiscard]] int create_file(int dir, const char* leaf, Fd& out) noexcept;

// A regular file opened for writing without truncation, created when
// missing; an existing non-regular entry is refused.  Returns 0 or errno.
[[nodiscard]] int open_file_rw(int dir, const char* leaf, Fd& out) noexcept;

// Opens an existing block or character device for a raw copy; anything else
// (missing, regular file, symlink) is refused.  Returns 0 or errno.
[[nodiscard]] int open_device(int dir, const char* leaf, Fd& out) noexcept;

// Removes an existing entry that is not a directory, or an empty directory.
[[nodiscard]] int remove_entry(int dir, const char* leaf) noexcept;

// Status of `leaf` in `dir` without following it.  Returns 0 or errno.
[[nodiscard]] int stat_at(int dir, const char* leaf, struct stat& st) noexcept;

[[nodiscard]] int make_symlink(const std::string& text, int dir, const char* leaf) noexcept;
[[nodiscard]] int make_hard_link(int from_dir, const char* from_leaf, int dir, const char* leaf) noexcept;
// A FIFO or device node (type bits from `mode`), created with mode 0600
// until its attributes are applied.
[[nodiscard]] int make_node(int dir, const char* leaf, mode_t mode, dev_t dev) noexcept;

}  // namespace qor::restore
