// The record builders of the file reader: each object of the file list
// becomes native stream records (common/stream.h) through these routines,
// which put them into the drive's stream, send index copies and keep the
// stream counters.
//
// The builders know nothing of shared memory: the stream, the index queue,
// message output and the operator are reached through the Sink and BuildReporter
// the caller hands in, so the same routines serve the file reader and tests.
#pragma once

#include "common/stream.h"
#include "common/tapefmt.h"
#include "mtdump/foreign_out.h"
#include "engine/report.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor::dump {

// Index queue entry types the builders send.
enum IndexEntry : int { idx_report = 0, idx_status = 1, idx_name = 2, idx_record = -1, idx_stream_end = 100 };

// What to do with an unreadable block of a file.
enum class DiskRule { quit, ask, skip };

// Special sizes handed to add_data.
inline constexpr std::int64_t size_raw_device = -123;
inline constexpr std::int64_t size_pipe_input = -129;

// Where records go.
class Sink {
public:
    virtual ~Sink() = default;
    // Appends bytes to the drive's stream (put_some).
    virtual void put(std::string_view bytes) = 0;
    // Sends one index queue entry (addindex).
    virtual void index(int type, std::string_view bytes, double position) = 0;
    // The stream's byte count so far.
    virtual double position() const = 0;
};

// Message output and the operator, as the builders need them beyond the
// walk's reports.
class BuildReporter : public Reporter {
public:
    // A catalogue message followed by `newlines` line feeds.
    virtual void message_lines(int site, int number, const std::vector<std::string>& args, int newlines) {
        (void)newlines;
        message(site, number, args);
    }
    // A system error report with the message arguments set before it.
    virtual void syserr_args(int site, int err, std::string_view text, const std::vector<std::string>& args) {
        (void)args;
        syserr(site, err, text);
    }
    // Asks the operator catalogue message `number` and returns the answer
    // (at most `max` characters); an empty optional when nobody can answer.
    virtual std::optional<std::string> ask(int site, int number, int max) = 0;
    // Called after an operator question with the seconds spent waiting.
    virtual void waited(double seconds) { (void)seconds; }
};

// Stream counters of the buffer segment header.
struct Counters {
    std::int32_t header_bytes = 0;
    std::int32_t overhead_bytes = 0;
    double data_bytes = 0;
    std::int32_t objects = 0;
    std::int32_t directories = 0;
    std::int32_t directories_skipped = 0;
    std::int32_t files_skipped = 0;
};

struct BuildOptions {
    int tape_format = fmt_native;
    bool no_owner = false;       // record the dumping user instead of the owner
    bool links_as_soft = false;  // hard links recorded as soft links
    bool update_atime = false;   // put access times back after reading
    bool keep_index = false;     // the run keeps an index
    bool report_positions = false;
    bool into_buffer_segment = true;  // false when writing into the compressor segment
    bool tape_copy = false;
    std::int64_t start_byte = -1;  // byte range; -1 none
    std::int64_t end_byte = -1;
    DiskRule disk_rule = DiskRule::quit;
    std::uint32_t own_uid = 0, own_gid = 0;
    // Archive entry names: the start directory's length (0 for "/") is cut
    // off, or only the last component is kept (flat).
    std::size_t start_len = 0;
    bool flat = false;
    // How file data is read (the system call; replaceable to reach the
    // read-error paths).
    ssize_t (*read_fn)(int, void*, std::size_t) = ::read;
    // Names of user and group ids for the owner text.
    std::function<std::string(std::uint32_t)> user_name, group_name;
};

class RecordBuilder {
public:
    RecordBuilder(BuildOptions opt, Sink& sink, BuildReporter& rep) : opt_(std::move(opt)), sink_(sink), rep_(rep) {}

    const Counters& counters() const noexcept { return counters_; }
    Counters& counters() noexcept { return counters_; }
    const BuildOptions& options() const noexcept { return opt_; }
    BuildReporter& reporter() noexcept { return rep_; }
    bool indexing() const noexcept { return opt_.keep_index || opt_.report_positions; }

