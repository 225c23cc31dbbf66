#include "mtdump/freader.h"

#include "common/dates.h"
#include "common/fileio.h"
#include "common/runctl.h"
#include "mtdump/filelist.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor::dump {

namespace st = qor::stream;

namespace {

constexpr std::size_t max_name = 2048;

std::string fmt(const char* f, const std::string& a) {
    std::string out(a.size() + 128, '\0');
    int n = std::snprintf(out.data(), out.size(), f, a.c_str());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path;
    return path.substr(slash + 1);
}

// The list read in large pieces: one read takes what the pipe holds (or a
// share of the list file), and the entries are taken from that.
class ListInput {
public:
    explicit ListInput(int fd) : fd_(fd), buf_(65536) {}
    // Takes n bytes: the count taken, fewer only at the end of the list, or
    // -1 when a read failed (errno says why).
    std::int32_t take(void* dst, std::int32_t n) {
        auto* out = static_cast<std::uint8_t*>(dst);
        std::size_t got = 0, want = n > 0 ? static_cast<std::size_t>(n) : 0;
        while (got < want) {
            if (pos_ == len_) {
                // The walk may keep the reader waiting: what the reader owes
                // the processes after it goes first.
                qor::before_blocking();
                ssize_t r = kvlread(fd_, buf_.data(), buf_.size());
                if (r < 0) return -1;
                if (r == 0) break;
                pos_ = 0;
                len_ = static_cast<std::size_t>(r);
            }
            std::size_t k = std::min(want - got, len_ - pos_);
            std::memcpy(out + got, buf_.data() + pos_, k);
            pos_ += k;
            got += k;
        }
        return static_cast<std::int32_t>(got);
    }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

std::string vformat(std::string_view path, std::int32_t mtime, std::int64_t size, std::int32_t type,
                    std::string_view target, bool names_only, const std::string& date_format) {
    std::string line(3, ' ');
    line.append(path);
    if (names_only) return line;
    constexpr std::size_t column = 28;  // column 29, counted from 1
    if (line.size() >= column) {
        line.push_back('\n');
        line.append(column, ' ');
    } else {
        line.append(column - line.size(), ' ');
    }
    if (type == fl_symlink) {
        line.append("--> ").append(target);
    } else if (type == fl_hardlink) {
        line.append("-> ").append(target);
    } else {
        line.append(kvlstrftime(date_format.c_str(), mtime)).append(" ").append(std::to_string(size));
    }
    return line;
}

LoopEnd EntryLoop::filereader(int fd, std::int64_t budget) {
    bool first = true;
    const bool limited = budget >= 0;
    std::int64_t used = 0;
    ListInput in(fd);
    for (;;) {
        if (limited && used >= budget) {
            close_share();
            return LoopEnd::list_end;
        }
        std::uint8_t hdr[fle::header_size];
        errno = 0;
        std::int32_t got = in.take(hdr, static_cast<std::int32_t>(sizeof hdr));
        if (got < 0) {
            h_.print("PIPE/DIRFILE read error " + std::to_string(errno) + ", icc = " + std::to_string(got) + "\n");
            return LoopEnd::read_error;
        }
        if (got < static_cast<std::int32_t>(sizeof hdr)) {
            // The walk always ends the list with its end entry: a list that
            // stops before it is not a complete backup.
            h_.print("The file list ended before its end entry.\n");
            return LoopEnd::short_list;
        }
        auto type = static_cast<std::int32_t>(fle::type.get(hdr));
        auto level = static_cast<std::int32_t>(fle::level.get(hdr));
        std::uint32_t name_len = fle::name_len.get(hdr);
        if (name_len > max_name) {
            h_.print("PIPE/DIRFILE entry with a name of " + std::to_string(name_len) + " bytes.\n");
            return LoopEnd::read_error;
        }
        used += static_cast<std::int64_t>(sizeof hdr) + name_len;
        std::string name(name_len, '\0');
        if (name_len > 0) {
            std::int32_t n = in.take(name.data(), static_cast<std::int32_t>(name_len));
            if (n < 0) {
                h_.print("PIPE/DIRFILE read error " + std::to_string(errno) + ", icc = " + std::to_string(n) + "\n");
                return LoopEnd::read_error;
            }
            if (n < static_cast<std::int32_t>(name_len)) {
                h_.print("The file list ended before its end entry.\n");
                return LoopEnd::short_list;
            }
            name.resize(strnlen(name.data(), name.size()));
        }
        if (type == fl_end_list) return LoopEnd::list_end;
        if (first) {
            if (type == fl_raw) {
                if (copyit(name) == LoopEnd::fatal) return LoopEnd::fatal;
                continue;  // the next raw device entry is a first entry too
            }
            if (type == fl_fifo) return dmp_fifo(name);
            if (type == fl_copy) {
                h_.tape_copy(name);
                return LoopEnd::special_done;
            }
            first = false;
        }
        entry(type, level, std::move(name));
    }
}

void EntryLoop::entry(std::int32_t type, std::int32_t level, std::string name) {
    Counters& c = b_.counters();
    if (type == fl_end_dir) {
        if (skip_depth_ > 0) {
            --skip_depth_;
        } else if (open_dirs_ > 0) {
            // An end with nothing open closes a directory of the share
            // before this one.
            --open_dirs_;
            if (!o_.flat) b_.end_block();
        }
        return;
    }
    if (name.empty()) return;
    if (!share_opened_) open_share(level, name);
    if (skip_depth_ > 0) {
        if (type == fl_directory) {
            ++skip_depth_;
            ++c.directories_skipped;
        } else {
            ++c.files_skipped;
        }
        h_.print(fmt("Skip directory/file %s.\n", name));
        return;
    }
    std::string path = name, target;
    if (type == fl_symlink || type == fl_hardlink) {
        auto gt = name.find('>');
        if (gt == std::string::npos) {
            h_.print(fmt(" Skip link file %s", name));
            return;
        }
        path = name.substr(0, gt);
        target = name.substr(gt + 1);
    }
    struct stat s;
    if (type == fl_file && !o_.walk_resolves_links && plain_file(level, path)) return;
    if (::lstat(path.c_str(), &s) != 0) {
        if (type == fl_directory) {
            ++skip_depth_;
            ++c.directories_skipped;
        }
        h_.print(fmt("Can not stat the file %s.\n", path));
        return;
    }
    ++c.objects;
    int fd = -1;
    if (type == fl_file) {
        // A path that is itself a link was resolved by the walk on purpose:
        // the file it leads to is dumped.  Anything else is opened without
        // following a link, so that a link planted since the walk is not
        // followed.
        bool resolved = S_ISLNK(s.st_mode) && o_.walk_resolves_links;
        if (resolved && ::stat(path.c_str(), &s) != 0) s = {};
        fd = kvlopen(path.c_str(), O_RDONLY | O_NONBLOCK | (resolved ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            ++c.files_skipped;
            h_.print("Could not open file " + path + " for reading,errno " + std::to_string(errno) + ".\n");
            return;
        }
        struct stat o;
        if (::fstat(fd, &o) != 0 || o.st_dev != s.st_dev || o.st_ino != s.st_ino || !S_ISREG(o.st_mode)) {
            ::close(fd);
            ++c.files_skipped;
            h_.print(fmt("File %s changed since it was examined; it is left out.\n", path));
            return;
        }
        s = o;
        h_.current_path(path);
    }
    write_entry(type, level, path, target, s, fd);
}

// A plain file is opened at once, never through a link, and asked about
// through its descriptor.  False when it does not open: the caller goes the
// long way, which tells why.
bool EntryLoop::plain_file(std::int32_t level, const std::string& path) {
    int fd = kvlopen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    Counters& c = b_.counters();
    ++c.objects;
    struct stat s;
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        ++c.files_skipped;
        h_.print(fmt("File %s changed since it was examined; it is left out.\n", path));
        return true;
    }
    h_.current_path(path);
    write_entry(fl_file, level, path, std::string(), s, fd);
    return true;
}

void EntryLoop::write_entry(std::int32_t type, std::int32_t level, const std::string& path,
                            const std::string& target, const struct stat& s, int fd) {
    std::string status = b_.fstat_block(s, type, target, path);
    if (status.empty()) {
        // An object the archive form cannot hold (already reported).
        if (fd >= 0) ::close(fd);
        ++b_.counters().files_skipped;
        return;
    }
    std::string name = b_.fname_block(last_component(path));
    if (b_.indexing()) b_.add_to_idx(status, name, path, 2 * level, level, type, target);
    b_.put(status);
    b_.put(name);
    switch (type) {
    case fl_symlink:
    case fl_hardlink: (void)b_.add_link(path, type, target); break;
    case fl_other: b_.add_device(s); break;
    case fl_directory:
        ++b_.counters().directories;
        ++open_dirs_;
        b_.start_block();
        if (o_.flat) b_.end_block();
        break;
    case fl_file: {
        b_.start_block();
        std::int64_t size = s.st_size;
        b_.add_data(fd, path, size, s);
        ::close(fd);
        b_.end_block();
        break;
    }
    default: break;
    }
    if (o_.listing && !o_.report_positions && !h_.volume_change())
        h_.listing(vformat(path, static_cast<std::int32_t>(s.st_mtime), s.st_size, type, target, o_.names_only,
                           o_.date_format));
    if (o_.delete_after && type != fl_directory) dumped_.push_back({path, s.st_dev, s.st_ino});
}

// A share of a parallel list may begin deep in the tree: its stream first
// opens the directories its first entry lies in, so that a restore of this
// stream alone puts the entries where they were.  Their records go into the
// stream's part of the index as well, which stays a whole tree like the
// stream; they are not listed again.
void EntryLoop::open_share(std::int32_t level, const std::string& name) {
    share_opened_ = true;
    if (o_.flat || level <= 1) return;
    const std::string path = name.substr(0, name.find('>'));
    std::vector<std::size_t> slashes;
    for (std::size_t at = path.rfind('/'); at != std::string::npos && at > 0; at = path.rfind('/', at - 1))
        slashes.push_back(at);
    const auto above = static_cast<std::size_t>(level - 1);
    if (slashes.size() < above) return;
    for (std::size_t k = above; k-- > 0;) {
        const std::string dir = path.substr(0, slashes[k]);
        struct stat s;
        if (::lstat(dir.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
            h_.print(fmt("Can not stat the file %s.\n", dir));
            return;
        }
        std::string status = b_.fstat_block(s, fl_directory, {}, dir);
        if (status.empty()) return;
        const std::string name = b_.fname_block(last_component(dir));
        const auto at = static_cast<int>(above - k);
        if (b_.indexing()) b_.add_to_idx(status, name, dir, 2 * at, at, fl_directory, {});
        b_.put(status);
        b_.put(name);
        b_.start_block();
        ++open_dirs_;
    }
}

// A share that ends inside directories closes them in its stream.
void EntryLoop::close_share() {
    for (; open_dirs_ > 0; --open_dirs_)
        if (!o_.flat) b_.end_block();
}

int EntryLoop::purge_files() {
    int removed = 0;
    for (const auto& d : dumped_) {
        struct stat s;
        if (::lstat(d.path.c_str(), &s) != 0 || s.st_dev != d.dev || s.st_ino != d.ino) continue;
        if (o_.confirm_delete && !h_.confirm_delete(d.path)) continue;
        if (kvlremove(d.path.c_str()) == 0) ++removed;
    }
    dumped_.clear();
    return removed;
}

// A special input: its records carry the full path, and its data is read to
// its end; the descriptor is closed.
void EntryLoop::dump_whole(int fd, const std::string& path, const struct stat& s, int type, std::int64_t size) {
    b_.put(b_.fstat_block(s, type));
    b_.put(b_.fname_block(path));
    b_.start_block();
    b_.add_data(fd, path, size, s);
    ::close(fd);
    b_.end_block();
}

LoopEnd EntryLoop::copyit(const std::string& path) {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) {
        error_ = errno;
        b_.reporter().syserr(340, error_, path);
        return LoopEnd::fatal;
    }
    int fd = kvlopen(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error_ = errno;
        b_.reporter().syserr(341, error_, path);
        return LoopEnd::fatal;
    }
    dump_whole(fd, path, s, st::ent_raw_device, size_raw_device);
    return LoopEnd::list_end;
}

LoopEnd EntryLoop::dmp_fifo(const std::string& path) {
    struct stat s;
    bool made = false;
    if (::stat(path.c_str(), &s) != 0) {
        if (errno != ENOENT || ::mkfifo(path.c_str(), 0600) != 0) {
            error_ = errno;
            b_.reporter().syserr(387, error_, path);
            return LoopEnd::fatal;
        }
        made = true;
    } else if (!S_ISFIFO(s.st_mode)) {
        b_.reporter().message(389, rmsg::not_a_pipe, {path});
        error_ = -1;
        return LoopEnd::fatal;
    }
    b_.reporter().message(391, rmsg::waiting_for_writer, {"writer", path});
    int fd = kvlopen(path.c_str(), O_RDONLY);
    if (fd < 0 || ::fstat(fd, &s) != 0) {
        error_ = errno;
        b_.reporter().syserr(388, error_, path);
        if (fd >= 0) ::close(fd);
        if (made) (void)kvlremove(path.c_str());
        return LoopEnd::fatal;
    }
    b_.reporter().message(392, rmsg::writer_opened, {"writer"});
    dump_whole(fd, path, s, st::ent_pipe_input, size_pipe_input);
    if (made) (void)kvlremove(path.c_str());
    return LoopEnd::special_done;
}

}  // namespace qor::dump
