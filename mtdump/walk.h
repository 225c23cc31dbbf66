// The walk of the chosen tree into the file list.
//
// Each directory is read in two passes: its files, links and special files
// first, then its subdirectories in the order the system listed them.
// Directories that are not selected themselves but may hold selected objects
// wait on a pending stack and are written just before the first object below
// them that is selected.
#pragma once

#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "mtdump/filelist.h"
#include "engine/filters.h"
#include "engine/report.h"
#include "engine/templates.h"

namespace qor::dump {

inline constexpr std::size_t max_path = 1023;
inline constexpr int walk_name_too_long = 36;
inline constexpr int walk_shut_down = -2;
inline constexpr int walk_write_failed = -1;

// Site and message of a file too large for the stream's 32-bit size field.
inline constexpr int msg_file_too_large = 1400;
inline constexpr int site_file_too_large = 1401;

struct WalkSettings {
    std::string start_dir = "/";
    bool raw = false;
    std::vector<std::string> raw_names;
    bool fifo = false;
    std::string fifo_path;
    bool tape_copy = false;
    std::string copy_source;
    bool links_resolve = false, soft_to_hard = false;
    bool exclude_local_fs = false, include_nfs = true, exclude_ro_fs = false;
    // The run's disk-file outputs: each as the directory it is made in and
    // its name there (the walk may meet a volume not yet made, or made
    // empty), and the file itself where it already exists.
    struct OutputPlace {
        dev_t dir_dev = 0;
        ino_t dir_ino = 0;
        std::string name;
    };
    std::vector<OutputPlace> output_places;
    std::vector<std::pair<dev_t, ino_t>> output_files;
    std::string mount_table = "/etc/mtab";
    FilterSettings filters;
};

struct WalkCounters {
    std::uint64_t dirs_walked = 0, considered = 0, stat_failed = 0;
    std::uint64_t zero_files = 0;        // regular files of size 0
    std::uint64_t too_large = 0;         // regular files skipped for their size
    std::uint64_t dirs_unopened = 0;     // directories that could not be read
    std::uint64_t unreadable = 0;        // selected files that could not be opened for reading
    std::vector<std::uint64_t> dirs_per_level, files_per_level;
};

class Walker {
public:
    Walker(WalkSettings s, Templates& t, Reporter& rep, ListWriter& out,
           const volatile std::sig_atomic_t* shutting_down = nullptr);

    // Walks the whole run (or writes the special single entries).  Returns
    // 0, 36 when a path grows past 1023 characters, -2 when the run is being
    // shut down, -1 when the list cannot be written.
    [[nodiscard]] int run();

    const WalkCounters& counters() const noexcept { return c_; }

private:
    // One directory's walk: the names put aside for the second pass, whether
    // anything was written and whether the walk stops here.
    struct DirWalk {
        std::deque<std::string> deferred;
        bool wrote = false;
        bool stop = false;
    };
    // The verdict on one entry: chosen, pending until something below it is,
    // what the templates say of descending, a link's target.
    struct Verdict {
        bool selected = true, pending = false;
        int descent = descend_no_opinion;
        std::string target;
    };
    int walk_dir(std::uint32_t& level, const std::string& name, bool& closed);
    bool may_enter(DIR* d, const std::string& opened, struct stat& self);
    static bool next_name(DIR* d, int pass, std::deque<std::string>& deferred, std::string& name);
    int walk_entry(const std::string& ename, int pass, std::uint32_t& level, DirWalk& w);
    bool is_output(const std::string& ename, const struct stat& st) const;
    Verdict judge(std::int32_t& type, bool& is_dir, struct stat& st);
    int descend(std::uint32_t& level, const std::string& name, const Verdict& v, std::size_t base, DirWalk& w);
    int followlink(int& type, std::string& target, struct stat& st);
    bool fs_skip(const struct stat& st);
    bool query_fsys(int mode) const;
    int put(std::int32_t type, std::uint32_t level, std::int64_t size, const std::string& name);
    int flush_pending();
    std::string shown() const;

    // Reports go out after the entries collected so far: a report may wait
    // (for the console, say), and the reader should not wait with it.
    class ListFirst : public Reporter {
    public:
        ListFirst(Reporter& to, ListWriter& out) : to_(to), out_(out) {}
        void syserr(int site, int err, std::string_view text) override {
            (void)out_.flush();  // a failed write shows at the next entry
            to_.syserr(site, err, text);
        }
        void message(int site, int number, const std::vector<std::string>& args) override {
            (void)out_.flush();
            to_.message(site, number, args);
        }

    private:
        Reporter& to_;
        ListWriter& out_;
    };

    struct Pending {
        std::string path;
        std::int32_t type;
        std::uint32_t level;
    };

    WalkSettings s_;
    Templates& t_;
    ListFirst rep_;
    ListWriter& out_;
    Filters filters_;
    const volatile std::sig_atomic_t* shutting_down_;
    std::size_t start_len_;
    std::string path_;
    std::vector<Pending> pending_;
    std::vector<std::pair<dev_t, ino_t>> open_dirs_;  // the directories being walked, outermost first
    int dir_fd_ = AT_FDCWD;  // the directory whose names are being read
    bool have_dev_ = false;
    dev_t last_dev_ = 0;
    WalkCounters c_;
};

// The directory part of a path: up to and including the `/` before the last
// component (a run of `/` counts as one, one trailing `/` is ignored); "/"
// when there is none.
[[nodiscard]] std::string extract_dir(const std::string& path);

}  // namespace qor::dump
