/*
 * Holds back index records and report lines until it is known where on a volume their files
 * landed, then fills in the positions and passes the bytes on. Builder::entry takes everything in:
 * files and lines join their stream's pending list with room left for the position, and a later
 * write entry tells which range of stream positions went where. place_list fills in the entries
 * inside that range, and flush_list moves what lies before the first unplaced entry to a staging
 * string, which leaves in pieces through Output. In a compressing run, keys are re-keyed before a
 * write can match them.
 */
#include "mtdump/indexbuilder.h"

#include "common/dates.h"
#include "common/indexfile.h"
#include "common/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qor::dump::ixb {

namespace {

constexpr std::size_t descriptor_size = 16;
constexpr std::size_t field_width = 23;
constexpr int kind_symbolic = stream::ent_symlink;
constexpr int kind_hard = stream::ent_hardlink;

// Report entry: everything in the host's order (it never leaves the run).
struct EntryReader {
    layout::Reader r;
    std::int32_t i32() { return r.read<std::int32_t, layout::Order::host>(); }
};

// Overwrites in place and pads with blanks only when the text reaches past the end. Inside a
// pending buffer that keeps the length unchanged, so the offsets held by other entries stay valid.
void put_at(std::string& line, std::size_t at, std::string_view text) {
    if (line.size() < at + text.size()) line.resize(at + text.size(), ' ');
    line.replace(at, text.size(), text);
}

}  // namespace

// The position must not lie before write_start; place_list sees to that. Blocks count from
// blocks_before, the offset within a block from 1. With position 2300, write_start 1024, blocks of
// 512 and 10 blocks before, r is 1276, which gives block 12 and offset 1276 - 1024 + 1 = 253.
Placed place_in_write(double position, double write_start, int block_size, std::int32_t blocks_before) {
    const double r = position - write_start;
    const std::int64_t blk = static_cast<std::int64_t>(std::trunc(r / block_size));
    Placed p;
    p.block = blk + blocks_before;
    p.offset = static_cast<std::int64_t>(std::trunc(r - static_cast<double>(blk) * block_size + 1));
    return p;
}

// Builds one report line with a blank field for the position and returns where that field starts,
// relative to the line. The fields must be read in exactly this order, as each length decides
// where the next one begins. False means a negative or missing length or data that ends too soon;
// out is then untouched.
bool report_line(layout::CBytes data, const Settings& s, ReportLine& out) {
    EntryReader e{layout::Reader(data)};
    e.r.skip(indexfile::position_record_size);
    const std::int32_t status_len = e.i32();
    if (status_len < 0) return false;
    auto status = e.r.bytes(static_cast<std::size_t>(status_len));
    (void)e.i32();  // depth
    const std::int32_t name_len = e.i32();
    (void)e.i32();  // twice the depth
    const std::int32_t kind = e.i32();
    if (name_len < 0 || !e.r.ok()) return false;
    auto path = e.r.bytes(static_cast<std::size_t>(name_len));
    std::string target;
    if (kind == kind_symbolic || kind == kind_hard) {
        const std::int32_t tl = e.i32();
        if (tl < 1) return false;
        auto t = e.r.bytes(static_cast<std::size_t>(tl));
        if (!e.r.ok()) return false;
        // The stored length counts one trailing byte that is dropped: a length of 6 gives a target
        // of 5 characters.
        target.assign(reinterpret_cast<const char*>(t.data()), static_cast<std::size_t>(tl - 1));
    }
    if (!e.r.ok()) return false;

    std::string line(4, ' ');
    line.append(reinterpret_cast<const char*>(path.data()), path.size());
    std::size_t c = 4 + path.size() + 1, sline = 0;
    line.resize(c, ' ');
    if (!s.names_only) {
        // The columns after the name start at 29. A path of 23 bytes gives c = 28 and stays on the
        // line; one of 24 gives 29, so the rest moves to a second line. sline marks where the
        // current line starts, and columns are counted from it.
        if (c > 28) {
            put_at(line, c, "\n");
            sline = c + 1;
            c = sline + 29;
        } else {
            c = 29;
        }
        if (kind == kind_symbolic || kind == kind_hard) {
            std::string t = (kind == kind_hard ? "--> " : "-> ") + target;
            put_at(line, c, t);
            c += t.size();
            put_at(line, c, " ");
            // A link text that runs past column 59 gets its trailing blank turned into a line
            // break, and the position goes on the next line.
            if (c - sline > 59) {
                line[c] = '\n';
                sline = c + 1;
            }
            c = sline + 59;
        } else {
            std::uint32_t mtime = 0;
            std::int32_t size = 0;
            // A status too short for the fixed part is not read; time and size then stay 0.
            if (status.size() >= stream::record_header_size + stream::status_fixed_size) {
                const std::uint8_t* p = status.data() + stream::record_header_size;
                mtime = stream::status_layout::mtime.get(p);
                size = stream::status_layout::size.get(p);
            }
            std::string when = kvlstrftime(s.date_format.c_str(), static_cast<std::int32_t>(mtime)).substr(0, 29);
            put_at(line, c, when);
            c += when.size() + 1;
            char num[16];
            std::snprintf(num, sizeof num, "%10i", static_cast<int>(size));
            put_at(line, c, num);
            c += std::string_view(num).size() + 1;
        }
    }
    put_at(line, c, " ");
    // p is the column counted from 1, so the field starts at index p - 1, at 58 or later: c = 47
    // gives 58, c = 70 gives 70.
    const std::size_t p = c > 58 ? c + 1 : 59;
    line.resize(p - 1, ' ');
    line.append(field_width, ' ');
    line += '\n';
    out.text = std::move(line);
    out.field = p - 1;
    return true;
}

