/*
 * Turns file system objects into the records of a dump stream, in the native, AOS/VS, tar or cpio
 * format, and feeds a sink and its index. Status and name records are returned for the caller to
 * put, while block marks, links, devices and file data go straight to the sink. File data runs
 * through add_data, which applies the byte range, reads in chunks, puts zeros in place of
 * unreadable blocks and then settles the length. The data buffer and the counters are shared by
 * all files of a builder, so it handles one file at a time.
 */
#include "mtdump/builders.h"

#include <algorithm>
#include <array>
#include <limits>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>
#include "common/runctl.h"

namespace qor::dump {

namespace st = qor::stream;

namespace {

constexpr std::size_t chunk_size = 65536;
// What stands in for data that could not be read or that a file lost.
constexpr std::array<char, chunk_size> zeros{};
constexpr int read_attempts = 101;
constexpr std::size_t max_link_text = 1024;

foreign::CpioOrder cpio_order(int fmt) {
    return fmt == fmt_cpio_swapped ? foreign::CpioOrder::little : foreign::CpioOrder::big;
}

// Four zero blocks of 512 bytes; a tar archive ends with at least two.
constexpr std::size_t tar_end_size = 2048;

// An answer matches a command word when it is a non-empty leading part of it.
bool answer_is(const std::string& answer, std::string_view word) {
    // "S" and "SKIP" both match "SKIP"; "SKIPS" and an empty answer do not. Case counts, so the
    // caller has to convert to upper case first.
    return !answer.empty() && answer.size() <= word.size() && word.substr(0, answer.size()) == answer;
}

// The 20-byte position record header of an index entry; the index builder
// fills its 12 payload bytes.
std::string position_header() {
    // Type and length take 8 bytes and the payload 12, which makes the 20.
    layout::Writer w;
    w.write<std::uint32_t>(st::rec_position);
    w.write<std::uint32_t>(12);
    w.zeros(12);
    return w.take();
}

// A time for the stream's signed 32-bit field: one outside its range (before
// 1901, after 2038) becomes the nearest it holds (noted).
std::int32_t stream_time(time_t t, const char* field, std::vector<foreign::Clamped>& clamped) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    if (t < lo) {
        // The third value marks the low end, which makes report_clamped choose the other message.
        clamped.push_back({field, static_cast<std::int64_t>(t), true});
        return lo;
    }
    if (t > hi) {
        clamped.push_back({field, static_cast<std::int64_t>(t)});
        return hi;
    }
    return static_cast<std::int32_t>(t);
}

void report_clamped(BuildReporter& rep, const std::vector<foreign::Clamped>& clamped, std::string_view path) {
    for (const auto& c : clamped)
        rep.message(362, c.low ? msg::field_clamped_low : msg::field_clamped,
                    {std::string(path), c.field, std::to_string(c.value)});
}

}  // namespace

// Returns the record instead of putting it, but counts its bytes at once. An empty result means
// that there is no record, because the format has none here or because member_header refused the
// object.
std::string RecordBuilder::fstat_block(const struct stat& s, int type, std::string_view target,
                                      std::string_view path) {
    if (foreign_archive(opt_.tape_format) || opt_.tape_format == fmt_aosvs) {
        std::string rec = opt_.tape_format == fmt_aosvs ? aosvs_status(s, type, target)
                                                        : member_header(s, type, target, path);
        counters_.header_bytes += static_cast<std::int32_t>(rec.size());
        return rec;
    }
    if (opt_.tape_format != fmt_native) return {};
    st::FileStatus fs;
    fs.mode = static_cast<std::uint32_t>(s.st_mode);
    fs.type = type;
    fs.uid = opt_.no_owner ? opt_.own_uid : static_cast<std::uint32_t>(s.st_uid);
    fs.gid = opt_.no_owner ? opt_.own_gid : static_cast<std::uint32_t>(s.st_gid);
    fs.size = static_cast<std::int32_t>(s.st_size);
    // The length of a device or pipe is not known before it has been read, so a marker stands in
    // the size field.
    if (type == st::ent_raw_device || type == st::ent_pipe_input) fs.size = st::stream_size_marker;
    // A hard link written as a soft one carries only its target text, so its size is the length of
    // that text and not that of the file.
    if (type == st::ent_hardlink && opt_.links_as_soft) {
        fs.type = st::ent_symlink;
        fs.size = static_cast<std::int32_t>(target.size());
    }
    std::vector<foreign::Clamped> clamped;
    fs.atime = stream_time(s.st_atime, "atime", clamped);
    fs.mtime = stream_time(s.st_mtime, "mtime", clamped);
    fs.ctime = stream_time(s.st_ctime, "ctime", clamped);
    report_clamped(rep_, clamped, path);
    if (!opt_.no_owner) {
        auto uid = static_cast<std::uint32_t>(s.st_uid), gid = static_cast<std::uint32_t>(s.st_gid);
        // Without a lookup function the numbers serve as names: uid 1000 and gid 100 give
        // "1000\100".
        std::string user = opt_.user_name ? opt_.user_name(uid) : std::to_string(uid);
        std::string group = opt_.group_name ? opt_.group_name(gid) : std::to_string(gid);
        fs.owner = user + "\\" + group;
    }
    std::string rec = st::encode_status(fs);
    counters_.header_bytes += static_cast<std::int32_t>(rec.size());
    return rec;
}

