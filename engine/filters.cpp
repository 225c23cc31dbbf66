/*
 * Decides whether an object is kept, skipped or left pending, and turns later names of a file
 * already met into hard-link entries. The path range is tested first, then size and times from the
 * stat data, and last, for files only, the tests that need further system calls. The position in
 * the path range and the link table carry over from call to call, so one Filters object has to see
 * the objects in the order of the walk.
 */
#include "engine/filters.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/listentry.h"
#include "common/runctl.h"
#include "common/tapefmt.h"

namespace qor::dump {

int checkfstime(const TimeCondition& c, std::int64_t t) noexcept {
    const auto& [lt_set, lt] = c.rel[0];
    const auto& [eq_set, eq] = c.rel[1];
    const auto& [ne_set, ne] = c.rel[2];
    const auto& [gt_set, gt] = c.rel[3];
    // Equality comes before the bounds, so lt 100 together with eq 100 also passes 100.
    if (eq_set == 1 && t == eq) return 0;
    if (ne_set == 1 && t == ne) return 1;
    if (lt_set == 1 && gt_set != 1) return t >= lt ? 1 : 0;
    if (gt_set == 1 && lt_set != 1) return t <= gt ? 1 : 0;
    if (lt_set == 1 && gt_set == 1) return (t >= lt || t <= gt) ? 1 : 0;
    return eq_set == 1 ? 1 : 0;
}

int Filters::checkthings(const struct stat& st, const std::string& path, int type, bool& stop) {
    const bool dir = type == fl_directory;
    const bool file = type == fl_file;
    // The path range comes first: it must see every directory the walk
    // meets, also one that a size or time filter keeps pending, or its
    // start and end would never be reached.
    if (s_.start_file && above_below_ == 0) {
        if (path == s_.start_name) {
            above_below_ = 1;
            if (!dir) return filter_skip;
        } else if (!dir || s_.start_name.compare(0, path.size(), path) != 0) {
            // A directory gets past this test when its path is a leading part of the start path,
            // so the walk can descend to it: with start /a/b/c, /a/b passes and /a/x is skipped.
            return filter_skip;
        }
    }
    if (s_.end_file && path == s_.end_name) {
        above_below_ = 2;
        stop = true;
        return filter_skip;
    }
    if (s_.size_max != -1) {
        if (dir) return filter_pending;
        if (file && st.st_size >= s_.size_max) return filter_skip;
    }
    if (s_.size_min != -1) {
        if (dir) return filter_pending;
        if (file && st.st_size <= s_.size_min) return filter_skip;
    }
    const std::pair<const TimeCondition*, std::int64_t> times[] = {
        {&s_.access, st.st_atime}, {&s_.change, st.st_ctime}, {&s_.modify, st.st_mtime}};
    for (auto& [c, t] : times)
        if (c->active && checkfstime(*c, t)) return dir ? filter_pending : filter_skip;

    if (!file) return filter_keep;

    // A plain file that only has to be readable is asked about without
    // opening it: the same permission check, in one call.
    if (S_ISREG(st.st_mode) && !s_.skip_read_locked && !s_.skip_write_locked) {
        int r;
        do r = faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS);
        while (r != 0 && qor::retry_interrupted());
        if (r == 0) return filter_keep;
        rep_.syserr(198, errno, path);
        ++unreadable_;
        return filter_skip;
    }
    int fd;
    do fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && qor::retry_interrupted());
    if (fd < 0) {
        rep_.syserr(198, errno, path);
        ++unreadable_;
        return filter_skip;
    }
    auto blocked = [fd](short kind) {
        struct flock fl {};
        fl.l_type = kind;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    };
    int result = filter_keep;
    // The probe asks whether such a lock could be placed. A write lock conflicts with any lock of
    // another process, a read lock only with a write lock, hence the kinds look swapped.
    if (s_.skip_read_locked && blocked(F_WRLCK)) {
        rep_.message(311, 137, {path});
        result = filter_skip;
    } else if (s_.skip_write_locked && blocked(F_RDLCK)) {
        rep_.message(312, 138, {path});
        result = filter_skip;
    }
    close(fd);
    return result;
}

void Filters::chkhardlink(int& type, const struct stat& st, std::string_view rel_path, std::string& target) {
    const bool cpio_like = cpio_form(s_.tape_format) || s_.tape_format == fmt_aosvs;
    if (cpio_like && !s_.hard_to_soft) return;
    auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    auto it = links_.find(key);
    if (it != links_.end()) {
        type = fl_hardlink;
        target = it->second.name;
        ++found_;
        // left starts at the link count: with 3 links the second name leaves 2, and the third
        // leaves 1 and removes the entry.
        if (--it->second.left <= 1) links_.erase(it);  // every other name has been met
        return;
    }
    links_.emplace(key, Link{static_cast<std::uint32_t>(st.st_nlink), std::string(rel_path)});
    ++added_;
}

}  // namespace qor::dump