// Writes into the blanks report_line left. The text is cut to field_width, because a longer one
// would run over the line's end and into the next line.
void write_position_text(std::string& line, std::size_t field, const Settings& s, int stream, int volume,
                         int tape_file, std::int64_t block, std::int64_t offset) {
    char t[64];
    int n;
    if (s.tape_form) {
        n = std::snprintf(t, sizeof t, "%02i %02i %02i %07lli %05lli ", stream, volume,
                          static_cast<int>(static_cast<std::int16_t>(tape_file)), static_cast<long long>(block),
                          static_cast<long long>(offset));
        put_at(line, field, std::string_view(t, static_cast<std::size_t>(std::min<int>(n, field_width))));
    } else {
        // The byte of the volume where the file begins, counted from 1.
        n = std::snprintf(t, sizeof t, "%10lli ", static_cast<long long>(block * s.block_size + offset));
        // Block 12 and offset 253 with blocks of 512 give 12 * 512 + 253 = 6397. The first blank
        // of the field is kept, hence one character less.
        put_at(line, field + 1, std::string_view(t, static_cast<std::size_t>(std::min<int>(n, field_width - 1))));
    }
}

Builder::Builder(Settings s, Output& out)
    : s_(std::move(s)), out_(out), streams_(static_cast<std::size_t>(std::clamp(s_.streams, 1, max_streams))),
      factor_(s_.compressing ? -1.0 : 1.0) {
    // place_in_write divides by the block size, so it must not be 0.
    if (s_.block_size <= 0) s_.block_size = 512;
}

bool Builder::all_done() const noexcept {
    return std::all_of(streams_.begin(), streams_.end(), [](const Stream& st) { return st.done; });
}

// Checked before anything is added to a pending list. The first overflow drops what is pending and
// sets a flag that refuses all later additions, so the problem is reported once per list. Bytes
// already staged are kept and still go out.
bool Builder::room(Stream&, List& l, int stream, std::size_t more, const char* what) {
    if (l.overflowed) return false;
    if (l.buffer.size() + more <= max_pending_bytes && l.entries.size() < max_pending_entries) return true;
    l.overflowed = true;
    l.buffer.clear();
    l.entries.clear();
    out_.problem(stream, std::string(what) + " overflow: more pending than the builder keeps; the rest is left out");
    return false;
}

