// The index builder's work, apart from the queue it is fed from.
//
// Producers report a file's records when they build them, with the byte
// position in their stream where the file begins; volume writers report
// afterwards which stream bytes each write covered and where it went.  A
// file's records stay pending until a write covers its start: then its
// position record is filled in and everything before the first file still
// unplaced leaves, so each stream's index stays in stream order.  The
// position report works the same way with text lines.
//
// In a compressing run the producers' positions are in the uncompressed
// stream; they are kept negated until the compressor names the position in
// the compressed stream, and a file never re-keyed holds back what follows.
#pragma once

#include "common/indexfile.h"

#include "common/layout.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::dump::ixb {

// Queue entry types.
enum EntryType : int {
    ent_record = -1,      // a complete record, appended
    ent_report = 0,       // a report entry: one line of the position report
    ent_file = 1,         // a file's position record (payload still to fill) and status record
    ent_name = 2,         // the file's name record, appended
    ent_other_a = 5,      // appended like -1
    ent_other_b = 10,
    ent_write = 20,       // a completed write
    ent_hard_error = 21,  // a hard-error mark, written at once
    ent_end_of_volume = 37,
    ent_rekey = 51,       // the compressor's position of a file
    ent_stream_end = 100,
};

inline constexpr int max_streams = indexfile::max_builder_streams;
// Bounds of what one stream keeps pending; past them its output is dropped
// and the overflow reported.
inline constexpr std::size_t max_pending_bytes = 64u << 20;
inline constexpr std::size_t max_pending_entries = 1u << 20;
inline constexpr std::size_t index_piece = 16384;
inline constexpr std::size_t report_piece = 8192;

struct Settings {
    bool index = false;        // index records are kept
    bool report = false;       // position report lines are made
    bool names_only = false;   // report lines without date and size
    bool tape_form = false;    // positions shown as stream, volume, file, block, offset (set per write)
    bool compressing = false;  // positions arrive negated until re-keyed
    int block_size = 512;
    int streams = 1;
    std::string date_format = "%m/%d/%y  %X";
};

// Where the builder's products go.
class Output {
public:
    virtual ~Output() = default;
    // Index bytes of a stream; false when the write failed.
    virtual bool write_index(int stream, std::string_view bytes) = 0;
    // Report text; `site` tells why it leaves now.
    virtual void show_report(std::string_view text, int site) = 0;
    // The writer of the stream waits for this after an end of volume.
    virtual void acknowledge(int stream) = 0;
    // Something could not be done: "index write", an overflow, a bad entry.
    virtual void problem(int stream, std::string_view what) = 0;
};

// Sites of report output.
inline constexpr int site_end_of_volume = 202;
inline constexpr int site_piece = 203;
inline constexpr int site_room = 204;

// The position of a file in a write of a stream: block and byte (from 1)
// within the write's tape file.
struct Placed {
    std::int64_t block = 0;
    std::int64_t offset = 1;
};
[[nodiscard]] Placed place_in_write(double position, double write_start, int block_size, std::int32_t blocks_before);

// One report line (text up to and including its newline) and the offset of
// its 23-column position field.  The entry is the report entry's data.
struct ReportLine {
    std::string text;
    std::size_t field = 0;
};
[[nodiscard]] bool report_line(layout::CBytes entry, const Settings& s, ReportLine& out);

// The position text of the field: tape form 23 characters, byte form the
// 10-digit byte number and a blank one column in.
void write_position_text(std::string& line, std::size_t field, const Settings& s, int stream, int volume,
                         int tape_file, std::int64_t block, std::int64_t offset);

class Builder {
public:
    Builder(Settings s, Output& out);
    // One entry of the queue.
    void entry(int type, int stream, double position, layout::CBytes data);
    // True once every stream has ended.
    bool all_done() const noexcept;
    int streams() const noexcept { return static_cast<int>(streams_.size()); }

private:
    struct Pending {
        double key;
        std::size_t offset;  // of the position record (index) or the position field (report)
        std::size_t line = 0;
        bool placed = false;
    };
    struct List {
        std::string buffer;
        std::vector<Pending> entries;
        std::string staging;
        bool overflowed = false;
    };
    struct Stream {
        List index, report;
        bool done = false;
    };

    bool room(Stream& st, List& l, int stream, std::size_t more, const char* what);
    void place(int stream, double start, layout::CBytes write, bool end_of_volume);
    void place_list(List& l, bool is_report, int stream, double a, double e, const std::int32_t* w);
    void flush_list(List& l, bool is_report, int stream);
    void stage_index(int stream, std::string_view bytes);
    void stage_report(int stream, std::string_view bytes);
    void drain_index(int stream);
    void drain_report(int stream, int site);
    void rekey(List& l, double key, double to);

    Settings s_;
    Output& out_;
    std::vector<Stream> streams_;
    double factor_;
};

}  // namespace qor::dump::ixb
