// The file reader's work: read the drive's share of the file list and turn
// each entry into stream records through the record builders; dump the
// special inputs (raw devices, a named pipe).
//
// The process around it (attaching the run, buffer hand-over, waiting for
// the writer, the end routine) lives in the qorfreader program; this part
// only needs a builder and the hooks below, so it runs the same under test.
#pragma once

#include "mtdump/builders.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qor::dump {

struct ReaderOptions {
    bool flat = false;               // no directory nesting in the stream
    bool listing = false;            // the report switch: one listing line per object
    bool names_only = false;         // ... names only
    bool report_positions = false;   // positions are reported instead of listed
    bool delete_after = false;       // remove dumped files once the writer has succeeded
    bool confirm_delete = false;     // ask before each removal
    bool walk_resolves_links = false;  // the walk lists a link's target under the link's path
    std::string date_format = "%m/%d/%y";
};

class ReaderHooks {
public:
    virtual ~ReaderHooks() = default;
    // Printed texts (standard output).
    virtual void print(std::string_view text) = 0;
    // The path now being read (shown in status reports).
    virtual void current_path(std::string_view path) { (void)path; }
    // A listing line (message output).
    virtual void listing(std::string_view line) { (void)line; }
    // Whether a volume change is going on (listing lines wait then).
    virtual bool volume_change() { return false; }
    // Asks whether to remove a dumped file; true for yes.
    virtual bool confirm_delete(const std::string& path) { (void)path; return true; }
    // The tape copy of the source device named by the first entry.
    virtual void tape_copy(const std::string& device) { (void)device; }
};

// How the entry loop ended.
enum class LoopEnd {
    list_end,       // end-of-list entry, or the share's budget used up
    special_done,   // a named pipe input or tape copy ended the list
    short_list,     // the input ended before the end-of-list entry
    read_error,     // reading the list failed
    fatal,          // a special input could not be opened: shut down with `error`
};

// A dumped file to remove once the drive's writer has succeeded.
struct Dumped {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

class EntryLoop {
public:
    EntryLoop(RecordBuilder& b, ReaderHooks& h, ReaderOptions o) : b_(b), h_(h), o_(std::move(o)) {}

    // Reads entries from the list descriptor until its end.  A positive
    // budget is the number of list bytes of this drive's share.
    LoopEnd filereader(int fd, std::int64_t budget);

    // Removes the dumped files collected on the way (the delete switch);
    // returns how many were removed.  A file that is no longer the one that
    // was dumped is kept.
    int purge_files();

    int error() const noexcept { return error_; }
    const std::vector<Dumped>& dumped() const noexcept { return dumped_; }

    // The special inputs named by a first entry.
    LoopEnd copyit(const std::string& path);
    LoopEnd dmp_fifo(const std::string& path);

private:
    void dump_whole(int fd, const std::string& path, const struct stat& s, int type, std::int64_t size);
    void entry(std::int32_t type, std::int32_t level, std::string name);
    bool plain_file(std::int32_t level, const std::string& path);
    void write_entry(std::int32_t type, std::int32_t level, const std::string& path, const std::string& target,
                     const struct stat& st, int fd);

    void open_share(std::int32_t level, const std::string& name);
    void close_share();

    RecordBuilder& b_;
    ReaderHooks& h_;
    ReaderOptions o_;
    int skip_depth_ = 0;
    // Directories this stream has opened and not closed yet.
    int open_dirs_ = 0;
    bool share_opened_ = false;
    int error_ = 0;
    std::vector<Dumped> dumped_;
};

// One listing line: the path from column 4, then at column 29 (or on a new
// line there when the path reaches it) the link target or the modification
// time and size.
[[nodiscard]] std::string vformat(std::string_view path, std::int32_t mtime, std::int64_t size, std::int32_t type,
                                  std::string_view target, bool names_only, const std::string& date_format);

// Messages of the reader.
namespace rmsg {
inline constexpr int not_a_pipe = 232;
inline constexpr int waiting_for_writer = 233;
inline constexpr int writer_opened = 234;
}  // namespace rmsg

}  // namespace qor::dump