// The tar or cpio member header of an object, with a cpio link's text.
std::string RecordBuilder::member_header(const struct stat& s, int type, std::string_view target,
                                         std::string_view path) {
    foreign::Member m;
    m.name = foreign::entry_name(path, opt_.start_len, opt_.flat);
    m.mode = static_cast<std::uint32_t>(s.st_mode);
    m.uid = opt_.no_owner ? opt_.own_uid : static_cast<std::uint32_t>(s.st_uid);
    m.gid = opt_.no_owner ? opt_.own_gid : static_cast<std::uint32_t>(s.st_gid);
    m.mtime = static_cast<std::int64_t>(s.st_mtime);
    // cpio readers join members with equal device and inode numbers when the link count is above
    // 1. Links written as soft ones therefore announce a count of 1.
    m.nlink = opt_.links_as_soft ? 1 : static_cast<std::uint32_t>(s.st_nlink);
    std::tie(m.dev, m.ino) = inodes_.of(s.st_dev, s.st_ino);
    const bool cpio = cpio_form(opt_.tape_format);
    // Both hard link cases must come before the mode tests, since the mode of a hard link is that
    // of the file itself and S_ISREG would claim it.
    if (type == st::ent_hardlink && opt_.links_as_soft) {
        // The mode of a symbolic link without permission bits; it replaces the file's own mode.
        m.mode = 0120000;
        m.typeflag = '2';
        m.link = target;
        // cpio stores the link text as member data and has to announce its length. tar keeps it in
        // the header's link field, so no data follows.
        m.size = cpio ? static_cast<std::int64_t>(target.size()) : 0;
    } else if (type == st::ent_hardlink) {
        // A further name of a file dumped before: no data follows.
        m.typeflag = '1';
        m.link = target;
    } else if (S_ISDIR(s.st_mode)) {
        m.typeflag = '5';
    } else if (S_ISLNK(s.st_mode)) {
        m.typeflag = '2';
        m.link = target;
        m.size = cpio ? static_cast<std::int64_t>(target.size()) : 0;
    } else if (S_ISREG(s.st_mode)) {
        m.size = s.st_size;
    } else if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) || S_ISFIFO(s.st_mode)) {
        m.typeflag = S_ISCHR(s.st_mode) ? '3' : S_ISBLK(s.st_mode) ? '4' : '6';
        m.rdev_major = major(s.st_rdev);
        m.rdev_minor = minor(s.st_rdev);
    } else {
        // What is left has no member type here. The user is told and the empty result leaves the
        // object without a header.
        rep_.message(360, msg::socket_skipped, {std::string(path)});
        return {};
    }
    if (!cpio) {
        m.uname = opt_.user_name ? opt_.user_name(m.uid) : std::string();
        m.gname = opt_.group_name ? opt_.group_name(m.gid) : std::string();
    }
    std::vector<foreign::Clamped> clamped;
    std::string rec;
    if (!cpio) {
        // The ustar header has fixed fields for name and link, so a path that does not fit is
        // reported and yields no member.
        foreign::Refusal r = foreign::ustar_header(m, rec, clamped);
        if (r != foreign::Refusal::none) {
            rep_.message(361, r == foreign::Refusal::name_too_long ? msg::name_too_long : msg::link_too_long,
                         {std::string(path)});
            return {};
        }
    } else if (opt_.tape_format == fmt_cpio_ascii) {
        rec = foreign::cpio_ascii_header(m, clamped);
        // Only a symbolic link gets here with a size above 0; its text follows the header
        // directly.
        if (m.size > 0 && !S_ISREG(s.st_mode)) rec += m.link;
    } else {
        rec = foreign::cpio_binary_header(m, cpio_order(opt_.tape_format), clamped);
        if (m.size > 0 && !S_ISREG(s.st_mode)) {
            rec += m.link;
            // Binary cpio aligns member data to 2 bytes: a link text of 5 characters gets one zero
            // byte, which the announced size leaves out.
            if (m.link.size() % 2) rec += '\0';
        }
    }
    report_clamped(rep_, clamped, path);
    return rec;
}