    // The file status record of an object (list entry type, 4 for a raw
    // device copy, 5 for a named pipe input); `target` is a hard link's
    // target, whose length is the size when hard links become soft links.
    // Counted as header bytes; not yet put into the stream.  In the tar and
    // cpio forms it is the member header, for which `path` (the object's
    // path) gives the entry name and `target` a symbolic link's text; empty
    // when the object cannot be written in the form (reported).
    [[nodiscard]] std::string fstat_block(const struct stat& st, int type, std::string_view target = {},
                                          std::string_view path = {});
    // The file name record; counted as header bytes; not yet put.
    [[nodiscard]] std::string fname_block(std::string_view name);
    // Puts a record built above.
    void put(std::string_view rec) { sink_.put(rec); }

    void start_block();
    void end_block();
    void dh_block(std::int32_t offset, std::int32_t length, std::uint32_t flag);
    void eod_block();
    // Link record; a symbolic link's text is read from `path`, a hard link's
    // target is given.  False when the link text could not be read (nothing
    // written).
    bool add_link(const std::string& path, int type, std::string_view target);
    void add_device(const struct stat& st);
    // Dumps an open file's data (descriptor < 0: without data headers, its
    // absolute value being the descriptor).  `size` is the file's size or one
    // of the special sizes; on return it holds the bytes dumped.  The status
    // taken before reading gives the times to restore.
    void add_data(int fd, const std::string& path, std::int64_t& size, const struct stat& st);
    // Asks whether to skip an unreadable block or quit the file; true for quit.
    bool skip_quit(const std::string& path);
    // The index entries of a file.
    void add_to_idx(std::string_view status_rec, std::string_view name_rec, std::string_view path, int twice_level,
                    int level, int type, std::string_view target);

private:
    // One file's data on its way: where the read stands and what went out.
    struct DataRun {
        int fd;
        const std::string& path;
        bool headers;
        std::int64_t remaining;
        std::int64_t dumped = 0, blocks = 0, emitted = 0;
        bool range_cut = false, gave_up = false;
    };
    void limit_to_range(DataRun& d);
    void read_file_data(DataRun& d, bool raw);
    // Reads up to `want` bytes into the read buffer: the count and the error
    // that stopped it (0 at the end of the file).
    [[nodiscard]] std::pair<std::size_t, int> read_piece(int fd, std::size_t want);
    void emit_data(DataRun& d, std::string_view chunk);
    // Reports an unreadable block and passes over it with zeros; false when
    // the file is given up.
    bool skip_unreadable_block(DataRun& d, int err);
    void end_data(DataRun& d, bool raw, bool pipe, std::int64_t size, const struct stat& s);
    // A member of `n` data bytes with the padding its archive format adds.
    [[nodiscard]] std::size_t padded_size(std::size_t n) const;
    void emit_chunk(std::string_view chunk, bool headers, std::int64_t& blocks);
    void report_changed_size(int fd, const std::string& path, std::int64_t size, std::int64_t dumped);
    [[nodiscard]] std::string member_header(const struct stat& st, int type, std::string_view target,
                                            std::string_view path);
    [[nodiscard]] std::string aosvs_status(const struct stat& st, int type, std::string_view target);
    void put_overhead(std::string_view rec);

    BuildOptions opt_;
    Sink& sink_;
    BuildReporter& rep_;
    Counters counters_;
    foreign::InodeNumbers inodes_;
    // The read buffer, kept from file to file.
    std::string chunk_buf_;
};

// Message numbers and report locations the builders use.
namespace msg {
inline constexpr int quit_file = 66;
inline constexpr int range_seek_failed = 157;
inline constexpr int skipped_block = 158;
inline constexpr int skip_seek_failed = 159;
inline constexpr int raw_copied = 192;
inline constexpr int pipe_dumped = 230;
inline constexpr int skip_or_quit = 339;
inline constexpr int file_shrank = 3423;
inline constexpr int file_grew = 3424;
inline constexpr int field_clamped = 3700;
inline constexpr int field_clamped_low = 3715;
inline constexpr int name_too_long = 3701;
inline constexpr int link_too_long = 3702;
inline constexpr int socket_skipped = 3703;
}  // namespace msg

}  // namespace qor::dump
