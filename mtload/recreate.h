// Re-creating the entries of a restore stream on disk: directories, files
// with their data, links, named pipes and special files, with owners, modes
// and times, all below the target directory (see safe_tree.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/cipher.h"
#include "common/codec.h"
#include "common/stream.h"
#include "mtload/listing.h"
#include "mtload/safe_tree.h"
#include "mtload/select.h"
#include "mtload/stage_writer.h"

namespace qor::restore {

// The decoded records an entry arrives in (the stream codec's images).
using EntryStatus = stream::FileStatus;
using DataHeaderImage = stream::DataHeader;
using LinkImage = stream::Link;

// The input stream as the decoders see it: exactly the bytes asked for, or
// false when the input was abandoned (the reader ended it).
// A hard link left for a later pass: its name and its first name, both as
// stored (below the dump's top directory).
struct PendingLink {
    std::string name, target;
    bool operator==(const PendingLink&) const = default;
};

// The bytes that follow the read point as far as the input holds them
// already, in order, and how many bytes the input gave before them (-1:
// the input cannot tell without waiting).
struct Lookahead {
    std::int64_t at = -1;
    std::vector<std::span<const std::uint8_t>> parts;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual bool getsome(std::span<std::uint8_t> out) = 0;
    // Where the latest read began, for the listing's position report.
    virtual ListPosition position() const { return {}; }
    // What follows the read point, for decoding ahead; valid until the
    // next read.
    virtual Lookahead ahead() { return {}; }
    // The next `n` bytes where they lie in the input, taken as getsome
    // takes them, when they lie there in one piece (valid until the next
    // read); empty, and nothing taken, when they do not.
    virtual std::span<const std::uint8_t> take_in_place(std::size_t) { return {}; }
};

// Where the restore's messages go.
class Reporter {
public:
    virtual ~Reporter() = default;
    // A failed system call on an entry (the catalogue's system error message).
    virtual void system_error(int err, std::string_view path) = 0;
    // A catalogue message with its arguments ~0, ~1, ...
    virtual void message(int number, std::initializer_list<std::string_view> args) = 0;
    // A catalogue message that is also kept in the run's log (damaged
    // input: what an unattended run must leave behind).
    virtual void notice(int number, std::initializer_list<std::string_view> args) { message(number, args); }
    // One listing line (already formatted, ends in "\n").
    virtual void listing(const std::string& line, const ListPosition& pos) = 0;
};

// Catalogue messages of the re-creation.
inline constexpr int msg_removed = 16;
inline constexpr int msg_unreadable_at_dump = 193;
inline constexpr int msg_unreadable_not_compared = 349;
inline constexpr int msg_not_a_pipe = 232;
inline constexpr int msg_pipe_waiting = 233;
inline constexpr int msg_pipe_open = 234;
inline constexpr int msg_leading_slash = 3090;
inline constexpr int msg_outside_target = 3091;
inline constexpr int msg_compressed_damaged = 3092;
inline constexpr int msg_not_a_device = 3093;
inline constexpr int msg_cut_inside = 3095;
inline constexpr int msg_damage_inside = 3096;
inline constexpr int msg_device_made_here = 3981;

// Where a verify run sends what it reads: each entry to compare (its status
// and its path on disk), a link's text (a hard link's target as a path on
// disk), the data pieces at their file offsets, and damaged input, which
// leaves the entry in progress uncompared.
class CompareSink {
public:
    virtual ~CompareSink() = default;
    virtual void entry(const stream::FileStatus& st, std::string_view path) = 0;
    virtual void link(std::string_view text) = 0;
    virtual void data(std::int64_t offset, std::span<const std::uint8_t> piece) = 0;
    virtual void problem() = 0;
};

enum class LinkMode { as_recorded, soft_to_hard, hard_to_soft };
enum class ShiftCase { none, down, up };

// What the run's name selection decides for one entry.
struct Choice {
    bool take = true;   // the entry is restored (a directory: made)
    bool below = true;  // names below a directory may be restored
};

// The switches that shape re-creation.
struct RestoreSettings {
    std::string target = "/";     // the target (base) directory
    bool pretend = false;         // read and list, create nothing
    bool replace = true;          // remove an existing entry before creating
    bool noacl = false;           // keep the restoring user as owner
    bool scope_contents = false;  // data only: no owners, times or sizes
    bool scope_structures = false;  // entries without data
    bool updatetlm = false;       // leave the times at the time of the restore
    bool statsonly = false;
    bool report_names = false;    // listing lines for every entry
    bool native_names = true;     // walked names are one component (own format)
    bool flat = false;            // every entry straight into the target, by its last name
    LinkMode links = LinkMode::as_recorded;
    Collision collision = Collision::none;
    ShiftCase shiftcase = ShiftCase::none;
    std::int64_t range_start = -1, range_end = -1;  // -byterange
    FilterSettings filters;       // size, time and file-range filters
    ListSettings list;
    // The key compressed blocks are deciphered with (blanks without -encrypt).
    cipher::Key key = cipher::blank_key();
    // Asked before an existing entry is replaced (-confirm); true = replace.
    std::function<bool(std::string_view path)> confirm;
    // Decides for every entry by its path as stored (the first component
    // is the dump's top directory); empty: everything is restored.
    std::function<Choice(std::string_view stored, bool is_dir)> select;
    // True once the selection can take no later name: reading may stop.
    std::function<bool()> selection_done;
    // Told of every entry as it is read, before it is selected: its name as
    // stored and its status.  False refuses it (it is not restored).
    std::function<bool(std::string_view name, const EntryStatus& st)> entry_met;
    // When set, a hard link whose first name the selection left out is
    // noted here instead of made: its data is to be read again from where
    // the volume holds it.
    std::vector<PendingLink>* pending_links = nullptr;
    // Entries restored under another name (stored names both): a hard
    // link's first name, whose data goes to the link's own name.
    const std::map<std::string, std::string>* placed = nullptr;
    // A verify run's compare (nothing is written then).
    CompareSink* compare = nullptr;
    // Told of every directory read, selected or not: its last name, its
    // depth below the dump's top (1 directly under it) and where its status
    // record stands in the input.
    std::function<void(std::string_view name, std::int32_t level, const ListPosition& at)> directory_met;
    // The directories this run has made, kept across the legs of an
    // index-guided run: a later leg that meets one again takes it as its
    // own (its times are set again when the leg leaves it), without a word.
    std::set<std::string>* made_dirs = nullptr;
};

struct RestoreCounters {
    std::int64_t directories = 0;
    std::int64_t files = 0;
    std::int64_t empty_files = 0;
    std::int64_t entries = 0;
    std::int64_t dir_errors = 0;
    std::int64_t file_errors = 0;
    std::int64_t bytes_restored = 0;
    std::int64_t refused_names = 0;
};

struct Expanded;
class BlockAhead;

class Restorer {
public:
    Restorer(RestoreSettings s, Reporter& r);
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    // Opens the target directory.  Returns 0 or errno (reported).
    [[nodiscard]] int open();

