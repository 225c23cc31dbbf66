/*
 * Walks a directory tree depth first and sends typed records to the list writer: the selected
 * entries, with end records that close directories and the list. walk_dir opens a directory and
 * feeds its names to walk_entry, which lets judge decide on them and hands directories to descend,
 * which calls walk_dir again. The current path, level, directory descriptor and chain of open
 * directories are shared along this recursion, and a finished directory puts them back.
 * Directories chosen conditionally wait in pending_ until something below them is written. A
 * non-zero status ends the whole walk.
 */
#include "mtdump/walk.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::dump {

namespace {

// A link is seen as one because walk_entry takes the status without following it. Devices, pipes
// and sockets all become fl_other.
std::int32_t classify(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return fl_directory;
    if (S_ISLNK(st.st_mode)) return fl_symlink;
    if (S_ISREG(st.st_mode)) return fl_file;
    return fl_other;
}

template <class V>
void bump(V& v, std::size_t i) {
    if (v.size() <= i) v.resize(i + 1, 0);
    ++v[i];
}

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d) closedir(d);
    }
};

}  // namespace

// The result ends in a slash, so a name can be appended directly: "/usr/lib/" gives "/usr/",
// "/a//b" gives "/a/", and a path without any slash gives "/".
std::string extract_dir(const std::string& path) {
    std::size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') --end;  // one trailing `/`
    std::size_t slash = path.rfind('/', end ? end - 1 : 0);
    if (slash == std::string::npos) return "/";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    return path.substr(0, slash + 1);
}

// filters_ is built from s_ and rep_, so the class has to declare those two before it.
Walker::Walker(WalkSettings s, Templates& t, Reporter& rep, ListWriter& out,
               const volatile std::sig_atomic_t* shutting_down)
    : s_(std::move(s)), t_(t), rep_(rep, out), out_(out), filters_(s_.filters, rep_), shutting_down_(shutting_down) {
    // The root counts as length 0, so path_ starts empty there and its entries become "/etc", not
    // "//etc".
    start_len_ = s_.start_dir == "/" ? 0 : s_.start_dir.size();
}

// With start "/home/a", the entry "/home/a/x" is shown as "x"; the start directory itself is shown
// whole.
std::string Walker::shown() const {
    return path_.size() > start_len_ + 1 ? path_.substr(start_len_ + 1) : path_;
}

int Walker::put(std::int32_t type, std::uint32_t level, std::int64_t size, const std::string& name) {
    return out_.put(type, level, size, name) ? walk_write_failed : 0;
}

// Names were put aside from the outermost directory inwards, so parents reach the list before
// their children. The saved level is used because the caller is already deeper.
int Walker::flush_pending() {
    for (auto& p : pending_)
        if (int e = put(p.type, p.level, 0, p.path)) return e;
    pending_.clear();
    return 0;
}

int Walker::run() {
    if (s_.raw) {
        for (auto& n : s_.raw_names)
            if (int e = put(fl_raw, 0, 0, n)) return e;
        if (int e = put(fl_end_list, 0, 0, "")) return e;
        return out_.flush() ? walk_write_failed : 0;
    }
    if (s_.tape_copy) {
        if (int e = put(fl_copy, 0, 0, s_.copy_source)) return e;
        return out_.flush() ? walk_write_failed : 0;
    }
    if (s_.fifo) {
        if (int e = put(fl_fifo, 0, 0, s_.fifo_path)) return e;
        return out_.flush() ? walk_write_failed : 0;
    }
    path_ = start_len_ ? s_.start_dir : std::string();
    std::uint32_t level = 0;
    bool closed = false;
    int st = walk_dir(level, s_.start_dir, closed);
    c_.unreadable = filters_.unreadable();
    if (st) return st;
    return out_.flush() ? walk_write_failed : 0;
}

// Mode 0 asks for NFS, any other mode for a read-only mount. path_ must equal the mount point
// itself, so the answer means something just where a file system begins. A table that cannot be
// opened answers no, which keeps the entry.
bool Walker::query_fsys(int mode) const {
    FILE* f = setmntent(s_.mount_table.c_str(), "r");
    if (!f) return false;
    bool hit = false;
    while (struct mntent* m = getmntent(f)) {
        if (path_ != m->mnt_dir) continue;
        hit = mode == 0 ? std::string_view(m->mnt_type) == "nfs" : hasmntopt(m, "ro") != nullptr;
        break;
    }
    endmntent(f);
    return hit;
}