void Builder::entry(int type, int stream, double position, layout::CBytes data) {
    if (stream < 0 || stream >= static_cast<int>(streams_.size())) {
        out_.problem(stream, "index entry of an unknown stream");
        return;
    }
    Stream& st = streams_[static_cast<std::size_t>(stream)];
    auto text = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
    switch (type) {
    case ent_record:
    case ent_name:
    case ent_other_a:
    case ent_other_b:
        // These records have no position of their own; they wait in the buffer so that they keep
        // their order among the files.
        if (s_.index && room(st, st.index, stream, data.size(), "index")) st.index.buffer += text;
        break;
    case ent_file:
        if (!s_.index || !room(st, st.index, stream, data.size(), "index")) break;
        if (data.size() < indexfile::position_record_size) {
            out_.problem(stream, "index entry without its position record");
            break;
        }
        // The entry's data begins with its position record, so the buffer size before appending is
        // where place_list later writes the position.
        st.index.entries.push_back({position * factor_, st.index.buffer.size()});
        st.index.buffer += text;
        break;
    case ent_report: {
        if (!s_.report) break;
        ReportLine line;
        if (!report_line(data, s_, line)) {
            out_.problem(stream, "damaged report entry");
            break;
        }
        if (!room(st, st.report, stream, line.text.size(), "report")) break;
        const std::size_t at = st.report.buffer.size();
        // Two offsets are kept: the blank field to fill in, and the start of the line, where
        // flush_list may cut.
        st.report.entries.push_back({position * factor_, at + line.field, at});
        st.report.buffer += line.text;
        break;
    }
    case ent_rekey: {
        if (data.size() < 8) break;
        // The entry's position is the old key and its data the new one. Both lists are searched,
        // since a file may be pending in each.
        const double to = layout::get_f64(data.data());
        rekey(st.report, position * factor_, to);
        rekey(st.index, position * factor_, to);
        break;
    }
    case ent_hard_error:
        // Goes straight to the output, ahead of anything still pending or staged for the stream.
        if (s_.index && !out_.write_index(stream, text)) out_.problem(stream, "index write");
        break;
    case ent_write:
    case ent_end_of_volume:
        place(stream, position, data, type == ent_end_of_volume);
        break;
    case ent_stream_end:
        // Records behind the last file (the end of the dump) leave; files
        // no write ever covered cannot be placed.
        for (List* l : {&st.index, &st.report}) {
            flush_list(*l, l == &st.report, stream);
            if (!l->entries.empty()) {
                out_.problem(stream, std::to_string(l->entries.size()) + " files were never placed on a volume");
                l->entries.clear();
                l->buffer.clear();
            }
        }
        if (s_.index) drain_index(stream);
        drain_report(stream, site_piece);
        st.done = true;
        break;
    default: break;
    }
}

// Changes only the first unplaced entry with the old key, so duplicates are re-keyed one per call.
// The exact comparison works because both sides come from the same multiplication by factor_.
void Builder::rekey(List& l, double key, double to) {
    for (auto& p : l.entries)
        if (!p.placed && p.key == key) {
            p.key = to;
            return;
        }
}

void Builder::place(int stream, double start, layout::CBytes write, bool end_of_volume) {
    Stream& st = streams_[static_cast<std::size_t>(stream)];
    if (write.size() >= descriptor_size) {
        std::int32_t w[4];
        // The four words are volume, tape file (negative when there is none), blocks before this
        // write and blocks in it. A write of 4 blocks of 512 that starts at 1024 covers 1024 up
        // to, but not including, 3072.
        for (int i = 0; i < 4; ++i) w[i] = layout::get_i32(write.data() + 4 * i);
        const double e = start + static_cast<double>(w[3]) * s_.block_size;
        s_.tape_form = w[1] >= 0;  // the drive's own kind, known once it writes
        if (s_.report) place_list(st.report, true, stream, start, e, w);
        if (s_.index) place_list(st.index, false, stream, start, e, w);
    } else {
        out_.problem(stream, "write entry without its descriptor");
    }
    if (end_of_volume) {
        // Everything placed so far is handed out before the acknowledgement, so the receiver has
        // it by the time the volume is acknowledged.
        drain_report(stream, site_end_of_volume);
        if (s_.index) drain_index(stream);
        out_.acknowledge(stream);
    }
}