// The AOS/VS file status record.
std::string RecordBuilder::aosvs_status(const struct stat& s, int type, std::string_view target) {
    foreign::vs::Status v;
    v.type = type;
    // Only regular files announce data; the size of a directory or device is recorded as 0.
    v.size = S_ISREG(s.st_mode) ? s.st_size : 0;
    if (type == st::ent_hardlink && opt_.links_as_soft) {
        v.type = st::ent_symlink;
        v.size = static_cast<std::int64_t>(target.size());
    }
    v.atime = static_cast<std::int32_t>(s.st_atime);
    v.mtime = static_cast<std::int32_t>(s.st_mtime);
    v.ctime = static_cast<std::int32_t>(s.st_ctime);
    return foreign::vs::status(v);
}

void RecordBuilder::put_overhead(std::string_view rec) {
    sink_.put(rec);
    counters_.overhead_bytes += static_cast<std::int32_t>(rec.size());
}

std::string RecordBuilder::fname_block(std::string_view name) {
    // tar and cpio carry the name in the member header, so there is no separate record.
    if (foreign_archive(opt_.tape_format)) return {};
    std::string rec = opt_.tape_format == fmt_aosvs ? foreign::vs::text(foreign::vs::rec_name, name)
                                                    : st::encode_name(name);
    counters_.header_bytes += static_cast<std::int32_t>(rec.size());
    return rec;
}

// tar and cpio have no block marks and get nothing; AOS/VS gets its own mark but no index entry.
void RecordBuilder::start_block() {
    if (opt_.tape_format != fmt_native) {
        if (opt_.tape_format == fmt_aosvs) put_overhead(foreign::vs::word(foreign::vs::rec_start_block, 0));
        return;
    }
    std::string rec = st::encode_empty(st::rec_start_of_block);
    sink_.put(rec);
    counters_.overhead_bytes += static_cast<std::int32_t>(rec.size());
    // The index receives -1.0 where add_to_idx passes the sink's position.
    if (indexing()) sink_.index(idx_record, rec, -1.0);
}

void RecordBuilder::end_block() {
    if (opt_.tape_format != fmt_native) {
        if (opt_.tape_format == fmt_aosvs) put_overhead(foreign::vs::word(foreign::vs::rec_end_block, 0));
        return;
    }
    std::string rec = st::encode_empty(st::rec_end_of_block);
    sink_.put(rec);
    counters_.overhead_bytes += static_cast<std::int32_t>(rec.size());
    if (indexing()) sink_.index(idx_record, rec, -1.0);
}

void RecordBuilder::dh_block(std::int32_t offset, std::int32_t length, std::uint32_t flag) {
    if (opt_.tape_format != fmt_native && opt_.tape_format != fmt_aosvs) return;
    // The AOS/VS data header has no room for `flag`, which is dropped there.
    std::string rec = opt_.tape_format == fmt_aosvs ? foreign::vs::data_header(offset, length)
                                                    : st::encode_data_header({offset, length, flag});
    sink_.put(rec);
    // The header is put in either case; the option decides only whether it counts as overhead.
    if (opt_.into_buffer_segment) counters_.overhead_bytes += static_cast<std::int32_t>(rec.size());
}

void RecordBuilder::eod_block() {
    // A tape copy gets no end mark from here, whatever the format.
    if (opt_.tape_copy) return;
    if (opt_.tape_format == fmt_tar) return put_overhead(std::string(tar_end_size, '\0'));
    if (cpio_form(opt_.tape_format))
        return put_overhead(foreign::cpio_trailer(opt_.tape_format == fmt_cpio_ascii, cpio_order(opt_.tape_format)));
    if (opt_.tape_format == fmt_aosvs) return put_overhead(foreign::vs::word(foreign::vs::rec_end_of_dump, 0));
    if (opt_.tape_format != fmt_native) return;
    std::string rec = st::encode_empty(st::rec_end_of_dump);
    sink_.put(rec);
    counters_.overhead_bytes += static_cast<std::int32_t>(rec.size());
    if (indexing()) sink_.index(idx_record, rec, -1.0);
}