    // The records of one entry, in stream order.  A result of -1 means the
    // record was damaged (bad data for the dispatch loop).
    void file_status(const EntryStatus& st, const ListPosition& pos);
    [[nodiscard]] int file_name(std::string_view name);
    void start_block();
    [[nodiscard]] int data(const DataHeaderImage& dh, ByteSource& in);
    void end_block();
    [[nodiscard]] int link(const LinkImage& l);
    void special(std::uint32_t device);

    // A directory member met after the directory was opened: its values
    // replace the ones the open directory was made with.
    void restate_directory(const EntryStatus& st);
    // The stream was resynchronised after damage: the entry in progress is
    // finished as it is (a file whose data did not all come, as when the
    // input ends inside it) and the next record starts a new one in the
    // directory open now.
    void resync();
    // Damaged input was met: the entry in progress cannot be compared.
    void bad_data();
    // An entry of the input that cannot be restored at all (reported by the
    // caller): the run ends with errors.
    void left_out() noexcept { ++counters_.file_errors; }

    // The input ended inside the entry in progress: a file whose data did
    // not all come is named, counted as an error and, when finished, kept at
    // the length of the data restored and without its recorded times, so
    // that it never passes for the whole file.
    void input_ended();
    // End of a pass: finishes an open file and every open directory.
    void finish();

    // The dump whose records follow is enciphered with AES under `key`, or
    // (empty) is not.
    void use_data_key(const std::optional<cipher::DataKey>& key);

    // A named pipe that is not one, or cannot be opened, ends the run.
    bool fatal() const noexcept { return fatal_; }
    const RestoreCounters& counters() const noexcept { return counters_; }
    // The current position path (target + the names of the open levels).
    const std::string& position_path() const noexcept { return path_; }
    // The directory the next names go into.
    [[nodiscard]] std::string directory_path() const;
    // The names that follow go into `dir`, an existing directory at or
    // below the target (a relative name is taken from the target); every
    // open level is finished first.  Returns 0, EXDEV for a directory
    // outside the target, or the errno of entering it.
    [[nodiscard]] int rebase(std::string_view dir);
    // No later name can be selected.
    bool selection_done() const { return filters_.finished() || (s_.selection_done && s_.selection_done()); }

private:
    struct Level;
    struct Impl;

