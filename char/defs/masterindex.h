// The master index: one merged directory tree of every backup index the
// user interface has processed, kept in two files of the `index` directory
// beside the database (the database server host's install directory), and
// for every directory a chain saying where its entries begin in each index.
//
// master.index (all words big-endian 32-bit):
//     {number of indexes n, byte length L of the list}
//     L bytes: n entries {index number, length a, length b, a bytes of the
//              index path, b bytes of the root path}, no terminators
//     960,012 bytes: the directory segment image (common/dirseg.h); the
//              header and, of every published row, the words at 0 to 24
//              big-endian, byte 28 and the names as they are
// master.index.p: chain entries of 12 bytes {index number, offset of the
//     directory's entries in that index (negative: not in it), offset of
//     the next entry of the directory or -1}, only ever appended; a
//     directory's chain starts with the entry of the index merged last.
// While the master holds one index and its position file is empty, a row's
// index position is the directory's offset in that one index.
//
// The files are shared by every user interface process of the
// installation, on this host and others.  Changes are made under the lock
// file master.index.lock (a bounded wait; one older than a minute was left
// behind and is taken over): chain entries are appended at the file's end as it is
// then, and master.index is written whole to a new file that then replaces
// it by a rename, so a reader never meets half a master index and every
// chain offset a saved master names exists.  On another host the files are
// reached through that host's agent (see Location).
//
// Log lines go to log/masterind.log.
#pragma once

#include "char/defs/dirtree.h"
#include "common/layout.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::master {

inline constexpr const char* master_name = "master.index";
inline constexpr const char* position_name = "master.index.p";
inline constexpr const char* log_name = "masterind.log";
inline constexpr std::size_t chain_entry_size = 12;
inline constexpr std::size_t header_size = 8;
// The most read or written at once, and the chain entries written at once.
inline constexpr std::size_t piece = 32768;
inline constexpr std::size_t chain_batch = 2499;
inline constexpr int list_step = 20;

// Where the files lie: `base_dir`/index on `server_host`; through the
// agent there when that is not `this_host` (exact comparison).
struct Location {
    std::string base_dir;
    std::string server_host;
    std::string this_host;
    [[nodiscard]] bool remote() const { return server_host != this_host; }
    [[nodiscard]] std::string path(const char* name) const { return base_dir + "/index/" + name; }
};

// One backup index the master holds.
struct ListEntry {
    std::int32_t number = 0;
    std::string index_path;            // host:path allowed
    std::optional<std::string> root;   // the start directory with "/" added; none until known
    bool not_chosen = true;
    int chosen_position = -1;          // place in the chosen-backup table
};

// master.index's header and list, and their decoder: the entries, or none
// when the bytes are not such a list.
[[nodiscard]] std::string encode_list(const std::vector<ListEntry>& list);
[[nodiscard]] std::optional<std::vector<ListEntry>> decode_list(layout::CBytes body, std::int32_t count);
// The segment image as stored: `image` (a copy of the segment) converted
// in place to big-endian, and back.
void image_to_file_order(layout::Bytes image) noexcept;
void image_to_host_order(layout::Bytes image) noexcept;

// An open master file: a local descriptor or an agent connection.
class File {
public:
    virtual ~File() = default;
    // Bytes read (fewer only at the end), or -1.
    virtual long read(void* into, std::size_t n) = 0;
    // true when all was written.
    virtual bool write(const void* from, std::size_t n) = 0;
    // The new offset, or -1.
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
    // false when the close failed.
    virtual bool close() = 0;
};

class MasterIndex {
public:
    explicit MasterIndex(Location where);
    ~MasterIndex();
    MasterIndex(const MasterIndex&) = delete;
    MasterIndex& operator=(const MasterIndex&) = delete;

    const Location& location() const noexcept { return where_; }

    // Loads master.index into `seg` (960,012 bytes) and the list, and opens
    // the position file (made when missing).  0, or -1: no master index
    // (no line logged), or a damaged one (logged); `got` tells which
    // (1 loaded).
    int get_master_index(layout::Bytes seg, int& got);
    // Writes the list and `seg` as master.index (whole, then renamed over
    // the old one, under the lock) and makes sure the position file is
    // open.  0 or -1 (logged).
    int save_master_index(layout::Bytes seg);
    // Closes the position file.  0, or -1 when the close failed.
    int close_master_index();
    // Turns a one-index tree's index positions into chains of one entry.
    int expand_index_ptr(layout::Bytes seg);
    // Limits the tree in `seg` to the directories of chosen indexes.
    int limit_master(layout::Bytes seg);

    // Appends chain entries under the lock: the offset of the first, or -1
    // (logged with `who`).
    [[nodiscard]] std::int64_t append_chain(const std::vector<dirtree::ChainEntry>& entries, const char* who);
    // The chain entry at `offset` of the position file, or none (a read
    // that fails is logged with `who`).
    [[nodiscard]] std::optional<dirtree::ChainEntry> read_chain(std::int64_t offset, const char* who);
    // The position file is open and holds at least one entry.
    [[nodiscard]] bool has_chains();
    [[nodiscard]] bool position_open() const noexcept { return pfile_ != nullptr; }
    // The tree's index positions are chain offsets (else, with one index,
    // offsets in that index).  A loaded master decides it once, when it is
    // loaded; expanding, merging and saving make it so.
    [[nodiscard]] bool chains() const noexcept { return chains_; }

    // The list of indexes, in index-number order (a number is its place).
    std::vector<ListEntry> indx;
    std::int32_t nextindexnumber = 0;
    int gotmasterindex = 0;

    // The index of `number`, or null.
    [[nodiscard]] ListEntry* entry(std::int32_t number);
    // Adds an entry (the list grows by list_step when full).
    void add_entry(ListEntry e);

private:
    [[nodiscard]] std::unique_ptr<File> open_file(const char* name, bool create, int& err);
    [[nodiscard]] bool open_position(const char* who);
    [[nodiscard]] bool write_master(layout::CBytes seg, int& loc);
    void log_open(const char* who, const char* name, int err);

    Location where_;
    std::unique_ptr<File> pfile_;
    std::int64_t nextfilepos_ = 0;
    bool chains_ = false;
};

// A master log line: the time stamp, ": " and the text.
void master_log(const std::string& text);

}  // namespace qor::master