bool Walker::fs_skip(const struct stat& st) {
    if (!s_.exclude_local_fs && s_.include_nfs && !s_.exclude_ro_fs) return false;
    // The mount table is consulted when the device number changes, not for each entry. Coming back
    // from a mounted file system is such a change too, and makes the outer device current again.
    if (have_dev_ && st.st_dev == last_dev_) return false;
    if (s_.exclude_local_fs) return true;
    if (!s_.include_nfs && query_fsys(0)) return true;
    if (s_.exclude_ro_fs && query_fsys(1)) return true;
    have_dev_ = true;
    last_dev_ = st.st_dev;
    return false;
}

// Returns 2 with type, target and st replaced by those of the final target, or filter_skip with
// all three untouched.
int Walker::followlink(int& type, std::string& target, struct stat& st) {
    std::string cur = path_;
    if (cur.empty() || cur[0] != '/') cur = extract_dir(s_.start_dir) + cur;
    std::string dir = extract_dir(cur);
    std::string shown_path = cur.substr(0, 1023);
    // Five links in a row still resolve; a sixth, or a loop of links, runs out of hops and is
    // reported.
    for (int hop = 0; hop < 5; ++hop) {
        char buf[1025];
        ssize_t n = readlink(cur.c_str(), buf, 1024);
        if (n < 0) {
            rep_.message(399, 156, {shown_path});
            return filter_skip;
        }
        std::string link(buf, static_cast<std::size_t>(n));
        // If /a/l points to b/m and that to f, cur becomes /a/b/m and dir /a/b/, so the next hop
        // gives /a/b/f and not /a/f.
        cur = link[0] == '/' ? link : dir + link;
        dir = extract_dir(cur);  // a relative target names its own directory too
        struct stat ts;
        if (lstat(cur.c_str(), &ts) != 0) {
            if (type != -99) rep_.message(400, 156, {shown_path});
            return filter_skip;
        }
        if (S_ISLNK(ts.st_mode)) continue;
        type = S_ISDIR(ts.st_mode) ? fl_directory : S_ISREG(ts.st_mode) ? fl_file : fl_other;
        st = ts;
        target = cur;
        return 2;
    }
    rep_.message(315, 156, {shown_path});
    return filter_skip;
}

// Whether the directory just opened may be walked: one reached again below
// itself (through a followed link) would be walked without end, so it is
// reported and left empty.  `self` is the directory's identity.
bool Walker::may_enter(DIR* d, const std::string& opened, struct stat& self) {
    if (fstat(dirfd(d), &self) == 0) {
        // Just the directories open above this one are compared, so two links side by side to one
        // directory are both walked. The check must come before walk_dir adds the directory
        // itself, or it would match its own entry.
        for (auto& [dev, ino] : open_dirs_)
            if (dev == self.st_dev && ino == self.st_ino) {
                rep_.message(315, 156, {opened.substr(0, 1023)});
                return false;
            }
    }
    if (!have_dev_) {
        struct stat st;
        if (lstat(opened.c_str(), &st) != 0) {
            rep_.syserr(297, errno, shown());
            return false;
        }
        have_dev_ = true;
        last_dev_ = st.st_dev;
    }
    return true;
}

// The next name of the directory: the first pass reads the directory and
// puts its subdirectories aside, the second takes those.
bool Walker::next_name(DIR* d, int pass, std::deque<std::string>& deferred, std::string& name) {
    if (pass == 1) {
        errno = 0;
        struct dirent* de = readdir(d);
        if (!de) return false;
        name = de->d_name;
        return true;
    }
    if (deferred.empty()) return false;
    name = std::move(deferred.front());
    deferred.pop_front();
    return true;
}