bool RecordBuilder::add_link(const std::string& path, int type, std::string_view target) {
    // For tar and cpio the link text already went out with member_header, so there is nothing to
    // do and this counts as success.
    if (opt_.tape_format != fmt_native && opt_.tape_format != fmt_aosvs) return true;
    int kind = opt_.links_as_soft ? st::ent_symlink : type;
    std::string text(target);
    // Only a real symbolic link is read from disk. A hard link written as a soft one also has this
    // kind, but its text is the target passed in.
    if (kind == st::ent_symlink && type == st::ent_symlink) {
        char buf[max_link_text];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) {
            rep_.syserr(209, errno, path);
            return false;
        }
        // readlink adds no terminating zero, so the length has to come from its result.
        text.assign(buf, static_cast<std::size_t>(n));
    }
    std::string rec = opt_.tape_format == fmt_aosvs ? foreign::vs::text(foreign::vs::rec_link, text)
                                                    : st::encode_link({kind, text});
    sink_.put(rec);
    counters_.header_bytes += static_cast<std::int32_t>(rec.size());
    if (indexing()) sink_.index(idx_record, rec, -1.0);
    return true;
}

void RecordBuilder::add_device(const struct stat& s) {
    if (opt_.tape_format != fmt_native) return;
    std::string rec = st::encode_special(static_cast<std::uint32_t>(s.st_rdev));
    sink_.put(rec);
    counters_.header_bytes += static_cast<std::int32_t>(rec.size());
}

// tar members fill whole 512-byte blocks; binary cpio keeps 2-byte alignment.
std::size_t RecordBuilder::padded_size(std::size_t n) const {
    // Rounds up to the unit: in tar 512 stays 512 and 513 becomes 1024; in binary cpio 5 becomes
    // 6.
    if (opt_.tape_format == fmt_tar) return (n + 511) / 512 * 512;
    if (opt_.tape_format == fmt_cpio || opt_.tape_format == fmt_cpio_swapped) return (n + 1) / 2 * 2;
    return n;
}

void RecordBuilder::emit_chunk(std::string_view chunk, bool headers, std::int64_t& blocks) {
    // Cuts the chunk into pieces of at most max_piece, each behind a data header of its own when
    // headers are wanted.
    for (std::size_t at = 0; at < chunk.size(); at += st::max_piece) {
        std::string_view piece = chunk.substr(at, st::max_piece);
        if (headers)
            dh_block(static_cast<std::int32_t>(512 * blocks), static_cast<std::int32_t>(piece.size()), st::data_plain);
        sink_.put(piece);
        // Counts whole blocks only: a piece of 1000 bytes adds 1. The next header's offset is 512
        // times this count.
        blocks += static_cast<std::int64_t>(piece.size() / 512);
    }
    // Counts everything put as data, including padding and substituted zeros, but not the data
    // headers.
    counters_.data_bytes += static_cast<double>(chunk.size());
}

// The sign of `fd_arg` carries an option: a negative value means the same descriptor without data
// headers. `size` goes in as the announced size or as one of the two markers and comes back as the
// number of bytes dumped.
void RecordBuilder::add_data(int fd_arg, const std::string& path, std::int64_t& size, const struct stat& s) {
    const bool raw = size == size_raw_device, pipe = size == size_pipe_input;
    DataRun d{std::abs(fd_arg), path, fd_arg >= 0, (raw || pipe) ? st::stream_size_marker : size};
    limit_to_range(d);
    read_file_data(d, raw);
    end_data(d, raw, pipe, size, s);
    size = d.dumped;
}

// -filerange: the data from the start byte to the end byte only.
void RecordBuilder::limit_to_range(DataRun& d) {
    // The end byte is included and has to be applied first, because the start is then taken off
    // the shortened length. For 1000 bytes with start 100 and end 199, `remaining` goes to 200 and
    // then to 100. A negative end byte sets no limit.
    if (opt_.end_byte >= 0 && opt_.end_byte < d.remaining) {
        d.remaining = opt_.end_byte + 1;
        d.range_cut = true;
    }
    if (opt_.start_byte <= 0) return;
    // Tells end_data that a short result is intended, so it neither fills up the member nor
    // reports a changed size.
    d.range_cut = true;
    if (opt_.start_byte >= d.remaining) {
        d.remaining = 0;
    } else if (::lseek(d.fd, opt_.start_byte, SEEK_SET) < 0) {
        rep_.syserr(317, errno, d.path);
        rep_.message(316, msg::range_seek_failed, {std::to_string(opt_.start_byte)});
        // Without the seek the data would come from the wrong place, so none is dumped.
        d.remaining = 0;
    } else {
        d.remaining -= opt_.start_byte;
    }
}