void Builder::place_list(List& l, bool is_report, int stream, double a, double e, const std::int32_t* w) {
    for (auto& p : l.entries) {
        if (p.placed || p.key < a) continue;  // negated keys wait for their re-keying
        // The range is half open, so a file starting exactly at e belongs to the next write.
        // Stopping here relies on the entries being in ascending key order.
        if (p.key >= e) break;
        const Placed at = place_in_write(p.key, a, s_.block_size, w[2]);
        if (is_report) {
            write_position_text(l.buffer, p.offset, s_, stream, w[0], w[1], at.block, at.offset);
        } else {
            indexfile::Position pos;
            pos.stream = stream;
            pos.volume = w[0];
            pos.tape_file = w[1] < 0 ? indexfile::no_tape_file : static_cast<std::uint16_t>(w[1]);
            pos.block = static_cast<std::uint32_t>(at.block);
            pos.offset = static_cast<std::uint32_t>(at.offset);
            indexfile::write_position(
                layout::Bytes(reinterpret_cast<std::uint8_t*>(l.buffer.data()) + p.offset,
                              indexfile::position_record_size),
                pos);
        }
        p.placed = true;
    }
    flush_list(l, is_report, stream);
}

// Everything before the first entry still unplaced leaves.
void Builder::flush_list(List& l, bool is_report, int stream) {
    // An unplaced entry holds back all that follows it, placed or not, which keeps the output in
    // order. With index entries at offsets 0, 40 and 90 and only the last one open, bytes 0 to 89
    // leave and the open entry moves to offset 0.
    auto first_open = std::find_if(l.entries.begin(), l.entries.end(), [](const Pending& p) { return !p.placed; });
    std::size_t n = l.buffer.size();
    if (first_open != l.entries.end()) n = is_report ? first_open->line : first_open->offset;
    if (n == 0) return;
    std::string_view piece(l.buffer.data(), n);
    if (is_report) stage_report(stream, piece);
    else stage_index(stream, piece);
    // The piece points into this buffer, so it must be staged before the erase.
    l.buffer.erase(0, n);
    l.entries.erase(l.entries.begin(), first_open);
    for (auto& p : l.entries) {
        p.offset -= n;
        p.line -= n;
    }
}

void Builder::stage_index(int stream, std::string_view bytes) {
    List& l = streams_[static_cast<std::size_t>(stream)].index;
    // Older bytes go out first to keep the order, and staging never grows beyond index_piece. If
    // that were 100, 30 staged bytes and 250 new ones would leave as 30, 100 and 100, with 50
    // staying behind.
    if (l.staging.size() + bytes.size() > index_piece) drain_index(stream);
    while (bytes.size() >= index_piece) {
        if (!out_.write_index(stream, bytes.substr(0, index_piece))) out_.problem(stream, "index write");
        bytes.remove_prefix(index_piece);
    }
    l.staging += bytes;
}

void Builder::drain_index(int stream) {
    List& l = streams_[static_cast<std::size_t>(stream)].index;
    if (l.staging.empty()) return;
    // A failed write is reported and its bytes are dropped, not tried again.
    if (!out_.write_index(stream, l.staging)) out_.problem(stream, "index write");
    l.staging.clear();
}

void Builder::stage_report(int stream, std::string_view bytes) {
    List& l = streams_[static_cast<std::size_t>(stream)].report;
    // Works like stage_index, but tells the receiver through the site code why a piece came:
    // site_room for a drain that makes space, site_piece for a full piece.
    if (l.staging.size() + bytes.size() > report_piece) drain_report(stream, site_room);
    while (bytes.size() >= report_piece) {
        out_.show_report(bytes.substr(0, report_piece), site_piece);
        bytes.remove_prefix(report_piece);
    }
    l.staging += bytes;
}

void Builder::drain_report(int stream, int site) {
    List& l = streams_[static_cast<std::size_t>(stream)].report;
    if (l.staging.empty()) return;
    out_.show_report(l.staging, site);
    l.staging.clear();
}

}  // namespace qor::dump::ixb