// What the templates, the link rules, the size limit and the filters make
// of the entry at path_; following a link may change its type and status.
Walker::Verdict Walker::judge(std::int32_t& type, bool& is_dir, struct stat& st) {
    Verdict v;
    if (!t_.all()) {
        int r = t_.check(path_, start_len_, is_dir, 0, v.descent);
        if (r == tmpl_not_selected) {
            v.selected = false;
        } else {
            v.pending = r == tmpl_pending;
            int ed = descend_no_opinion;
            // The second question is about exclusion: a match here overrules the selection. Its
            // advice on descending goes to ed and is dropped.
            if (t_.check(path_, start_len_, is_dir, 1, ed) == tmpl_selected) v.selected = false;
        }
    }
    // Links are followed after the templates have seen the link's own name, and before the size
    // limit and filters, which therefore judge the target.
    if (v.selected && type == fl_symlink && (s_.links_resolve || s_.soft_to_hard)) {
        std::string resolved;
        int t = type;
        if (followlink(t, resolved, st) != 2) {
            v.selected = false;
        } else {
            type = t;
            is_dir = type == fl_directory;
            if (s_.soft_to_hard && type == fl_file) {
                type = fl_hardlink;
                v.target = resolved;
            }
        }
    }
    // 2147483647 bytes still pass; one byte more is refused.
    if (v.selected && type == fl_file && st.st_size > INT32_MAX) {
        // The stream records a file's size in 32 bits: such a file
        // cannot be dumped whole, and is never dumped cut short.
        rep_.message(site_file_too_large, msg_file_too_large, {path_, std::to_string(st.st_size)});
        ++c_.too_large;
        v.selected = false;
    }
    if (v.selected) {
        bool end_reached = false;
        int f = filters_.checkthings(st, path_, type, end_reached);
        if (end_reached) t_.set_finished();
        if (f == filter_skip) v.selected = false;
        else if (f == filter_pending) v.pending = true;
    }
    return v;
}

// A selected directory: walked below unless the templates say not to, then
// closed, or dropped from the pending names when nothing below it was chosen.
int Walker::descend(std::uint32_t& level, const std::string& name, const Verdict& v, std::size_t base, DirWalk& w) {
    if (v.descent == descend_no_opinion || v.descent == descend_yes) {
        const std::size_t mark = pending_.size();
        path_.resize(base);
        bool sub_closed = false;
        if (int status = walk_dir(level, name, sub_closed)) return status;
        // Take a and a/b both pending, so the marks are 1 and 2. If b yields nothing, it is
        // popped, then a is. If b/x is written, the flush empties pending_, neither size matches
        // its mark, and both directories need an end record.
        if (v.pending && pending_.size() == mark) {
            pending_.pop_back();  // nothing below it was selected
        } else if (!sub_closed) {
            if (int status = put(fl_end_dir, level, 0, "")) return status;
        }
        if (t_.finished()) w.stop = true;
        return 0;
    }
    if (v.pending) {
        pending_.pop_back();  // never entered: nothing below it can be written
        return 0;
    }
    // The directory's own record is already written, so it is closed at once as empty.
    return put(fl_end_dir, level, 0, "");
}

// One name of the directory being walked; non-zero ends the walk.
// A dump never holds its own output, whether the walk meets it before or
// after the writer made it.
bool Walker::is_output(const std::string& ename, const struct stat& st) const {
    // Existing outputs are matched by device and inode, which also catches them under another
    // name.
    for (const auto& f : s_.output_files)
        if (f.first == st.st_dev && f.second == st.st_ino) return true;
    if (open_dirs_.empty()) return false;
    const auto& here = open_dirs_.back();
    // An output not yet made has no inode, so its name is matched together with the identity of
    // the directory being read, whatever path led there.
    for (const auto& p : s_.output_places)
        if (p.name == ename && p.dir_dev == here.first && p.dir_ino == here.second) return true;
    return false;
}