// Keeps reading until `want` bytes are there, since a pipe may deliver less per call. Both results
// can be set at once: the bytes gathered before an error, and the error.
std::pair<std::size_t, int> RecordBuilder::read_piece(int fd, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        ssize_t r;
        int tries = 0;
        // One piece is read at most 101 times in a row without success; the count starts afresh
        // after each read that delivers. Retrying also needs retry_interrupted to agree.
        do r = opt_.read_fn(fd, chunk_buf_.data() + got, want - got);
        while (r < 0 && ++tries < read_attempts && retry_interrupted());
        if (r < 0) return {got, errno};
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return {got, 0};
}

void RecordBuilder::emit_data(DataRun& d, std::string_view chunk) {
    emit_chunk(chunk, d.headers, d.blocks);
    // `emitted` includes padding and is what end_data compares with the announced length, while
    // `dumped` counts the bytes of the file.
    d.emitted += static_cast<std::int64_t>(chunk.size());
}

void RecordBuilder::read_file_data(DataRun& d, bool raw) {
    std::size_t chunk_max = chunk_size;
    bool small_chunks = false;
    // One buffer for every file, with room for a member's padding; what is
    // read is handed on from it without further copies.
    if (chunk_buf_.size() < chunk_size + 512) chunk_buf_.resize(chunk_size + 512);
    while (d.remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk_max), d.remaining));
        const auto [got, err] = read_piece(d.fd, want);
        if (raw && err == ENXIO && got == 0) {
            // Some devices refuse large reads near their end: go on in single
            // blocks once.
            if (small_chunks) break;
            small_chunks = true;
            chunk_max = 512;
            // Returns to the end of what was dumped before trying again with 512 bytes, since the
            // failed read delivered nothing.
            if (::lseek(d.fd, d.dumped, SEEK_SET) < 0) break;
            continue;
        }
        if (got == 0 && err == 0) break;  // end of file
        // Bytes read before an error are put first, so the block number in the error message
        // follows from an up-to-date `dumped`.
        if (got > 0) {
            d.remaining -= static_cast<std::int64_t>(got);
            d.dumped += static_cast<std::int64_t>(got);
            // A full chunk is a multiple of 512 and needs no padding; a last piece of 700 bytes
            // gets 324 zeros in tar. The 512 spare bytes of the buffer hold them.
            const std::size_t n = padded_size(got);
            std::fill(chunk_buf_.begin() + static_cast<std::ptrdiff_t>(got),
                      chunk_buf_.begin() + static_cast<std::ptrdiff_t>(n), '\0');
            emit_data(d, std::string_view(chunk_buf_.data(), n));
        }
        if (err != 0 && !skip_unreadable_block(d, err)) break;
    }
}

bool RecordBuilder::skip_unreadable_block(DataRun& d, int err) {
    rep_.syserr_args(199, err, d.path, {std::to_string(d.dumped / 512)});
    // The user is asked only under the ask rule; quit decides without a question.
    if (opt_.disk_rule == DiskRule::quit || (opt_.disk_rule == DiskRule::ask && skip_quit(d.path))) {
        rep_.message(200, msg::quit_file, {});
        // Keeps end_data from also reporting the file as shrunk.
        d.gave_up = true;
        return false;
    }
    rep_.message(318, msg::skipped_block, {});
    // Steps over the bad block from the current position, so the next read starts behind it.
    if (::lseek(d.fd, 512, SEEK_CUR) < 0) {
        rep_.syserr(319, errno, d.path);
        rep_.message(320, msg::skip_seek_failed, {});
        d.gave_up = true;
        return false;
    }
    // Limited by what is left, so the zeros never run past the expected length.
    const auto z = static_cast<std::size_t>(std::min<std::int64_t>(512, d.remaining));
    d.remaining -= static_cast<std::int64_t>(z);
    d.dumped += static_cast<std::int64_t>(z);
    // The zeros take the place of the lost block, which keeps the data after it at its proper
    // offset.
    emit_data(d, std::string_view(zeros.data(), z));
    return true;
}

