/*
 * Gets a restore going again after damaged input by searching forward for the next place that
 * looks like the start of an entry. A reader's recover() calls recovery_opening, which may end the
 * run, then probes the input: what it reads collects in a buffer, rejected bytes are counted in a
 * BadFile and the rest go back to the input. The accepted header is pushed back whole so that
 * normal reading starts with it, and recovery_closing reports the loss and resyncs the Restorer.
 * RecoveryState carries totals and quit flags to the caller.
 */
#include "mtload/recovery.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "mtload/foreign_in.h"

namespace qor::restore {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads n bytes and appends them to `taken`; false when the input ended.
bool take(PushBack& in, Bytes& taken, std::size_t n) {
    // A failed read shrinks `taken` to its former size, so it holds completed reads only and
    // callers can push it back as it stands. Asking for 0 bytes succeeds without touching the
    // input.
    const std::size_t at = taken.size();
    taken.resize(at + n);
    if (n == 0 || in.getsome(std::span(taken.data() + at, n))) return true;
    taken.resize(at);
    return false;
}

std::int32_t word_at(const Bytes& b, std::size_t off) { return layout::get_bei32(b.data() + off); }

// A name's bytes up to its first NUL are all printable or beyond 127, and
// there is at least one.
bool plausible_name(std::span<const std::uint8_t> b) {
    std::size_t n = 0;
    while (n < b.size() && b[n] != 0) {
        if (b[n] < 15) return false;
        ++n;
    }
    return n > 0;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The look-ahead behind a native candidate's name: plausible records until
// enough was read, a data header's data is complete or the dump ends.
bool look_ahead(PushBack& in, Bytes& taken) {
    constexpr std::size_t enough = 32767;
    const std::size_t start = taken.size();
    std::int32_t previous = 0;
    for (;;) {
        if (taken.size() - start > enough) return true;
        if (!take(in, taken, 8)) return true;  // the input ends here: the pass meets it
        const std::int32_t type = word_at(taken, taken.size() - 8), length = word_at(taken, taken.size() - 4);
        if (taken.size() - start > enough) return true;
        if (length < 0 || length > 2048 || type < 1 || type > 63) return false;
        bool ok = true;
        switch (type) {
        case stream::rec_status: ok = length >= 32 && length <= 256; break;
        // `previous` is 0 only until the first record has passed, so a name or a link is also
        // accepted directly behind the candidate's own name.
        case stream::rec_name: ok = (previous == 2 || previous == 0) && length >= 1 && length <= 255; break;
        case stream::rec_start_of_block: ok = length == 0; break;
        case stream::rec_data_header: {
            // A wrong length rejects the candidate; a right length with the input ending inside
            // the 12 bytes accepts it, as the other early ends do.
            if (length != 12 || !take(in, taken, 12)) return length == 12;
            // Of the three words just taken, the middle one is the data length and the last one
            // the flag.
            const std::int32_t n = word_at(taken, taken.size() - 8);
            const std::uint32_t flag = layout::get_be32(taken.data() + taken.size() - 4);
            if (n < 0 || n > 32768 || flag > 2) return false;
            if (!take(in, taken, static_cast<std::size_t>(n))) return true;
            previous = type;
            // The 12 bytes and the data are already taken; falling through to the take below would
            // swallow 12 bytes of the next record.
            continue;
        }
        case stream::rec_end_of_block:
            if (length != 0) return false;
            if (taken.size() - start > 32768) return true;
            break;
        case stream::rec_end_of_dump: return true;
        case stream::rec_link: ok = (previous == 3 || previous == 0) && length <= 256; break;
        case stream::rec_special: break;
        default: return false;
        }
        if (!ok) return false;
        if (!take(in, taken, static_cast<std::size_t>(length))) return true;
        previous = type;
    }
}

}  // namespace

BadFile::BadFile(RecoveryState& state, bool keep) : state_(state) {
    // Without `keep` there is no file and no name, but add() still counts what is passed over.
    if (!keep) return;
    // The number advances before the open, so a failed open uses it up as well.
    name_ = state.s.bad_dir + "/" + state.s.bad_prefix + std::to_string(++state.bad_files) + ".tmp";
    int fd;
    // O_EXCL and O_NOFOLLOW make the open fail rather than write into an existing file or through
    // a link.
    do fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    while (fd < 0 && retry_interrupted());
    if (fd < 0) {
        state.rep->system_error(errno, name_);
        // An empty name makes close() return nothing, so the closing message gives the count
        // without naming a file.
        name_.clear();
        return;
    }
    fd_.reset(fd);
    buf_.reserve(buffer_size);
}

BadFile::~BadFile() { (void)close(); }

void BadFile::flush() {
    if (!fd_ || buf_.empty()) {
        buf_.clear();
        return;
    }
    // After the first failed write later bytes are dropped, and the error is reported once instead
    // of at every flush.
    if (!failed_ && writen(fd_.get(), buf_.data(), static_cast<std::int32_t>(buf_.size())) !=
                        static_cast<std::int32_t>(buf_.size())) {
        failed_ = true;
        // A short write may leave errno at 0, which is then reported as EIO.
        state_.rep->system_error(errno ? errno : EIO, name_);
    }
    buf_.clear();
}

void BadFile::add(std::span<const std::uint8_t> bytes) {
    // Counting comes before the test for a file, so the totals hold even when nothing is kept.
    count_ += static_cast<std::int64_t>(bytes.size());
    state_.bad_bytes += static_cast<std::int64_t>(bytes.size());
    if (!fd_) return;
    // Buffered bytes are written first to keep the file in input order; a piece larger than the
    // buffer then goes out in one write of its own.
    if (buf_.size() + bytes.size() > buffer_size) flush();
    if (bytes.size() > buffer_size) {
        buf_.assign(bytes.begin(), bytes.end());
        flush();
        return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::string BadFile::close() {
    flush();
    if (fd_) {
        if (int e = fd_.close(); e != 0 && !failed_) state_.rep->system_error(e, name_);
    }
    return name_;
}

bool recovery_opening(RecoveryState& state, const std::string& current, int question) {
    Reporter& rep = *state.rep;
    ++state.recoveries;
    rep.notice(msg_bad_data_in, {current.empty() ? std::string("*** name not known ***") : current});
    if (state.s.on_tapeerror == 2) {
        state.quit = true;
        return false;
    }
    if (state.s.on_tapeerror == 1 || !state.s.ask) {
        rep.notice(msg_bad_skipped_auto, {});
    } else {
        for (;;) {
            auto answer = state.s.ask(question);
            if (!answer) {
                state.quit = true;
                return false;
            }
            const std::string a = upper(*answer);
            // Any leading part of a word counts as that word, down to one letter. An empty answer
            // matches nothing and the question is put again.
            auto is = [&](const std::string& word) { return !a.empty() && word.substr(0, a.size()) == a; };
            if (is(state.s.quit_word)) {
                state.quit = state.operator_quit = true;
                return false;
            }
            if (is(state.s.continue_word)) break;
            rep.message(msg_answer_needed, {});
        }
    }
    rep.message(msg_looking_next, {});
    return true;
}

// Says how much was passed over, and where it is kept, and where the
// restore goes on; the entry in progress is finished as it is.
void recovery_closing(RecoveryState& state, BadFile& bad, const std::string& name, Restorer& r) {
    // Closing first flushes the buffer, so the file is complete, or its error reported, before the
    // message names it.
    const std::string file = bad.close();
    if (file.empty()) state.rep->notice(msg_bad_passed, {std::to_string(bad.count()), name});
    else state.rep->notice(msg_bad_kept, {std::to_string(bad.count()), file, name});
    r.resync();
}

bool native_candidate(PushBack& in, Bytes& taken, bool nonest, std::string& name) {
    if (!take(in, taken, 8)) return false;
    if (word_at(taken, 0) != stream::rec_status) return false;
    const std::int32_t sl = word_at(taken, 4);
    if (sl < 32 || sl > 256 || !take(in, taken, static_cast<std::size_t>(sl)) || !take(in, taken, 8)) return false;
    // With a status length of 32 the name record's header starts at 8 + 32 = 40 and the name
    // itself at 48.
    const std::size_t nh = taken.size() - 8;
    const std::int32_t nl = word_at(taken, nh + 4);
    if (word_at(taken, nh) != stream::rec_name || nl < 1 || nl > 256) return false;
    if (!take(in, taken, static_cast<std::size_t>(nl))) return false;
    auto nb = std::span<const std::uint8_t>(taken).subspan(nh + 8);
    if (!plausible_name(nb)) return false;
    // The name is copied before look_ahead runs, because that grows `taken` and may move the bytes
    // `nb` points to.
    name.assign(reinterpret_cast<const char*>(nb.data()), strnlen(reinterpret_cast<const char*>(nb.data()), nb.size()));
    return nonest || look_ahead(in, taken);
}

PathChoice choose_directory(RecoveryState& state, Restorer& r, const std::string& name) {
    Reporter& rep = *state.rep;
    const std::string dir = r.directory_path();
    if (state.s.on_tapeerror != 0 || !state.s.ask_text) {
        rep.message(msg_path_kept, {dir, name});
        return PathChoice::go_on;
    }
    for (;;) {
        auto answer = state.s.ask_text(msg_path_question, {dir, name});
        // No answer stops the run, while the quit word ends just the pass: native_recovery turns
        // the first into `quit` and false, the second into `end_pass` and true.
        if (!answer) return PathChoice::stop;
        const std::string a = upper(*answer);
        auto is = [&](const std::string& word) { return !a.empty() && upper(word).substr(0, a.size()) == a; };
        if (is(state.s.yes_word)) return PathChoice::go_on;
        if (is(state.s.quit_word)) return PathChoice::end_pass;
        if (!is(state.s.no_word)) {
            rep.message(msg_path_answer, {});
            continue;
        }
        // Once the directory was refused, this loop asks until rebase accepts a path or no answer
        // comes; it does not return to the first question.
        for (;;) {
            auto path = state.s.ask_text(msg_path_ask, {});
            if (!path) return PathChoice::stop;
            const int e = r.rebase(*path);
            if (e == 0) return PathChoice::go_on;
            if (e == EXDEV) rep.message(msg_outside_target, {*path});
            else rep.message(msg_path_missing, {*path});
        }
    }
}

namespace {

// The native recovery: byte by byte to the next file status record that a
// name record and plausible records follow.  `relative_names`: the stream
// names entries by their directory records (own and AOS/VS formats).
bool native_recovery(PushBack& in, Restorer& r, RecoveryState& state, bool relative_names) {
    std::string current = r.position_path();
    if (!recovery_opening(state, current, msg_bad_question)) return false;
    BadFile bad(state, !state.s.pretend);
    std::string name;
    for (;;) {
        Bytes taken;
        if (native_candidate(in, taken, state.s.nonest, name)) {
            // The status record, the name and everything looked at behind them go back, so the
            // reader meets the entry from its first byte.
            in.unread(taken);
            break;
        }
        // Nothing was taken, so fewer than 8 bytes were left for a record header.
        if (taken.empty()) return false;  // the input ended
        // Only the first byte is given up. If 8 bytes were taken and rejected, 7 go back and the
        // next try starts one byte further on.
        bad.add(std::span(taken).first(1));
        in.unread(std::span<const std::uint8_t>(taken).subspan(1));
    }
    recovery_closing(state, bad, name, r);
    if (!relative_names) return true;
    switch (choose_directory(state, r, name)) {
    case PathChoice::go_on: return true;
    case PathChoice::end_pass: state.end_pass = true; return true;
    case PathChoice::stop: state.quit = true; return false;
    }
    return false;
}

}  // namespace

bool RecordReader::recover(PushBack& in, Restorer& r, RecoveryState& state) {
    return native_recovery(in, r, state, true);
}

// Foreign archives: from the header that failed, to the next header that
// parses (tar: at 512-byte units; cpio: at any byte).
bool MemberRecords::recover(PushBack& in, Restorer& r, RecoveryState& state) {
    const auto kind = reader_->kind();
    if (kind == MemberReader::Kind::fbackup) return native_recovery(in, r, state, false);
    const bool tar = kind == MemberReader::Kind::tar;
    if (!recovery_opening(state, r.position_path(), tar ? msg_bad_question : msg_bad_question_member)) return false;
    BadFile bad(state, !state.s.pretend);
    pending_.clear();
    chuck_ = 0;
    open_ = delivered_;
    // The failed header's bytes return to the input, so the search starts at that header and not
    // behind it.
    in.unread(reader_->raw());
    // A header taken up by the last recovery that failed again is passed
    // over too: every recovery moves the input on.
    if (in.consumed() == resynced_at_) {
        Bytes first;
        // A whole unit for tar keeps the input on a 512-byte boundary; cpio headers may start at
        // any byte, so one is enough.
        if (!take(in, first, tar ? 512 : 1)) return false;
        bad.add(first);
    }
    std::string name;
    if (tar) {
        constexpr std::size_t unit = 512;
        // At 1300 consumed bytes the remainder is 276, so 236 are skipped to reach 1536.
        if (auto off = static_cast<std::size_t>(in.consumed() % unit); off != 0) {
            Bytes skip;
            if (!take(in, skip, unit - off)) return false;
            bad.add(skip);
        }
        for (;;) {
            Bytes b;
            if (!take(in, b, unit)) return false;
            const bool zero = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
            // An all-zero unit is passed over as bad data, not taken for a header. The first 100
            // bytes are the header's name field.
            if (!zero && tar_checksum(b).ok && plausible_name(std::span(b).first(100))) {
                name = tar_member(b).path;
                in.unread(b);
                break;
            }
            bad.add(b);
        }
    } else {
        const bool ascii = kind == MemberReader::Kind::cpio_ascii;
        const std::size_t hsize = ascii ? 76 : 26;
        for (;;) {
            Bytes b;
            if (!take(in, b, hsize)) {
                if (b.empty()) return false;
                bad.add(b);
                return false;
            }
            auto h = ascii ? cpio_ascii_fields(b) : cpio_binary_fields(b);
            std::size_t namesize = h ? h->namesize : 0;
            // Binary cpio pads the name to an even length, so a size of 5 takes 6 bytes.
            if (!ascii) namesize = (namesize + 1) / 2 * 2;
            // The order matters: the size is checked before that many bytes are read, and the name
            // must be in `b` before it is judged. A name that fails is pushed back too, except for
            // the first byte of `b`.
            if (h && namesize >= 1 && namesize <= member_name_max && take(in, b, namesize) &&
                plausible_name(std::span(b).subspan(hsize))) {
                name.assign(reinterpret_cast<const char*>(b.data() + hsize),
                            strnlen(reinterpret_cast<const char*>(b.data() + hsize), namesize));
                in.unread(b);
                break;
            }
            bad.add(std::span(b).first(1));
            in.unread(std::span<const std::uint8_t>(b).subspan(1));
        }
    }
    // Taken after the header was pushed back, so this is the position where it begins; the test at
    // the top of the next recovery compares against it.
    resynced_at_ = in.consumed();
    recovery_closing(state, bad, name, r);
    return true;
}

}  // namespace qor::restore