int Walker::walk_entry(const std::string& ename, int pass, std::uint32_t& level, DirWalk& w) {
    if (shutting_down_ && *shutting_down_) return walk_shut_down;
    if (ename.empty() || ename == "." || ename == "..") return 0;
    if (path_.size() + 1 + ename.size() > max_path) return walk_name_too_long;
    const std::size_t base = path_.size();
    path_ += "/";
    path_ += ename;
    auto cut = [&] { path_.resize(base); };

    struct stat st;
    // Asked of the directory being read: the same entry as path_, without
    // looking up the whole path again.
    if (fstatat(dir_fd_, ename.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        rep_.syserr(297, errno, shown());
        ++c_.stat_failed;
        cut();
        return 0;
    }
    if (is_output(ename, st) || path_ == "/proc" || fs_skip(st)) {
        cut();
        return 0;
    }
    std::int32_t type = classify(st);
    bool is_dir = type == fl_directory;
    // Subdirectories wait for the second pass, so they follow the directory's other entries. A
    // link that judge turns into a directory does not pass here and is walked during the first
    // pass.
    if (is_dir && pass == 1) {
        w.deferred.push_back(ename);
        cut();
        return 0;
    }
    ++c_.considered;

    Verdict v = judge(type, is_dir, st);
    if (!v.selected) {
        cut();
        if (v.descent == descend_abandon || t_.finished()) w.stop = true;
        return 0;
    }
    if (!is_dir && st.st_nlink > 1 && !s_.links_resolve && type != fl_hardlink)
        filters_.chkhardlink(type, st, path_.substr(start_len_ + 1), v.target);
    if (type == fl_symlink) {
        char buf[1025];
        ssize_t n = readlink(path_.c_str(), buf, 1024);
        v.target.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    if (v.pending) {
        // Pending entries leave w.wrote unset, which later tells walk_dir that it must not write
        // the end record itself.
        pending_.push_back(Pending{path_, type, level});
    } else {
        if (int status = flush_pending()) return status;
        w.wrote = true;
        std::string nm = path_;
        if (type == fl_symlink || type == fl_hardlink) nm += ">" + v.target;
        if (int status = put(type, level, st.st_size, nm)) return status;
    }
    if (is_dir) {
        if (int status = descend(level, ename, v, base, w)) return status;
    }
    if (!v.pending) {
        bump(c_.files_per_level, level);
        if (type == fl_file && st.st_size == 0) ++c_.zero_files;
    }
    cut();
    return 0;
}

// On return, closed says whether the end record was written here; if not, descend writes it or
// drops the pending name. At level 0 the list is ended here even when the start directory cannot
// be opened.
int Walker::walk_dir(std::uint32_t& level, const std::string& name, bool& closed) {
    closed = false;
    ++c_.dirs_walked;
    bump(c_.dirs_per_level, level);
    const std::size_t plen = path_.size();
    if (level > 0) path_ += "/" + name;
    const std::string opened = path_.empty() ? "/" : path_;

    auto finish_without = [&]() -> int {
        path_.resize(plen);
        if (level == 0) {
            closed = true;
            return put(fl_end_list, 0, 0, "");
        }
        return 0;
    };

    DirCloser dir{opendir(opened.c_str())};
    if (!dir.d) {
        rep_.syserr(296, errno, opened);
        ++c_.dirs_unopened;
        return finish_without();
    }
    struct stat self {};
    if (!may_enter(dir.d, opened, self)) {
        dir.d = (closedir(dir.d), nullptr);
        return finish_without();
    }
    ++level;
    open_dirs_.emplace_back(self.st_dev, self.st_ino);
    struct PopOpen {
        std::vector<std::pair<dev_t, ino_t>>& v;
        ~PopOpen() { v.pop_back(); }
    } pop_open{open_dirs_};

    // A nested walk sets dir_fd_ to its own directory. The old value must come back, because the
    // parent goes on asking for the status of its names relative to it.
    struct KeepDirFd {
        int& fd;
        int saved;
        ~KeepDirFd() { fd = saved; }
    } keep_fd{dir_fd_, dir_fd_};
    dir_fd_ = dirfd(dir.d);

    DirWalk w;
    int status = 0;
    for (int pass = 1; pass <= 2 && !w.stop && status == 0; ++pass) {
        std::string ename;
        while (status == 0 && !w.stop && next_name(dir.d, pass, w.deferred, ename))
            status = walk_entry(ename, pass, level, w);
    }
    // path_ and level stay as they are, since the walk is over; the destructors still close the
    // directory and restore the rest.
    if (status) return status;
    // The null pointer keeps DirCloser from closing the directory a second time.
    dir.d = (closedir(dir.d), nullptr);
    path_.resize(plen);
    --level;
    if (w.wrote || level == 0) {
        closed = true;
        return put(level == 0 ? fl_end_list : fl_end_dir, level, 0, "");
    }
    return 0;
}

}  // namespace qor::dump