void RecordBuilder::end_data(DataRun& d, bool raw, bool pipe, std::int64_t size, const struct stat& s) {
    // An archive member carries exactly the data its header announced, even
    // when the file shrank or a block could not be read.
    if (foreign_archive(opt_.tape_format) && !raw && !pipe && !d.range_cut) {
        // Without the filling, a reader would take the next header for data. A tar member
        // announced with 1000 bytes whose file ends after 300 has 512 emitted against a target of
        // 1024, so 512 zeros follow.
        auto target = static_cast<std::int64_t>(padded_size(static_cast<std::size_t>(std::max<std::int64_t>(size, 0))));
        while (d.emitted < target)
            emit_data(d, std::string_view(zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                            target - d.emitted, chunk_size))));
    }
    if (!raw && !pipe && !d.range_cut && !d.gave_up) report_changed_size(d.fd, d.path, size, d.dumped);
    if (raw) {
        // Closes the device's data with a marker in the offset field and the real byte count in
        // the length field, since the status record could not give it.
        dh_block(st::raw_end_marker, static_cast<std::int32_t>(d.dumped), st::data_plain);
        rep_.message_lines(342, msg::raw_copied, {std::to_string(d.dumped)}, 2);
    } else if (pipe) {
        rep_.message_lines(390, msg::pipe_dumped, {std::to_string(d.dumped)}, 2);
    }
    if (opt_.update_atime) {
        // Reading moved the access time. futimens sets both times, so the modification time from
        // `s` goes along, and the descriptor must still be open here.
        struct timespec times[2] = {s.st_atim, s.st_mtim};
        if (::futimens(d.fd, times) != 0) rep_.syserr(231, errno, d.path);
    }
}

// A file that changed size while it was read: what was saved differs from
// what its status record announced, so the user is told which file.
void RecordBuilder::report_changed_size(int fd, const std::string& path, std::int64_t size, std::int64_t dumped) {
    if (dumped < size) {
        rep_.message(343, msg::file_shrank, {path, std::to_string(dumped), std::to_string(size)});
        return;
    }
    // Asks the open descriptor and not the path, so it is the file just read even if the name has
    // since been replaced.
    struct stat now;
    if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_size > size)
        rep_.message(344, msg::file_grew, {path, std::to_string(dumped)});
}

bool RecordBuilder::skip_quit(const std::string& path) {
    (void)path;
    auto t0 = std::chrono::steady_clock::now();
    // Quit is the default and stands when no answer can be had. `asked` keeps the waiting time
    // from being reported in that case.
    bool quit = true, asked = false;
    for (;;) {
        auto a = rep_.ask(186, msg::skip_or_quit, 6);
        if (!a) break;
        asked = true;
        std::string up;
        for (char c : *a) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (answer_is(up, "SKIP")) {
            quit = false;
            break;
        }
        // Any other answer, an empty one included, puts the question again.
        if (answer_is(up, "QUIT")) break;
    }
    if (asked) rep_.waited(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return quit;
}

void RecordBuilder::add_to_idx(std::string_view status_rec, std::string_view name_rec, std::string_view path,
                               int twice_level, int level, int type, std::string_view target) {
    // Taken once, so all entries made here for the object carry the same position.
    double pos = sink_.position();
    if (opt_.keep_index) sink_.index(idx_status, position_header() + std::string(status_rec), pos);
    if (opt_.report_positions) {
        // The report entry travels in host order: it never leaves the run.
        layout::Writer w;
        w.bytes(position_header());
        w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(status_rec.size()));
        w.bytes(status_rec);
        // Level, path length, twice_level and type come in this order before the path; whoever
        // reads the report entry has to take them in the same order.
        w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(level));
        w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(path.size()));
        w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(twice_level));
        w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(type));
        w.bytes(path);
        if (type == st::ent_symlink || type == st::ent_hardlink) {
            // The length includes the zero byte written after the text: a target of 5 characters
            // is entered as 6. The path above has no such byte.
            w.write<std::uint32_t, layout::Order::host>(static_cast<std::uint32_t>(target.size() + 1));
            w.bytes(target);
            w.zeros(1);
        }
        sink_.index(idx_report, w.data(), pos);
    }
    // The name entry goes to the index whichever of the two options is set, even with neither.
    sink_.index(idx_name, name_rec, pos);
}

}  // namespace qor::dump