    [[nodiscard]] bool writing() const noexcept;
    int current_dir() const noexcept;
    bool resolve(Fd& parent, std::string& leaf);
    enum class Slot { ready, declined, failed };
    Slot prepare_slot(int dir, const std::string& leaf, bool ask = true);
    bool stored_copy_wins(int dir, const std::string& leaf, bool& asked);
    bool selected_by_filters(bool is_dir);
    void new_directory();
    void new_file();
    void close_file();
    void close_directory();
    void listing_line(std::string_view link_target = {});
    // The entry's place on disk: a name walked from the base directory or
    // the position path.
    std::string disk_path(bool whole_path) const;
    // The current entry's name below the target, as the selection sees it.
    std::string_view stored_name() const noexcept;
    void refuse(std::string_view why_path);
    bool consume(std::int64_t n, ByteSource& in);
    void write_piece(std::int64_t offset, std::span<const std::uint8_t> piece);
    // Hands one piece of the file's data, at `offset` of the file, to the
    // disk (clipped to the file's size) and the counters.
    [[nodiscard]] int open_data_target();
    [[nodiscard]] int open_pipe_target(const Fd& parent, const std::string& leaf);
    void open_device_target(const Fd& parent, const std::string& leaf);
    [[nodiscard]] int plain_data(const DataHeaderImage& dh, ByteSource& in, bool stream_kind);
    void deliver(std::int64_t offset, std::span<const std::uint8_t> piece, bool stream_kind);
    [[nodiscard]] int compressed(const DataHeaderImage& dh, ByteSource& in, bool stream_kind);
    [[nodiscard]] int expand_into_file(const DataHeaderImage& dh, const Expanded* early, bool stream_kind);
    void compressed_damaged(int err);
    Attrs attrs() const noexcept;
    void remember_node(int dir, const std::string& leaf);
    [[nodiscard]] bool made_here(int fd) const noexcept;

    RestoreSettings s_;
    Reporter& rep_;
    Filters filters_;
    RestoreCounters counters_;
    std::vector<Level> levels_;
    std::vector<std::int32_t> nesting_;
    std::string path_;         // position path of the current entry
    std::string name_;         // the entry's name as cleaned
    EntryStatus st_;
    ListPosition pos_;
    bool have_status_ = false;
    bool skip_ = false;        // the entry is skipped
    bool dontwrite_ = false;   // its data is not written
    int skip_subtree_ = -1;    // nesting depth where a skipped subtree began
    bool data_seen_ = false;
    bool created_ = false;     // the open file was made by this restore
    bool stripped_reported_ = false;
    bool fatal_ = false;
    bool write_failed_ = false;
    bool cut_short_ = false;  // the current file's data stops before its end
    // Marks the current file cut short when not all of its data came, and
    // names it with `message` (unless its data was refused already).
    void leave_short(int message);
    std::int64_t restored_ = 0;  // bytes of the current file restored
    std::int64_t data_end_ = 0;  // end of its data, zeros left to holes included
    // Where the file's next compressed block must begin: the end of the
    // last one when more of its run follows, else -1.
    std::int64_t block_next_ = -1;
    Fd file_;                  // the file being restored
    Fd file_dir_;              // its directory and name, for entries set by name
    std::string file_leaf_;
    StageWriter stage_;
    // Device and inode of every node this restore made: raw data from the
    // volume goes only into a device that was there before the run.
    std::set<std::pair<dev_t, ino_t>> made_nodes_;
    // The regular files the selection left out (by a hash of their stored
    // names), which a later hard link may name as its first name.
    std::unordered_set<std::size_t> unselected_files_;
    std::optional<std::string> placed_as_;  // the current entry goes there instead
    const Expanded* decode_ahead(ByteSource& in);
    codec::DecompHandle decomp_;       // made at the first compressed block
    std::unique_ptr<BlockAhead> ahead_;  // decodes the blocks that follow, where there are cores for it
    std::optional<cipher::DataKey> data_key_;  // the dump is enciphered with AES
    std::vector<std::uint8_t> block_;  // the compressed block being expanded
};

}  // namespace qor::restore
